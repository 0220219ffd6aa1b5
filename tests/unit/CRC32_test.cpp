#include "package/CRC32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <random>
#include <vector>

#include "platform/Error.h"

namespace kviron {
namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

std::uint32_t ZlibCrc(const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(0, data, size));
}

// Counts the reads made through it.
class CountingStream : public MemoryStream {
  public:
    using MemoryStream::MemoryStream;
    std::size_t Read(std::span<std::uint8_t> out) override {
        ++reads;
        return MemoryStream::Read(out);
    }
    int reads = 0;
};

// Reports more bytes than it holds, as a file cut short while being read would.
class ShortStream : public MemoryStream {
  public:
    using MemoryStream::MemoryStream;
    std::int64_t Size() const override { return MemoryStream::Size() + 100; }
};

TEST(Crc32, CheckValues) {
    const std::string digits = "123456789";
    MemoryStream stream(std::vector<std::uint8_t>(digits.begin(), digits.end()));
    EXPECT_EQ(Crc32OfStream(stream, 0), 0xCBF43926u);

    std::uint32_t crc = 0xFFFFFFFF;
    Crc32UpdateBuffer(crc, digits.data(), digits.size());
    EXPECT_EQ(crc ^ 0xFFFFFFFF, 0xCBF43926u);

    MemoryStream empty;
    EXPECT_EQ(Crc32OfStream(empty, 0), 0u);
    EXPECT_EQ(Crc32OfStream(empty, 5), 0u);
}

// The stream is positioned away from its start: the prefix is still taken from the start and the
// position is kept.
TEST(Crc32, CountSelectsPrefixFromStart) {
    const auto bytes = RandomBytes(30000, 7);
    struct Case {
        std::int64_t count;
        std::size_t prefix;
    };
    const Case cases[] = {
        {0, 30000},     {30000, 30000},
        {30001, 30000}, {std::numeric_limits<std::int64_t>::max(), 30000},
        {1, 1},         {10239, 10239},
        {10240, 10240}, {20480, 20480},  // whole chunks only
        {20481, 20481}, {25000, 25000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        MemoryStream stream(bytes);
        stream.SetPosition(12345);
        EXPECT_EQ(Crc32OfStream(stream, c.count), ZlibCrc(bytes.data(), c.prefix));
        EXPECT_EQ(stream.Position(), 12345);
    }
}

TEST(Crc32, NegativeCountThrowsAndReadsNothing) {
    CountingStream stream(RandomBytes(100, 1));
    stream.SetPosition(40);
    try {
        Crc32OfStream(stream, -1);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::InvalidArgument);
    }
    EXPECT_EQ(stream.reads, 0);
    EXPECT_EQ(stream.Position(), 40);
}

TEST(Crc32, StreamEndingEarlyThrowsAndKeepsPosition) {
    ShortStream stream(RandomBytes(25000, 3));
    stream.SetPosition(99);
    try {
        Crc32OfStream(stream, 0);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Io);
    }
    EXPECT_EQ(stream.Position(), 99);
}

// The sliced loop against byte-by-byte feeding and zlib, over lengths around the 16-byte step,
// misaligned starts, and a register carried over from an earlier part.
TEST(Crc32, SlicedEqualsByteWiseAndZlib) {
    const auto bytes = RandomBytes(5000, 11);
    for (const std::size_t length : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 4099u}) {
        for (const std::size_t offset : {0u, 1u, 2u, 3u, 5u, 7u, 13u}) {
            SCOPED_TRACE(testing::Message() << length << " at " << offset);
            const std::uint8_t* data = bytes.data() + offset;
            std::uint32_t sliced = 0xFFFFFFFF;
            Crc32UpdateBuffer(sliced, data, length);
            std::uint32_t byteWise = 0xFFFFFFFF;
            for (std::size_t i = 0; i < length; ++i) Crc32Update(byteWise, data[i]);
            EXPECT_EQ(sliced, byteWise);
            EXPECT_EQ(sliced ^ 0xFFFFFFFF, ZlibCrc(data, length));

            std::uint32_t chained = 0xFFFFFFFF;
            Crc32UpdateBuffer(chained, data, length / 3);
            Crc32UpdateBuffer(chained, data + length / 3, length - length / 3);
            EXPECT_EQ(chained, sliced);
        }
    }
}

}  // namespace
}  // namespace kviron
