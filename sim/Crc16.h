// CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF, no final XOR) as the simulated device
// computes it over its frames, and the two byte orders a frame may carry it in. Pure functions.
#pragma once

#include <cstdint>
#include <span>

namespace kviron::sim {

// The device's own order puts the high byte first; the standard MODBUS order the low byte first.
enum class CrcOrder { Device, Standard };

std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes);

// The two CRC bytes in the given order.
void PutCrc(std::uint16_t crc, CrcOrder order, std::uint8_t out[2]);

// True when the last two bytes of `frame` (at least 4 bytes long) are the CRC of the rest in
// `order`.
bool CrcMatches(std::span<const std::uint8_t> frame, CrcOrder order);

}  // namespace kviron::sim
