// MD5 (RFC 1321) over a memory block or a whole stream, and its upper-case text form. Used to
// verify the stored package files against the digest text stored beside them. Plain functions
// over caller-owned data; no shared state, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/Stream.h"

namespace kviron {

using Md5Digest = std::array<std::uint8_t, 16>;

// The working record. Zeroed by Md5Init and again by Md5Final, so no message bytes stay in memory
// after a digest has been produced.
struct Md5Context {
    std::uint32_t state[4];   // A, B, C, D
    std::uint32_t count[2];   // message length in bits, low word first
    std::uint8_t buffer[64];  // input not yet transformed
};

// Zeroes the context and loads the initial state words.
void Md5Init(Md5Context& context);
// Feeds `length` bytes (none when 0; `data` may then be null). Bytes short of a full 64-byte block
// wait in the context until the next call or Md5Final.
void Md5Update(Md5Context& context, const void* data, std::uint32_t length);
// Pads, finishes and returns the digest (A, B, C, D, each least-significant byte first); the
// context is zeroed.
Md5Digest Md5Final(Md5Context& context);

// Digest of the whole stream, read from its start in 4096-byte pieces until the stream's size has
// been read or a read returns nothing. The stream's position is restored, also when a read error
// (Error(Io)) passes to the caller.
Md5Digest Md5OfStream(Stream& stream);
// 32 upper-case hexadecimal digits, two per byte in digest order.
std::string Md5DigestToHex(const Md5Digest& digest);

}  // namespace kviron
