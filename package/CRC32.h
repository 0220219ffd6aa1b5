// CRC-32 of ISO-HDLC, zlib and zip (reflected polynomial 0xEDB88320, start and final XOR
// 0xFFFFFFFF). The HTTP session uses it on prefixes of a file to resume uploads and to send the
// checksum of each file. Plain functions; no shared state, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Stream.h"

namespace kviron {

// The two update functions work on the raw register: the caller starts it at 0xFFFFFFFF and XORs
// the end value with 0xFFFFFFFF.
// Advances the register by one byte (register = table[(register ^ byte) & 0xFF] ^ (register >> 8)).
void Crc32Update(std::uint32_t& crc, std::uint8_t byte);
// Advances the register over `length` bytes (none when 0); bit-identical to feeding them one by
// one.
void Crc32UpdateBuffer(std::uint32_t& crc, const void* data, std::size_t length);

// CRC-32 of the first `count` bytes of the stream, always from its start; of the whole stream
// when `count` is 0 or exceeds the stream's size. The position is restored, also when a read
// error passes to the caller; a stream that ends before its reported size throws Error(Io). A
// negative count throws Error(InvalidArgument) and reads nothing.
std::uint32_t Crc32OfStream(Stream& stream, std::int64_t count);

}  // namespace kviron
