/*
 * Checks how the list of files to send is built from an installed payload: which entries are
 * taken, whether a package is unpacked, in what order files go out and what happens on damage.
 * Most tests install a payload, construct a TFilesToSendList with a RecordingHost and compare
 * names, contents and the host's records. The last two go through FilesToSend, which keeps one
 * shared list until ReleaseFilesToSend. The fixture redirects the runtime folder, so work folders
 * that survive a build can be found.
 */
#include "package/filestosend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "package/gzipfile.h"
#include "platform/Error.h"
#include "session/SessionFiles.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/RecordingHost.h"
#include "tests/support/StoredPayload.h"
#include "tools/PackageWriter.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::InstallPayload;
using testing::Md5Text;
using testing::RecordingHost;
using testing::StoredFile;
using tools::TarMember;

// The major number sits above the low 16 bits: 12 * 65536 + 140 = 786572. The two values lie on
// either side of the point where a device takes the signed package whole.
constexpr std::int32_t k12_140 = 786572;
constexpr std::int32_t k12_141 = 786573;
// The literal is split after \x7f because a hex escape takes in every hex digit that follows, and
// the E of ELF is one.
const std::vector<std::uint8_t> kTestProgram = Bytes(
    "\x7f"
    "ELF test program, not gzip data");
const std::vector<std::uint8_t> kLibrary = Bytes(
    "\x7f"
    "ELF shared library for the device");

// The signed package as this build stores it: test program and library under boot/.
std::vector<std::uint8_t> DemoPackage(std::vector<TarMember> members = {}) {
    // The library is placed before the test program, so a list that starts with test.gz shows that
    // the entries were really reordered.
    if (members.empty()) {
        members = {TarMember::Directory("boot/"), TarMember::File("boot/libdevinfo.so", kLibrary),
                   TarMember::File("boot/test.gz", kTestProgram)};
    }
    const std::vector<std::uint8_t> inner = tools::MakeTar(members);
    return tools::MakePackage(tools::GzipBytes(inner, "package.tar"),
                              std::vector<std::uint8_t>(256, 0xA5));
}

std::vector<std::string> Names(const TFilesToSendList& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Items(i).FVer.Name);
    return names;
}

// Each test gets its own private temporary folder, so leftovers can be checked.
class FilesToSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep test processes running side by side apart. Clearing the
        // folder first removes remains of an aborted run that had the same id.
        runtime_ = fs::temp_directory_path() /
                   ("fts-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(runtime_);
        fs::create_directories(runtime_);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        ReleaseFilesToSend();
        fs::remove_all(runtime_);
    }
    // Nothing is left in the private folder after building.
    void ExpectNoLeftovers() {
        // A folder directly under the runtime folder may stay. Files at any depth and folders
        // further down count as leftovers.
        for (const auto& entry : fs::recursive_directory_iterator(runtime_)) {
            EXPECT_TRUE(entry.is_directory()) << "left behind: " << entry.path();
            if (entry.is_directory() && entry.path().parent_path() != runtime_) {
                ADD_FAILURE() << "work folder left behind: " << entry.path();
            }
        }
    }
    fs::path runtime_;
};

// For firmware, a device version below 12.141, or 0, gets the files inside the package, with
// /flash/ put before their paths and the test program first. From 12.141 on the package goes out
// whole, as it does for the other two kinds at any version tried here.
TEST_F(FilesToSendTest, DeviceVersionDecidesBetweenPackageAndItsFiles) {
    const std::vector<std::uint8_t> package = DemoPackage();
    struct Case {
        const char* nameText;
        UpdateKind kind;
        std::int32_t deviceVersion;
        std::vector<std::string> names;
    } const cases[] = {
        {"package.tar", ukFirmware, k12_140, {"/flash/boot/test.gz", "/flash/boot/libdevinfo.so"}},
        {"package.tar", ukFirmware, 0, {"/flash/boot/test.gz", "/flash/boot/libdevinfo.so"}},
        {"package.tar", ukFirmware, k12_141, {"package.tar"}},
        {"1.2.Package.TAR", ukFirmware, k12_141, {"Package.TAR"}},
        {"1.2.Package.TAR",
         ukFirmware,
         k12_140,
         {"/flash/boot/test.gz", "/flash/boot/libdevinfo.so"}},
        {"package.tar", ukApplets, k12_140, {"package.tar"}},
        {"package.tar", ukSystemImage, 0, {"package.tar"}},
    };
    for (const Case& c : cases) {
        // The text after the bar is the MD5 digest of the content. A numeric prefix such as 1.2.
        // is cut from the name, and package.tar is recognised in any case.
        InstallPayload({{std::string(c.nameText) + "|" + Md5Text(package), package}});
        RecordingHost host;
        const TFilesToSendList list(c.kind, c.deviceVersion, host);
        EXPECT_EQ(Names(list), c.names) << c.nameText << " " << c.deviceVersion;
        EXPECT_FALSE(list.FTestPacked);
        if (list.Count() == 2) {
            EXPECT_EQ(list.Items(0).FStream->ReadAll(), kTestProgram);
            EXPECT_EQ(list.Items(1).FStream->ReadAll(), kLibrary);
            EXPECT_EQ(list.Items(0).FMd5Text, "");
        } else {
            EXPECT_EQ(list.Items(0).FStream->ReadAll(), package);
        }
        EXPECT_TRUE(host.logged.empty());
        EXPECT_EQ(host.endRequests, 0);
    }
    ExpectNoLeftovers();
}

TEST_F(FilesToSendTest, NewDeviceWithoutSignedPackageEndsTheProgram) {
    // The package is stored second, behind a kernel image. Alone in the payload, the same package
    // is accepted for this device version, as OneListServesTheWholeRun shows.
    InstallPayload({{"2.15.kernel.img", Bytes("kernel")}, {"package.tar", DemoPackage()}});
    RecordingHost host;
    try {
        TFilesToSendList list(ukFirmware, k12_141, host);
        FAIL() << "the program must end";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::ProgramEnding);
    }
    const std::string text =
        "КВИРОН ожидает пакет обновления с цифровой подписью, которого данная утилита не содержит";
    EXPECT_EQ(host.logged, std::vector<std::string>{text + "."});
    EXPECT_EQ(host.shown, std::vector<std::string>{"Error|" + text});
    EXPECT_EQ(host.endRequests, 1);
}

// Folders yield no entries, so the list ends up empty, which requests the end of the program
// without a message box. The work folder must be removed even though the constructor throws.
TEST_F(FilesToSendTest, PackageOfFoldersOnlyEndsTheProgram) {
    InstallPayload({{"package.tar", DemoPackage({TarMember::Directory("boot/"),
                                                 TarMember::Directory("boot/lib/")})}});
    RecordingHost host;
    EXPECT_THROW(TFilesToSendList(ukFirmware, k12_140, host), Error);
    EXPECT_EQ(host.endRequests, 1);
    EXPECT_TRUE(host.shown.empty());
    ExpectNoLeftovers();
}

TEST_F(FilesToSendTest, ErrorsStopCollectingAndKeepWhatCameBefore) {
    std::vector<std::uint8_t> damagedGzip = tools::GzipBytes(Bytes("content"), "x");
    // The last byte is the highest one of gzip's little-endian size field, so flipping its lowest
    // bit changes the recorded size by 16777216 and leaves the compressed data intact.
    damagedGzip[damagedGzip.size() - 1] ^= 1;  // size trailer
    struct Case {
        std::vector<StoredFile> files;
        UpdateKind kind;
        std::vector<std::string> names;
        bool errorLogged;
    } const cases[] = {
        // Stored files 1 and 3 without raw data 2: the series is file 1 alone.
        {{{"a.bin", Bytes("a")}, {"b.bin", std::nullopt}, {"c.bin", Bytes("c")}},
         ukApplets,
         {"a.bin"},
         false},
        {{{"a.bin", Bytes("a")}, {"b.bin", damagedGzip}, {"c.bin", Bytes("c")}},
         ukApplets,
         {"a.bin"},
         true},
        // A damaged package for an older device: what came before it is cleared, nothing added.
        {{{"a.bin", Bytes("a")}, {"b.bin", Bytes("b")}, {"package.tar", Bytes("not a tar")}},
         ukFirmware,
         {},
         true},
    };
    for (const Case& c : cases) {
        InstallPayload(c.files);
        RecordingHost host;
        // An empty list cannot be returned: the constructor requests the end of the program and
        // throws, so there are no names to compare.
        if (c.names.empty()) {
            EXPECT_THROW(TFilesToSendList(c.kind, k12_140, host), Error);
            EXPECT_EQ(host.endRequests, 1);
        } else {
            const TFilesToSendList list(c.kind, k12_140, host);
            EXPECT_EQ(Names(list), c.names);
        }
        EXPECT_EQ(!host.logged.empty(), c.errorLogged);
    }
    ExpectNoLeftovers();
}

// The test file moves to the front. Of commit_update and channels.htm, the one stored first moves
// to the end and the other keeps its place: x, CHANNELS.HTM, commit_update, y becomes x,
// commit_update, y, CHANNELS.HTM. Case does not matter.
TEST_F(FilesToSendTest, TransferOrder) {
    struct Case {
        std::vector<std::string> stored;
        std::vector<std::string> ordered;
    } const cases[] = {
        {{"a", "b", "test.gz", "c"}, {"test.gz", "a", "b", "c"}},
        {{"commit_update", "x", "channels.htm", "y"}, {"x", "channels.htm", "y", "commit_update"}},
        {{"x", "CHANNELS.HTM", "commit_update", "y"}, {"x", "commit_update", "y", "CHANNELS.HTM"}},
        {{"a", "test.gz", "commit_update", "b"}, {"test.gz", "a", "b", "commit_update"}},
        // The test file goes first even when it is stored after the last entry.
        {{"x", "commit_update", "1.0.Test.GZ", "y"}, {"Test.GZ", "x", "y", "commit_update"}},
    };
    for (const Case& c : cases) {
        std::vector<StoredFile> files;
        for (const std::string& name : c.stored) files.push_back({name, Bytes(name)});
        InstallPayload(files, "AUJ");
        RecordingHost host;
        const TFilesToSendList list(ukApplets, 0, host);
        EXPECT_EQ(Names(list), c.ordered) << ::testing::PrintToString(c.stored);
    }
}

TEST_F(FilesToSendTest, StoredGzipTestFileIsHeldPlainAndCanBePackedAgain) {
    const std::vector<std::uint8_t> plain = Bytes("the test program for the device, plain form");
    const std::vector<std::uint8_t> packed = tools::GzipBytes(plain, "test.gz");
    // The digest is that of the plain content although the stored bytes are packed, so it has to
    // be checked after unpacking.
    InstallPayload({{"a.bin", Bytes("a")}, {"test.gz|" + Md5Text(plain), packed}}, "AUJ");
    RecordingHost host;
    TFilesToSendList list(ukApplets, 0, host);
    ASSERT_EQ(Names(list), (std::vector<std::string>{"test.gz", "a.bin"}));
    TResFileItem& test = list.Items(0);
    EXPECT_FALSE(list.FTestPacked);
    EXPECT_EQ(test.FStream->ReadAll(), plain);
    EXPECT_EQ(test.GetSize(false), static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(test.GetSize(true), static_cast<std::int64_t>(packed.size()));

    list.SetTestPacked(true);
    const std::vector<std::uint8_t> packedAgain = test.FStream->ReadAll();
    list.SetTestPacked(true);  // already packed: nothing happens
    EXPECT_EQ(test.FStream->ReadAll(), packedAgain);
    EXPECT_TRUE(list.FTestPacked);
    ReadOnlyMemoryStream packedStream(packedAgain);
    EXPECT_TRUE(IsGzipData(packedStream));
    // A gzip header has 10 fixed bytes, followed here by the name and its zero byte: 7 + 1 = 8
    // bytes, from 10 up to 18. The explicit length keeps that zero in the expected string.
    const std::string header(packedAgain.begin() + 10, packedAgain.begin() + 18);
    EXPECT_EQ(header, std::string("test.gz\0", 8));  // the original-name field
    EXPECT_EQ(test.GetSize(true), static_cast<std::int64_t>(packedAgain.size()));
    EXPECT_EQ(test.GetSize(false), static_cast<std::int64_t>(plain.size()));

    list.SetTestPacked(false);
    EXPECT_EQ(test.FStream->ReadAll(), plain);
    EXPECT_FALSE(list.FTestPacked);
}

TEST_F(FilesToSendTest, SetTestPackedFailureLeavesTheEntryAsItWas) {
    InstallPayload({{"test.gz", Bytes("plain")}}, "AUJ");
    RecordingHost host;
    TFilesToSendList list(ukApplets, 0, host);
    // Forces SetTestPacked to try unpacking plain bytes. When that throws, neither the flag nor
    // the stream may have changed, or the two would disagree.
    list.FTestPacked = true;  // claims packed, but the content is no gzip data
    EXPECT_THROW(list.SetTestPacked(false), Error);
    EXPECT_TRUE(list.FTestPacked);
    EXPECT_EQ(list.Items(0).FStream->ReadAll(), Bytes("plain"));
    EXPECT_THROW(list.Items(1), Error);
    EXPECT_THROW(list.Items(-1), Error);
}

TEST_F(FilesToSendTest, SetDeviceVersionAndClearDone) {
    InstallPayload({{"2.15.kernel.img", Bytes("k")},
                    {"3.1.rootfs.img", Bytes("r")},
                    {"Commit_Update", Bytes("c")},
                    {"x.commit_update", Bytes("x")}},
                   "AUL.m");
    RecordingHost host;
    TFilesToSendList list(ukSystemImage, 0, host);
    list.SetDeviceVersion("kernel.img", 2, 0);
    // Matches x.commit_update as well, ignoring case. Commit_Update was stored earlier and so
    // moved to the end, which leaves x.commit_update at index 2 as the first match to receive
    // 12.150.
    list.SetDeviceVersion("COMMIT_UPDATE", 12, 150);  // the first match in list order only
    list.SetDeviceVersion("channels.htm", 9, 9);      // no such entry: nothing changes
    std::vector<std::string> versions;
    for (int i = 0; i < list.Count(); ++i) versions.push_back(list.Items(i).DeviceVersionText());
    EXPECT_EQ(Names(list), (std::vector<std::string>{"kernel.img", "rootfs.img", "x.commit_update",
                                                     "Commit_Update"}));
    // The stored prefix 3.1. does not count as a device version, so rootfs.img still reads 0.0.
    EXPECT_EQ(versions, (std::vector<std::string>{"2.0", "0.0", "12.150", "0.0"}));
    for (int i = 0; i < list.Count(); ++i) list.Items(i).FDone = true;
    list.ClearDone();
    for (int i = 0; i < list.Count(); ++i) EXPECT_FALSE(list.Items(i).FDone);
}

TEST_F(FilesToSendTest, ParallelBuildsUseSeparateWorkFolders) {
    const std::vector<std::uint8_t> package = DemoPackage();
    InstallPayload({{"package.tar", package}});
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        // Each thread writes only its own element, and the vector was sized beforehand, so no lock
        // is needed. The results are read after the joins.
        threads.emplace_back([&result] {
            RecordingHost host;
            const TFilesToSendList list(ukFirmware, k12_140, host);
            result = Names(list);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : results) {
        EXPECT_EQ(result,
                  (std::vector<std::string>{"/flash/boot/test.gz", "/flash/boot/libdevinfo.so"}));
    }
    ExpectNoLeftovers();
}

// Once built, the list is returned whatever arguments are passed: asking for 12.140 still gives
// the whole package, with FDone kept. After the release, first and second must not be used, and
// the next call builds anew, giving the two unpacked files.
TEST_F(FilesToSendTest, OneListServesTheWholeRun) {
    InstallPayload({{"package.tar", DemoPackage()}});
    testing::FakeOperator ui;
    SessionPackageHost host(ui);
    TFilesToSendList& first = FilesToSend(ukFirmware, k12_141, host);
    first.Items(0).FDone = true;
    TFilesToSendList& second = FilesToSend(ukFirmware, k12_140, host);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(Names(second), std::vector<std::string>{"package.tar"});
    EXPECT_TRUE(second.Items(0).FDone);
    ReleaseFilesToSend();
    EXPECT_FALSE(FilesToSendBuilt());
    EXPECT_EQ(FilesToSend(ukFirmware, k12_140, host).Count(), 2);
}

TEST_F(FilesToSendTest, DamagedPayloadEndsTheProcessWithExitCodeOne) {
    std::vector<std::uint8_t> package = DemoPackage();
    // Taken before the byte is flipped, so the stored digest no longer fits the content.
    const std::string digest = Md5Text(package);
    package[package.size() / 2] ^= 0x01;
    InstallPayload({{"package.tar|" + digest, package}});
    testing::FakeOperator ui;
    // EXPECT_EXIT runs the call in a child process and matches its stderr, so the box text has to
    // be printed there.
    ui.printBoxes = true;
    SessionPackageHost host(ui);
    EXPECT_EXIT(FilesToSend(ukFirmware, k12_141, host), ::testing::ExitedWithCode(1),
                "Ошибка: Контрольная сумма не совпадает! Файл обновления повреждён");
}

}  // namespace
}  // namespace kviron
