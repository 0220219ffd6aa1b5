#include "package/CRC32.h"

#include <array>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace kviron {

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320;
constexpr std::size_t kSlices = 16;
constexpr std::size_t kStreamChunk = 10240;

using Table = std::array<std::uint32_t, 256>;

// Slicing tables: kTables[0][i] is the reflected CRC of byte i; kTables[k][i] is the register
// contribution of byte i followed by k zero bytes, so 16 bytes are folded with 16 independent
// lookups instead of a chain of 16.
constexpr std::array<Table, kSlices> MakeTables() {
    std::array<Table, kSlices> tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1u)));
        tables[0][i] = crc;
    }
    for (std::size_t k = 1; k < kSlices; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t previous = tables[k - 1][i];
            tables[k][i] = tables[0][previous & 0xFF] ^ (previous >> 8);
        }
    }
    return tables;
}

constexpr std::array<Table, kSlices> kTables = MakeTables();

std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void Crc32Update(std::uint32_t& crc, std::uint8_t byte) {
    crc = kTables[0][(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

void Crc32UpdateBuffer(std::uint32_t& crc, const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t value = crc;
    // Only the first four bytes meet the register; the other twelve lookups do not wait for it.
    // Bytes are looked up straight from memory, which keeps the loop short.
    for (; length >= kSlices; length -= kSlices, p += kSlices) {
        const std::uint32_t head = value ^ Load32(p);
        value = kTables[15][head & 0xFF] ^ kTables[14][(head >> 8) & 0xFF] ^
                kTables[13][(head >> 16) & 0xFF] ^ kTables[12][head >> 24] ^ kTables[11][p[4]] ^
                kTables[10][p[5]] ^ kTables[9][p[6]] ^ kTables[8][p[7]] ^ kTables[7][p[8]] ^
                kTables[6][p[9]] ^ kTables[5][p[10]] ^ kTables[4][p[11]] ^ kTables[3][p[12]] ^
                kTables[2][p[13]] ^ kTables[1][p[14]] ^ kTables[0][p[15]];
    }
    for (; length > 0; --length, ++p) Crc32Update(value, *p);
    crc = value;
}

std::uint32_t Crc32OfStream(Stream& stream, std::int64_t count) {
    if (count < 0) {
        throw Error(ErrorKind::InvalidArgument,
                    "Отрицательная длина для подсчёта CRC-32: " + std::to_string(count));
    }
    std::uint32_t crc = 0xFFFFFFFF;
    const std::int64_t saved = stream.Position();
    try {
        stream.SetPosition(0);
        const std::int64_t size = stream.Size();
        if (count == 0 || count > size) count = size;
        std::vector<std::uint8_t> buffer(kStreamChunk);
        const auto chunk = static_cast<std::int64_t>(kStreamChunk);
        for (std::int64_t chunks = count / chunk; chunks > 0; --chunks) {
            stream.ReadExact(buffer);
            Crc32UpdateBuffer(crc, buffer.data(), buffer.size());
        }
        const auto rest = static_cast<std::size_t>(count % chunk);
        if (rest != 0) {
            stream.ReadExact(std::span(buffer.data(), rest));
            Crc32UpdateBuffer(crc, buffer.data(), rest);
        }
    } catch (...) {
        stream.SetPosition(saved);
        throw;
    }
    stream.SetPosition(saved);
    return crc ^ 0xFFFFFFFF;
}

}  // namespace kviron
