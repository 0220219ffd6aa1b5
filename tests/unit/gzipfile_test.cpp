/*
 * Checks gzip packing, unpacking and detection on in-memory streams, and finally against the
 * system's gzip command. The helpers turn a byte vector into a packed or unpacked one, so most
 * tests compare whole vectors. Streams are often left at their end before a call, because the
 * functions are expected to find the start themselves. Damaged input is judged by the kind of
 * Error thrown, which separates unreadable data from data that unpacks but fails a checksum.
 */
#include "package/gzipfile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/TempFolder.h"

namespace kviron {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds repeatable content from a fixed seed, with 32-bit wraparound in the generator. The top
// four bits give 0 to 15, so the bytes run from 'a' to 'p' and carry at most half a byte of
// information each, which leaves deflate something to shrink.
Bytes Compressible(std::size_t size) {
    Bytes data(size);
    std::uint32_t state = 12345;
    for (std::uint8_t& b : data) {
        state = state * 1103515245 + 12345;
        b = static_cast<std::uint8_t>('a' + (state >> 28));
    }
    return data;
}

Bytes Gzip(const Bytes& content, std::string_view storedName) {
    MemoryStream source(content);
    MemoryStream target;
    GzipStream(source, target, storedName);
    return Bytes(target.Bytes().begin(), target.Bytes().end());
}

Bytes Gunzip(const Bytes& packed) {
    MemoryStream source(packed);
    MemoryStream target;
    GunzipStream(source, target);
    return Bytes(target.Bytes().begin(), target.Bytes().end());
}

// The original-name field of a gzip header written without extra field.
std::string StoredName(const Bytes& packed) {
    // Bit 0x08 of the flag byte says that a name is present. Without an extra field it starts
    // right after the 10 fixed bytes, and the string constructor reads up to its zero terminator.
    if (packed.size() < 10 || (packed[3] & 0x08) == 0) return {};
    return std::string(reinterpret_cast<const char*>(packed.data() + 10));
}

TEST(IsGzipData, LooksAtTheFirstTwoBytesAndKeepsThePosition) {
    struct Case {
        Bytes data;
        bool expected;
    };
    const Case cases[] = {
        {{}, false},
        {{0x1F}, false},
        {{0x1F, 0x8B}, true},
        {{0x8B, 0x1F, 0x8B}, false},
        {Gzip({1, 2, 3}, "x"), true},
    };
    for (const Case& c : cases) {
        MemoryStream stream(c.data);
        // Starting at the end makes both checks meaningful: the answer has to come from the first
        // two bytes, and the position has to return to the data size instead of 0 or 2.
        stream.Seek(0, SeekOrigin::End);
        EXPECT_EQ(IsGzipData(stream), c.expected) << "size " << c.data.size();
        EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(c.data.size()));
    }
}

TEST(GzipStream, RoundTripsFromTheSourcesStart) {
    for (const Bytes& content : {Bytes{}, Bytes{'x'}, Compressible(5 << 20)}) {
        MemoryStream source(content);
        // If packing began at the current position, it would find nothing here and both non-empty
        // contents would come back empty. The packed stream is moved to its end below for the same
        // reason.
        source.Seek(0, SeekOrigin::End);
        MemoryStream packed;
        GzipStream(source, packed, "test.gz");
        packed.Seek(0, SeekOrigin::End);
        MemoryStream unpacked;
        GunzipStream(packed, unpacked);
        EXPECT_TRUE(std::ranges::equal(unpacked.Bytes(), content)) << "size " << content.size();
    }
}

TEST(GzipStream, StoresTheNameWithoutFolders) {
    EXPECT_EQ(StoredName(Gzip({1}, "test.gz")), "test.gz");
    EXPECT_EQ(StoredName(Gzip({1}, "a/b/test.gz")), "test.gz");
}

TEST(GunzipStream, RejectsBadDataByKind) {
    const Bytes good = Gzip(Compressible(100000), "x");
    // Flips bits in a copy, counting from the end, where 1 is the last byte, so fromEnd must lie
    // between 1 and the size. The trailer is a 4-byte CRC-32 followed by a 4-byte length, low
    // bytes first: 8 hits the lowest CRC byte and 1 the highest length byte.
    const auto changed = [&good](std::size_t fromEnd, std::uint8_t mask) {
        Bytes copy = good;
        copy[copy.size() - fromEnd] ^= mask;
        return copy;
    };
    Bytes badBlockType = good;
    badBlockType[12] |= 0x06;  // first deflate block after the 12-byte header: type 3 is invalid
    struct Case {
        const char* what;
        Bytes data;
        ErrorKind kind;
    };
    // Checksum is expected only where the deflate data is whole and the trailer disagrees with it.
    // A missing header, an invalid block or an early end is a Format error.
    const Case cases[] = {
        {"empty", {}, ErrorKind::Format},
        {"one byte", {0x1F}, ErrorKind::Format},
        {"text", {'h', 'e', 'l', 'l', 'o'}, ErrorKind::Format},
        {"damaged deflate data", badBlockType, ErrorKind::Format},
        {"crc byte flipped", changed(8, 0x01), ErrorKind::Checksum},
        {"size byte flipped", changed(1, 0x80), ErrorKind::Checksum},
        {"trailer cut off", Bytes(good.begin(), good.end() - 4), ErrorKind::Format},
        {"data cut off", Bytes(good.begin(), good.begin() + good.size() / 2), ErrorKind::Format},
    };
    for (const Case& c : cases) {
        try {
            Gunzip(c.data);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
        }
    }
}

// A header with every optional field (extra data, name, comment, header CRC) before the same
// deflate data; a wrong header CRC is a checksum error.
TEST(GunzipStream, ReadsEveryHeaderField) {
    const Bytes content = Compressible(1000);
    const Bytes plain = Gzip(content, "x");  // 10 fixed bytes, "x\0", then the deflate data
    // Flags 0x1E are 0x02 header CRC, 0x04 extra data, 0x08 name and 0x10 comment. After the 10
    // fixed bytes come the extra length 3, 0 with "ext", then "n" and "c", each with its zero: 19
    // bytes in all. The header CRC is the low 16 bits of their CRC-32, low byte first.
    Bytes header = {0x1F, 0x8B, 8, 0x1E, 0, 0, 0, 0, 0, 3, 3, 0, 'e', 'x', 't', 'n', 0, 'c', 0};
    const uLong crc = crc32(0, header.data(), static_cast<uInt>(header.size()));
    header.push_back(static_cast<std::uint8_t>(crc));
    header.push_back(static_cast<std::uint8_t>(crc >> 8));
    Bytes full = header;
    full.insert(full.end(), plain.begin() + 12, plain.end());
    EXPECT_EQ(Gunzip(full), content);

    // Only the high byte of the header CRC changes. The content and its trailer still match, so
    // the error can come from nothing but the header check.
    full[header.size() - 1] ^= 0xFF;
    try {
        Gunzip(full);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Checksum) << e.what();
    }
}

// Gzip files may be joined end to end. Unpacking has to stop after the first member and ignore the
// rest, giving "ab" and not "abc".
TEST(GunzipStream, ReadsOnlyTheFirstMember) {
    Bytes two = Gzip({'a', 'b'}, "1");
    const Bytes second = Gzip({'c'}, "2");
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(Gunzip(two), (Bytes{'a', 'b'}));
}

// The system's gzip reads what GzipStream writes, and GunzipStream reads what gzip writes.
TEST(GzipStream, InteroperatesWithTheGzipCommand) {
    const WorkFolder folder;
    const Bytes content = Compressible(300000);
    const std::string dir = folder.Path().string();
    WriteWholeFile(folder.Path() / "ours.gz", Gzip(content, "a/b/test.gz"));
    WriteWholeFile(folder.Path() / "plain", content);

    EXPECT_EQ(std::system(("timeout 60 gzip -t " + dir + "/ours.gz").c_str()), 0);
    // The listing with -N shows the stored name in the archive's folder, so a match at the line
    // end proves that "a/b/" was dropped. A pipeline's status is that of its last command, here
    // grep and below cmp.
    EXPECT_EQ(
        std::system(
            ("timeout 60 gzip -lN " + dir + "/ours.gz | grep -q ' " + dir + "/test.gz$'").c_str()),
        0);
    EXPECT_EQ(std::system(
                  ("timeout 60 gzip -dc " + dir + "/ours.gz | cmp -s - " + dir + "/plain").c_str()),
              0);
    // This has to be an ASSERT, since the next step reads the file that the command writes.
    ASSERT_EQ(
        std::system(("timeout 60 gzip -9 -c " + dir + "/plain > " + dir + "/theirs.gz").c_str()),
        0);
    EXPECT_EQ(Gunzip(ReadWholeFile(folder.Path() / "theirs.gz")), content);
}

}  // namespace
}  // namespace kviron
