/*
 * Computes the CRC bit by bit, without a table, and writes or checks its two bytes in either
 * order.
 */
#include "sim/Crc16.h"

namespace kviron::sim {

std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

void PutCrc(std::uint16_t crc, CrcOrder order, std::uint8_t out[2]) {
    const auto high = static_cast<std::uint8_t>(crc >> 8);
    const auto low = static_cast<std::uint8_t>(crc & 0xFF);
    // For a CRC of 0x1234, Device gives 12 34 and Standard gives 34 12.
    out[0] = order == CrcOrder::Device ? high : low;
    out[1] = order == CrcOrder::Device ? low : high;
}

bool CrcMatches(std::span<const std::uint8_t> frame, CrcOrder order) {
    // Also keeps the size() - 2 below from wrapping around on a frame shorter than two bytes.
    if (frame.size() < 4) return false;
    std::uint8_t expected[2];
    PutCrc(Crc16Modbus(frame.first(frame.size() - 2)), order, expected);
    return frame[frame.size() - 2] == expected[0] && frame[frame.size() - 1] == expected[1];
}

}  // namespace kviron::sim
