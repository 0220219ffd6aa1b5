/*
 * Checks the MD5 code against published digests and against OpenSSL as an independent reference.
 * The same data goes through the context calls, always Md5Init, then updates, then Md5Final, and
 * through Md5OfStream, which has to digest the whole stream and put its position back. Further
 * tests look inside the context for the carry of the bit count and for the wipe at the end, and
 * use a stream that fails midway.
 */
#include "package/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/Error.h"

namespace kviron {
namespace {

// The seed depends only on the size, so a failing length can be repeated with the same bytes.
std::vector<std::uint8_t> RandomBytes(std::size_t size) {
    std::mt19937 random(static_cast<std::uint32_t>(size) + 1);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

Md5Digest OpenSslMd5(std::span<const std::uint8_t> bytes) {
    Md5Digest digest{};
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr), 1);
    return digest;
}

// The update length is a 32-bit number, so the input has to stay below 4 GiB.
Md5Digest Md5Of(std::span<const std::uint8_t> bytes) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return Md5Final(context);
}

// Serves its bytes until `limit` bytes have been read, then fails like a broken medium.
class FailingStream : public MemoryStream {
  public:
    FailingStream(std::vector<std::uint8_t> bytes, std::size_t limit)
        : MemoryStream(std::move(bytes)), limit_(limit) {}
    std::size_t Read(std::span<std::uint8_t> out) override {
        // The limit is tested before reading, so a read that crosses it is still served in full
        // and the following one throws. With limit 4096, a first read of 4096 bytes succeeds and
        // the second fails.
        if (served_ >= limit_) throw Error(ErrorKind::Io, "read failed");
        const std::size_t n = MemoryStream::Read(out);
        served_ += n;
        return n;
    }

  private:
    std::size_t limit_;
    // Counts bytes handed out, not the position, so seeking back does not make the stream readable
    // again.
    std::size_t served_ = 0;
};

TEST(Md5, Rfc1321Suite) {
    struct Case {
        const char* message;
        const char* hex;
    };
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(c.message);
        std::vector<std::uint8_t> bytes(begin, begin + std::strlen(c.message));
        EXPECT_EQ(Md5DigestToHex(Md5Of(bytes)), c.hex);
        // The vector is moved into the stream, so the one-shot digest above has to be taken first.
        MemoryStream stream(std::move(bytes));
        EXPECT_EQ(Md5DigestToHex(Md5OfStream(stream)), c.hex);
    }
}

// Lengths around the padding boundary (56 mod 64), whole blocks and the 4096-byte read pieces.
TEST(Md5, StreamMatchesOpenSslAcrossBoundaries) {
    // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fits one block,
    // while 56 needs a second. 119 and 120 repeat this one block later. 8205 is two pieces of 4096
    // and a tail of 13.
    for (const std::size_t size :
         {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 4095u, 4096u, 4097u, 8205u, 100000u}) {
        SCOPED_TRACE(size);
        const auto bytes = RandomBytes(size);
        MemoryStream stream(bytes);
        EXPECT_EQ(Md5OfStream(stream), OpenSslMd5(bytes));
    }
}

TEST(Md5, SplitUpdatesEqualOneShot) {
    const auto bytes = RandomBytes(300);
    const Md5Digest whole = Md5Of(bytes);
    const std::uint32_t cuts[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 200, 300};
    for (const std::uint32_t first : cuts) {
        for (const std::uint32_t second : cuts) {
            // The cuts have to be in order, or the middle length would wrap below zero. For 55 and
            // 64 the updates are 55, 9 and 236 bytes, the second filling the first block exactly.
            // Equal cuts, 0 and 300 give empty updates, which must change nothing.
            if (second < first) continue;
            SCOPED_TRACE(testing::Message() << first << " " << second);
            Md5Context context;
            Md5Init(context);
            Md5Update(context, bytes.data(), first);
            Md5Update(context, bytes.data() + first, second - first);
            Md5Update(context, bytes.data() + second, 300 - second);
            EXPECT_EQ(Md5Final(context), whole);
        }
    }
    Md5Context context;
    Md5Init(context);
    for (const std::uint8_t byte : bytes) Md5Update(context, &byte, 1);
    EXPECT_EQ(Md5Final(context), whole);
}

TEST(Md5, ContextCarriesBitCountAndIsZeroedByFinal) {
    Md5Context context;
    // Filling the context with a non-zero pattern first shows that the zeros below come from
    // Md5Init and not from fresh memory.
    std::memset(&context, 0xA5, sizeof context);
    Md5Init(context);
    EXPECT_EQ(context.count[0], 0u);
    EXPECT_EQ(context.count[1], 0u);
    for (const std::uint8_t byte : context.buffer) ASSERT_EQ(byte, 0);

    // 2^29 - 1 bytes already fed: one more byte carries the bit count into the high word.
    context.count[0] = 0xFFFFFFF8;
    const std::uint8_t byte = 0x5A;
    // The count is in bits, low word first: 0xFFFFFFF8 + 8 is 2^32, which leaves 0 in the low word
    // and 1 in the high word.
    Md5Update(context, &byte, 1);
    EXPECT_EQ(context.count[0], 0u);
    EXPECT_EQ(context.count[1], 1u);

    Md5Final(context);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&context);
    // Looks at the raw bytes of the whole object, so state, count and buffer all have to be
    // cleared, not just the digest input.
    for (std::size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
}

TEST(Md5, StreamIsDigestedFromItsStartAndKeepsPosition) {
    const auto bytes = RandomBytes(10000);
    MemoryStream stream(bytes);
    // Starting in the middle separates the two rules: the digest has to cover all 10000 bytes, yet
    // the position has to end at 5000 again.
    stream.SetPosition(5000);
    EXPECT_EQ(Md5OfStream(stream), OpenSslMd5(bytes));
    EXPECT_EQ(stream.Position(), 5000);
}

TEST(Md5, ReadErrorPassesAndPositionIsRestored) {
    FailingStream stream(RandomBytes(10000), 4096);
    stream.SetPosition(777);
    try {
        Md5OfStream(stream);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Io);
    }
    // Reached only after the exception was caught, so the position has to be restored on the error
    // path too.
    EXPECT_EQ(stream.Position(), 777);
}

}  // namespace
}  // namespace kviron
