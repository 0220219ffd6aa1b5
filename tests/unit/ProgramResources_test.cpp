/*
 * Checks the resource block that can follow a program's own bytes in its file: strings by id,
 * named raw data and version data. The tests build a block with EncodeResourceBlock or write one
 * field by field, then read it back through OpenBytes and cut it off again with
 * StripResourceBlock. Hand-written blocks go from Fields through Directory to Block, which adds a
 * trailer whose values a Layout can falsify one by one. A file without a block must read as having
 * no resources, while a damaged block must fail with a Format error.
 */
#include "platform/ProgramResources.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <random>

#include "platform/Error.h"
#include "platform/Stream.h"

namespace kviron {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Opens `bytes` as a program file. The file is removed at once; the mapping keeps its content.
std::shared_ptr<const ProgramResources> OpenBytes(std::span<const std::uint8_t> bytes) {
    // The process id keeps test processes running side by side off each other's file. Within one
    // process the path is reused, which works because each call removes its file before returning.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kviron-resources-test-" + std::to_string(::getpid()));
    WriteWholeFile(path, bytes);
    // Runs after the return value is built, and also when Open throws, as it does for each damaged
    // block below.
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove(path); }
    } remove{path};
    return ProgramResources::Open(path);
}

Bytes Concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Gives repeatable bytes that differ from their neighbours, so a shifted read shows up: Pattern(5,
// 9) is 9, 16, 23, 30, 37. The values wrap at 256 and the sequence repeats every 256 bytes.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

std::string Text(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(ProgramResources, ReadsBackWhatWasEncoded) {
    ResourceBlockContent content;
    content.strings = {{1, "package.tar|0123456789abcdef0123456789abcdef"},
                       {2, "Обновление встроенного ПО"},
                       {32767, "7"}};
    // "Empty" must come back as a found entry of zero bytes, unlike an unknown name, which gives
    // nullopt.
    content.rawData = {{"RD1", Pattern(1000, 3)}, {"Notes", Pattern(5, 9)}, {"Empty", {}}};
    VersionData version;
    version.productVersion = {13, 997, 0, 1};
    version.translations = {kDefaultTranslation, 0x040904B0};
    version.values = {
        {VersionValuePath(kDefaultTranslation, "ProductName"), "Встроенное ПО КВИРОН"}};
    content.version = version;

    // A page-sized program keeps the block's alignment visible in the mapped addresses.
    const Bytes program = Pattern(4096, 1);
    const Bytes file = Concat(program, EncodeResourceBlock(content));
    const auto resources = OpenBytes(file);

    EXPECT_TRUE(resources->HasBlock());
    for (const auto& [id, text] : content.strings) EXPECT_EQ(resources->String(id), text);
    EXPECT_EQ(resources->String(3), std::nullopt);
    for (const auto& [name, bytes] : content.rawData) {
        const auto found = resources->RawData(name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(Bytes(found->begin(), found->end()), bytes) << name;
        // The mapping starts on a page boundary and 4096 is a multiple of 16, so an address modulo
        // 16 shows the offset inside the block. Neither 1000 nor 5 is a multiple of 16, so the
        // later of the two would miss the boundary without padding. An empty entry has no byte
        // whose address could matter.
        if (!bytes.empty()) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(found->data()) % 16, 0u) << name;
        }
    }
    // Raw data names are looked up without regard to case.
    EXPECT_EQ(Text(*resources->RawData("rd1")), Text(content.rawData[0].second));
    EXPECT_EQ(Text(*resources->RawData("NOTES")), Text(content.rawData[1].second));
    EXPECT_EQ(resources->RawData("RD2"), std::nullopt);
    ASSERT_TRUE(resources->Version());
    EXPECT_EQ(resources->Version()->productVersion, version.productVersion);
    EXPECT_EQ(resources->Version()->translations, version.translations);
    EXPECT_EQ(resources->Version()->values, version.values);

    const auto stripped = StripResourceBlock(file);
    EXPECT_EQ(Bytes(stripped.begin(), stripped.end()), program);
}

// A stored file read as a stream reads the program file: from the start, again, and after a step
// back, the bytes are the stored ones, also once the file's name is gone (the open file keeps it).
TEST(ProgramResources, AStreamOfStoredDataReadsTheSameBytesEveryTime) {
    ResourceBlockContent content;
    content.rawData = {{"RD1", Pattern(5 * 1024 * 1024 + 123, 5)}};
    const auto resources = OpenBytes(Concat(Pattern(4096, 1), EncodeResourceBlock(content)));
    const std::unique_ptr<Stream> stream = resources->RawDataStream("rd1");
    ASSERT_TRUE(stream);
    EXPECT_EQ(resources->RawDataStream("rd2"), nullptr);
    // Reads from the current position until Read returns 0, and does not rewind. The 5243003
    // stored bytes need at least 53 reads of 100000, the last one partly filled, so only the first
    // n bytes of each piece are kept.
    const auto readAll = [&] {
        Bytes all, piece(100000);
        while (const std::size_t n = stream->Read(piece))
            all.insert(all.end(), piece.begin(), piece.begin() + n);
        return all;
    };
    EXPECT_EQ(readAll(), content.rawData[0].second);
    // The first pass left the stream at its end; without this step the second would collect
    // nothing.
    stream->SetPosition(0);
    EXPECT_EQ(readAll(), content.rawData[0].second);
    stream->SetPosition(3 * 1024 * 1024);
    const Bytes tail = readAll();
    EXPECT_TRUE(
        std::equal(tail.begin(), tail.end(), content.rawData[0].second.begin() + 3 * 1024 * 1024));
    EXPECT_EQ(Bytes(resources->RawData("RD1")->begin(), resources->RawData("RD1")->end()),
              content.rawData[0].second);
}

// Lookup ignores case, so "rd1" could mean either entry; the encoder has to refuse the pair
// instead of choosing one.
TEST(ProgramResources, EncodeRefusesRawNamesDifferingOnlyInCase) {
    ResourceBlockContent content;
    content.rawData = {{"RD1", {1}}, {"rd1", {2}}};
    try {
        EncodeResourceBlock(content);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    }
}

TEST(ProgramResources, FileWithoutBlockHasNoResources) {
    // The first two files, of 0 and 10 bytes, are shorter than the 40-byte trailer, so looking for
    // one must not read before the start of the file.
    std::vector<Bytes> files = {{}, Pattern(10, 0)};
    // The seed is fixed and the standard defines this generator's output, so each run tests the
    // same 50 files. Their sizes run from 64 to 4159 bytes, enough to hold a trailer.
    std::mt19937 random(20260101);
    for (int i = 0; i < 50; ++i) {
        Bytes tail(64 + random() % 4096);
        for (auto& b : tail) b = static_cast<std::uint8_t>(random());
        files.push_back(std::move(tail));
    }
    for (const auto& file : files) {
        const auto resources = OpenBytes(file);
        EXPECT_FALSE(resources->HasBlock());
        EXPECT_EQ(resources->String(1), std::nullopt);
        EXPECT_EQ(resources->RawData("RD1"), std::nullopt);
        EXPECT_EQ(resources->Version(), std::nullopt);
        EXPECT_EQ(StripResourceBlock(file).size(), file.size());
    }
}

TEST(ProgramResources, OpenReportsMissingFile) {
    try {
        ProgramResources::Open("/nonexistent/kviron-program");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    }
}

// Writes block fields the way the reader expects them, so a case can hold any values it likes.
struct Fields {
    Bytes bytes;
    Fields& U16(std::uint16_t v) { return Number(v, 2); }
    Fields& U32(std::uint32_t v) { return Number(v, 4); }
    Fields& U64(std::uint64_t v) { return Number(v, 8); }
    // The length prefix counts bytes, not characters: "пять" is written as 8 followed by its 8
    // UTF-8 bytes.
    Fields& Str(std::string_view s) {
        U32(static_cast<std::uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Writes the lowest `width` bytes of `v`, least significant first: U32(0x04090000) appends 00
    // 00 09 04. Returning *this lets calls be chained.
    Fields& Number(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// A block of `data` and `directory`; trailer fields not given are the true ones.
struct Layout {
    Bytes data;
    Bytes directory;
    // Cases set these members with designated initializers, which C++ accepts only in declaration
    // order, so a reordered member breaks them.
    std::uint32_t format = 1;
    std::optional<std::uint32_t> crc{};
    std::optional<std::uint64_t> blockSize{};
    std::optional<std::uint64_t> directoryOffset{};
    std::optional<std::uint64_t> directorySize{};
};

Bytes Block(const Layout& layout) {
    Bytes block = Concat(layout.data, layout.directory);
    // The checksum covers the directory alone, not the data or the trailer.
    const auto crc = crc32(0, layout.directory.data(), static_cast<uInt>(layout.directory.size()));
    Fields trailer;
    trailer.bytes = {'K', 'V', 'R', 'E', 'S', 'B', 'L', 'K'};
    // The trailer is 8 + 4 + 4 + 8 + 8 + 8 = 40 bytes, and the block size counts it too. With 4
    // bytes of data and the default 51-byte directory, the true values are size 4 + 51 + 40 = 95,
    // directory offset 4 and directory size 51.
    trailer.U32(layout.format)
        .U32(layout.crc.value_or(static_cast<std::uint32_t>(crc)))
        .U64(layout.blockSize.value_or(block.size() + 40))
        .U64(layout.directoryOffset.value_or(layout.data.size()))
        .U64(layout.directorySize.value_or(layout.directory.size()));
    return Concat(block, trailer.bytes);
}

// One string, one raw data "RD1" of 4 bytes at offset 0 and the given version part.
Bytes Directory(const Fields& version = Fields().U32(0)) {
    // Strings come first as a count, then id and text; raw data follows as a count, then name,
    // offset and size. The version part closes the directory, and a lone 0 there means no version
    // data.
    return Concat(Fields().U32(1).U32(5).Str("пять").U32(1).Str("RD1").U64(0).U64(4).bytes,
                  version.bytes);
}

TEST(ProgramResources, ReadsHandWrittenBlock) {
    // Held by value on purpose: the chain returns a reference to a temporary that dies at the end
    // of this statement, so a reference here would dangle.
    const Fields version = Fields()
                               .U32(1)
                               .U16(1)
                               .U16(2)
                               .U16(3)
                               .U16(4)
                               .U32(2)
                               .U32(0x04090000)
                               .U32(kDefaultTranslation)
                               .U32(1)
                               .Str("\\StringFileInfo\\04090000\\Comments")
                               .Str("www");
    // Offsets count from the start of the block, not of the file: "RD1" has offset 0 but lies at
    // byte 100.
    const Bytes file = Concat(
        Pattern(100, 5), Block({.data = {'a', 'b', 'c', 'd'}, .directory = Directory(version)}));
    const auto resources = OpenBytes(file);
    EXPECT_EQ(resources->String(5), "пять");
    EXPECT_EQ(Text(*resources->RawData("rd1")), "abcd");
    ASSERT_TRUE(resources->Version());
    EXPECT_EQ(resources->Version()->productVersion, (std::array<std::uint16_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(resources->Version()->translations[0], 0x04090000u);
    EXPECT_EQ(resources->Version()->values.at("\\StringFileInfo\\04090000\\Comments"), "www");
    EXPECT_EQ(StripResourceBlock(file).size(), 100u);
}

TEST(ProgramResources, DamagedBlockIsFormatError) {
    const Bytes data = {'a', 'b', 'c', 'd'};
    const Bytes good = Block({.data = data, .directory = Directory()});
    Bytes flipped = good;
    // Byte 4 + 2 = 6 falls in the directory's string count, so the stored checksum no longer
    // matches.
    flipped[data.size() + 2] ^= 1;
    const Bytes rawEntry = Fields().U32(0).U32(1).Str("RD1").bytes;
    // Builds a directory with one raw entry over the 4 data bytes. Offset 2 with size 3 ends at 5,
    // one too far. Offset 1 with size 2^64 - 1 sums to 0 in 64 bits, so a test of the sum alone
    // would accept it.
    const auto raw = [&](std::uint64_t offset, std::uint64_t size) {
        return Block({.data = data,
                      .directory = Concat(rawEntry, Fields().U64(offset).U64(size).U32(0).bytes)});
    };
    // Huge counts must be rejected as Format errors, not end in a failed allocation, which the
    // handler below would not catch. 0x40000000 translations of 4 bytes make 2^32 bytes, which is
    // 0 in 32-bit arithmetic.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"block cut at the front", Bytes(good.begin() + 1, good.end())},
        {"unknown format", Block({.data = data, .directory = Directory(), .format = 2})},
        {"block size below the trailer",
         Block({.data = data, .directory = Directory(), .blockSize = 39})},
        {"block size past the file",
         Block({.data = data, .directory = Directory(), .blockSize = ~0ull})},
        {"directory offset past the block",
         Block({.data = data, .directory = Directory(), .directoryOffset = 1ull << 40})},
        {"directory size past the block",
         Block({.data = data, .directory = Directory(), .directorySize = 1ull << 40})},
        {"directory checksum", flipped},
        {"huge string count", Block({.data = data, .directory = Fields().U32(0xFFFFFFFF).bytes})},
        {"string length past the directory",
         Block({.data = data, .directory = Fields().U32(1).U32(1).U32(1000).bytes})},
        {"raw data past the data area", raw(2, 3)},
        {"raw data offset past the data area", raw(1ull << 40, 0)},
        {"raw data size wrapping around", raw(1, ~0ull)},
        {"huge translation count",
         Block({.data = data,
                .directory =
                    Directory(Fields().U32(1).U16(1).U16(2).U16(0).U16(0).U32(0x40000000))})},
        {"version flag", Block({.data = data, .directory = Directory(Fields().U32(2))})},
        {"bytes after the directory",
         Block({.data = data, .directory = Directory(Fields().U32(0).U32(0))})},
        {"same string twice",
         Block({.data = data,
                .directory = Fields().U32(2).U32(1).Str("a").U32(1).Str("b").U32(0).U32(0).bytes})},
        {"raw names differing in case", Block({.data = data,
                                               .directory = Fields()
                                                                .U32(0)
                                                                .U32(2)
                                                                .Str("RD1")
                                                                .U64(0)
                                                                .U64(1)
                                                                .Str("rd1")
                                                                .U64(0)
                                                                .U64(1)
                                                                .U32(0)
                                                                .bytes})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening and stripping must refuse the same files with the same error, so each case goes
        // through both.
        for (const bool viaOpen : {true, false}) {
            try {
                if (viaOpen) {
                    OpenBytes(c.file);
                } else {
                    StripResourceBlock(c.file);
                }
                // Unlike FAIL, this does not leave the test, so the remaining cases still run.
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Format);
                EXPECT_NE(std::string(e.what()).find("Блок ресурсов программы повреждён"),
                          std::string::npos)
                    << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace kviron
