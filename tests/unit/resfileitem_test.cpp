/*
 * Checks how a stored file is turned into a TResFileItem and compared with the copy on a device.
 * InstallPayload sets up numbered entries, counted from 1, whose name string may carry version
 * numbers in front and an MD5 digest after a bar. CreateFromResource splits that string and
 * verifies the content, while RecordingHost records what is logged and shown. The later tests
 * compare device copies, whole through CompareWithDeviceCopy or in pieces through DeviceCopyCheck,
 * with the content held plain or packed.
 */
#include "package/resfileitem.h"

#include <gtest/gtest.h>

#include "package/gzipfile.h"
#include "platform/Error.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/StoredPayload.h"

namespace kviron {
namespace {

using testing::Bytes;
using testing::InstallPayload;
using testing::Md5Text;
using testing::RecordingHost;
using testing::StoredFile;
using testing::TerminatedProcess;

std::vector<std::uint8_t> Gzip(const std::vector<std::uint8_t>& plain) {
    ReadOnlyMemoryStream source(plain);
    MemoryStream packed;
    GzipStream(source, packed, "test.gz");
    return std::vector<std::uint8_t>(packed.Bytes().begin(), packed.Bytes().end());
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A number counts only when a dot follows it, so "1.2.3" gives 1 and 2 and leaves "3" as the name.
// At most five are taken, and a sixth stays in the name. Parsing stops at the first part that is
// empty, signed, not numeric or too large for 32 bits, and that part begins the name. Unused
// places stay 0.
TEST(ParseFileVer, TakesLeadingNumbers) {
    struct Case {
        const char* text;
        std::array<std::int32_t, 5> ver;
        const char* name;
    } const cases[] = {
        {"package.tar", {0, 0, 0, 0, 0}, "package.tar"},
        {"2.15.kernel.img", {2, 15, 0, 0, 0}, "kernel.img"},
        {"1.2.3", {1, 2, 0, 0, 0}, "3"},
        {"7.x.bin", {7, 0, 0, 0, 0}, "x.bin"},
        {"1..x", {1, 0, 0, 0, 0}, ".x"},
        {"1.2.3.4.5.6.f", {1, 2, 3, 4, 5}, "6.f"},
        {"-1.5.f", {0, 0, 0, 0, 0}, "-1.5.f"},
        {"99999999999.f", {0, 0, 0, 0, 0}, "99999999999.f"},
        {"/flash/boot/test.gz", {0, 0, 0, 0, 0}, "/flash/boot/test.gz"},
        {"", {0, 0, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        const FileVerRec rec = ParseFileVer(c.text);
        EXPECT_EQ(rec.Ver, c.ver) << c.text;
        EXPECT_EQ(rec.Name, c.name) << c.text;
    }
}

TEST(Versions, CompareAsSignedNumbers) {
    // The major number fills the upper 16 bits: 12 * 65536 + 140 = 786572. A major of 0x8000
    // therefore sets the sign bit.
    EXPECT_EQ(MakeVersion(12, 140), 786572);
    EXPECT_EQ(MakeVersion(12, 141), 786573);
    EXPECT_LT(MakeVersion(0x8000, 0), 0);  // wraps to a negative number
    EXPECT_EQ(VersionText(12, 140), "12.140");
    EXPECT_EQ(VersionText(-1, 7), "-1.7");
}

TEST(TResFileItem, IsNewerThanDeviceComparesTheFirstTwoNumbers) {
    InstallPayload({{"1.0.kernel.img", Bytes("k")}});
    RecordingHost host;
    auto item = TResFileItem::CreateFromResource(1, host);
    EXPECT_EQ(item->PackageVersionText(), "1.0");
    struct Case {
        std::int32_t major, minor;
        bool newer;
    } const cases[] = {{1, 0, false}, {0, 65535, true}, {1, 1, false}, {0, 0, true}};
    // The package is 1.0, or 65536 as one number. Device version 0.65535 is 65535, just one less,
    // so the package is newer, while an equal version is not.
    for (const Case& c : cases) {
        item->FDevMajor = c.major;
        item->FDevMinor = c.minor;
        EXPECT_EQ(item->IsNewerThanDevice(), c.newer) << c.major << "." << c.minor;
    }
    // Reads the numbers left by the last case of the loop, 0 and 0.
    EXPECT_EQ(item->DeviceVersionText(), "0.0");
}

TEST(TResFileItem, DigestTextIsMatchedWithoutRegardToCase) {
    const std::vector<std::uint8_t> data = Bytes("stored file content");
    const std::string digest = Md5Text(data);  // upper case
    std::string mixed = Lower(digest);
    // Raises every second character of the lower-case digest. Digits are not changed by this, so
    // only the letters at even places become capitals.
    for (std::size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    struct Case {
        std::optional<std::string> nameText;
        const char* fullName;
        std::string md5Text;
    } const cases[] = {
        {"package.tar|" + digest, "package.tar", digest},
        {"package.tar|" + Lower(digest), "package.tar", Lower(digest)},
        {"package.tar|" + mixed, "package.tar", mixed},
        {"package.tar", "package.tar", ""},   // no bar: not verified
        {"package.tar|", "package.tar", ""},  // nothing after the bar
        {std::nullopt, "", ""},               // no string: empty name, not verified
    };
    for (const Case& c : cases) {
        InstallPayload({{c.nameText, data}});
        RecordingHost host;
        auto item = TResFileItem::CreateFromResource(1, host);
        EXPECT_EQ(item->FFullName, c.fullName);
        // The digest text is kept in the case it was written in. Only the comparison ignores case,
        // so callers must not expect one fixed form here.
        EXPECT_EQ(item->FMd5Text, c.md5Text);
        // Without a held packed form both sizes are the same, whichever form is asked for.
        EXPECT_EQ(item->GetSize(false), static_cast<std::int64_t>(data.size()));
        EXPECT_EQ(item->GetSize(true), static_cast<std::int64_t>(data.size()));
        EXPECT_EQ(item->FStream->ReadAll(), data);
        EXPECT_TRUE(host.logged.empty());
    }
}

TEST(TResFileItem, DamagedStoredFileEndsTheProcessWithCodeOne) {
    std::vector<std::uint8_t> data = Bytes("stored file content");
    const std::string digest = Md5Text(data);
    // The digest has to be taken before this change. One flipped bit keeps the length, so only the
    // checksum can reveal the damage.
    data[3] ^= 1;
    InstallPayload({{"package.tar|" + digest, data}});
    RecordingHost host;
    try {
        TResFileItem::CreateFromResource(1, host);
        FAIL() << "a damaged file must end the process";
    } catch (const TerminatedProcess& end) {
        EXPECT_EQ(end.exitCode, 1);
    }
    const std::string text = "Контрольная сумма не совпадает! Файл обновления повреждён";
    // The message has to be logged exactly once and shown exactly once. A shown entry is the title
    // and the text joined by a bar.
    EXPECT_EQ(host.logged, std::vector<std::string>{text});
    EXPECT_EQ(host.shown, std::vector<std::string>{"Ошибка|" + text});
}

TEST(TResFileItem, GzipStoredFileIsVerifiedOnItsPlainContentAndStaysPacked) {
    const std::vector<std::uint8_t> plain = Bytes("plain content of the test program");
    const std::vector<std::uint8_t> packed = Gzip(plain);
    // The digest belongs to the unpacked content, so verification has to unpack the data, yet the
    // item's stream keeps the packed bytes as stored.
    InstallPayload({{"test.gz|" + Md5Text(plain), packed}});
    RecordingHost host;
    auto item = TResFileItem::CreateFromResource(1, host);
    EXPECT_EQ(item->FStream->ReadAll(), packed);
    // Being stored as gzip does not make the item count as held packed. The size reported for the
    // plain form is still that of the stored bytes.
    EXPECT_EQ(item->GetSize(false), static_cast<std::int64_t>(packed.size()));

    InstallPayload({{"test.gz|" + Md5Text(packed), packed}});  // digest of the packed form
    EXPECT_THROW(TResFileItem::CreateFromResource(1, host), TerminatedProcess);
}

TEST(TResFileItem, MissingRawDataIsNotFound) {
    // The second entry has a name but no data. It has to count as absent and give a NotFound
    // error, not the process end used for damaged content.
    InstallPayload({{"a.bin", Bytes("a")}, {"b.bin", std::nullopt}});
    EXPECT_TRUE(TResFileItem::ResourceExists(1));
    EXPECT_FALSE(TResFileItem::ResourceExists(2));
    RecordingHost host;
    try {
        TResFileItem::CreateFromResource(2, host);
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::NotFound);
    }
}

TEST(TResFileItem, CompareWithDeviceCopy) {
    const std::vector<std::uint8_t> plain = Bytes("the test program, plain");
    const std::vector<std::uint8_t> packed = Gzip(plain);
    InstallPayload({{"test.gz", plain}});
    RecordingHost host;
    auto item = TResFileItem::CreateFromResource(1, host);

    std::vector<std::uint8_t> differing = plain;
    // Changing the last byte keeps the length equal, so the comparison has to read to the very end
    // to notice it.
    differing.back() ^= 0x20;
    EXPECT_TRUE(item->CompareWithDeviceCopy(plain, false));
    EXPECT_FALSE(item->CompareWithDeviceCopy(differing, false));
    EXPECT_FALSE(item->FDone);
    // A copy of another length is different even when the packed form is said to be in use,
    // because this item holds its content plain.
    EXPECT_FALSE(item->CompareWithDeviceCopy(Bytes("short"), true));

    // Held packed: a device copy equal to the plain content also counts, but only while the
    // packed form is in use.
    item->ReplaceStream(std::make_unique<MemoryStream>(packed), true);
    // Once the item is marked as held packed, the argument selects the form: true gives the packed
    // length, false the length after unpacking.
    EXPECT_EQ(item->GetSize(true), static_cast<std::int64_t>(packed.size()));
    EXPECT_EQ(item->GetSize(false), static_cast<std::int64_t>(plain.size()));
    EXPECT_TRUE(item->CompareWithDeviceCopy(packed, true));
    EXPECT_TRUE(item->CompareWithDeviceCopy(plain, true));
    EXPECT_FALSE(item->CompareWithDeviceCopy(plain, false));
    EXPECT_FALSE(item->CompareWithDeviceCopy(differing, true));

    // A packed form that does not unpack counts as different, without an error.
    std::vector<std::uint8_t> broken = packed;
    broken[broken.size() - 6] ^= 0xFF;  // inside the CRC-32 trailer
    item->ReplaceStream(std::make_unique<MemoryStream>(broken), true);
    // The deflate data itself is untouched and would still unpack to the plain content. The CRC
    // mismatch alone has to turn the verdict to different.
    EXPECT_FALSE(item->CompareWithDeviceCopy(plain, true));
}

// The check of a copy that arrives in pieces reaches CompareWithDeviceCopy's verdict for the whole
// copy, also for a copy that begins anew, and leaves the content's stream where it was.
TEST(DeviceCopyCheck, ComparesACopyAsItArrives) {
    // With pieces of 16384 bytes, 70000 gives four full ones and a tail of 4464. The values repeat
    // every 256 bytes, so the content packs to far less than its plain size.
    std::vector<std::uint8_t> plain(70000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::uint8_t> packed = Gzip(plain);
    std::vector<std::uint8_t> differing = plain;
    // Offset 40000 lies in the third piece (32768 to 49151), so equal pieces after it must not
    // cover up the difference.
    differing[40000] ^= 0x01;
    std::vector<std::uint8_t> longer = plain;
    longer.push_back(0);
    const std::vector<std::uint8_t> shorter(plain.begin(), plain.end() - 1);
    const std::vector<std::uint8_t> garbage(5000, 'x');
    InstallPayload({{"test.gz", plain}});
    RecordingHost host;
    auto item = TResFileItem::CreateFromResource(1, host);

    struct Case {
        const char* what;
        // The first flag says which form the item holds, the second whether a packed device copy
        // is in use. A plain copy matches a packed item only when both are true.
        bool heldPacked, packedInUse;
        const std::vector<std::uint8_t>* before;  // a copy that was begun anew, or none
        const std::vector<std::uint8_t>& copy;
        bool equal;
    } const cases[] = {
        {"the same bytes", false, false, nullptr, plain, true},
        {"one byte differs", false, false, nullptr, differing, false},
        {"one byte longer", false, false, nullptr, longer, false},
        {"one byte shorter", false, false, nullptr, shorter, false},
        {"begun anew after garbage", false, false, &garbage, plain, true},
        {"packed, its packed form", true, true, nullptr, packed, true},
        {"packed, its plain form", true, true, nullptr, plain, true},
        {"packed, a plain form that differs", true, true, nullptr, differing, false},
        {"packed but not in use, its plain form", true, false, nullptr, plain, false},
        {"packed, begun anew after a longer copy", true, true, &longer, plain, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case installs its own stream, so a case does not depend on the form left by the one
        // before. The check is created only after this, since it works on the item's current
        // content.
        item->ReplaceStream(std::make_unique<MemoryStream>(c.heldPacked ? packed : plain),
                            c.heldPacked);
        // Position 11 is neither the start nor the end, so a check that rewinds the stream or
        // leaves it where reading stopped is noticed below.
        item->FStream->SetPosition(11);
        // FDone starts as the opposite of the expected verdict. This proves that it gets written
        // in both directions, to true for an equal copy and to false for a different one.
        item->FDone = !c.equal;
        DeviceCopyCheck check(*item, c.packedInUse);
        // When the packed form is held but not in use, only the packed bytes can match, so the
        // limit is their size. In the other cases the plain content can match, and it is the
        // longer of the two.
        EXPECT_EQ(check.LongestEqualCopy(),
                  static_cast<std::int64_t>(c.heldPacked && !c.packedInUse ? packed.size()
                                                                           : plain.size()));
        const auto feed = [&](const std::vector<std::uint8_t>& copy) {
            // Restart comes before every copy, also the first. When an earlier copy was fed, it
            // has to drop all progress and any difference already found, or the garbage would
            // spoil the verdict for the good copy.
            check.Restart();
            for (std::size_t at = 0; at < copy.size(); at += 16384) {
                check.Take(
                    std::span(copy).subspan(at, std::min<std::size_t>(16384, copy.size() - at)));
            }
        };
        // The earlier copy is fed completely but never finished, as if the transfer had been
        // started over.
        if (c.before != nullptr) feed(*c.before);
        feed(c.copy);
        EXPECT_EQ(check.Finish(), c.equal);
        EXPECT_EQ(item->FDone, c.equal);
        EXPECT_EQ(item->FStream->Position(), 11);
    }
}

TEST(TResFileItem, CreateFromFileCopiesTheFile) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("libdemo-" + std::to_string(::getpid()) + ".so");
    // The process id in the file name keeps test runs at the same time from overwriting each
    // other's file.
    WriteWholeFile(file, Bytes("ELF library"));
    auto item = TResFileItem::CreateFromFile(file);
    // The file is removed before the item is examined, so the content read below has to be the
    // item's own copy. It also sets up the last check, where creating an item from the missing
    // file throws.
    std::filesystem::remove(file);
    EXPECT_EQ(item->FFullName, "/flash/boot/" + file.filename().string());
    // The full name begins with a slash and not with a number, so no version is split off and the
    // two names agree.
    EXPECT_EQ(item->FVer.Name, item->FFullName);
    EXPECT_EQ(item->FMd5Text, "");
    EXPECT_EQ(item->FStream->ReadAll(), Bytes("ELF library"));
    EXPECT_THROW(TResFileItem::CreateFromFile(file), Error);
}

}  // namespace
}  // namespace kviron
