/*
 * Drives a simulated device directly, with no link between: the texts it reports, its credential
 * checks, uploads stored whole or resumed, and the version change that follows an accepted update.
 * The fixture builds one device from a shared profile and records what its restart callback is
 * given; tests that need other settings copy the profile, change it and build their own device on
 * the same transcript. State carries over between the steps of a test, so their order matters. The
 * package tests at the end call the signature check directly, without a device.
 */
#include "sim/Device.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "SignedPackages.h"
#include "platform/TextEncoding.h"

namespace kviron::sim {
namespace {

using testing::SignedPackage;
using testing::TestPackageKey;

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::uint32_t ZlibCrc(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

struct DeviceTest : ::testing::Test {
    DeviceTest()
        : device(Profile(), TestPackageKey(), transcript,
                 [this](bool r) { restarts.push_back(r); }) {}
    // Static, so the constructor can call it while the fixture is still being built. The device
    // starts at 12.140 and becomes 13.997 once an update is applied.
    static DeviceProfile Profile() {
        DeviceProfile p;
        p.version = {12, 140};
        p.afterRestart = Version{13, 997};
        p.credentials = {{"admin", "пароль"}};
        p.files = {{"/flash/boot/old.bin", Bytes("old content")}};
        return p;
    }
    // The device is declared last: it is built from the transcript and its callback writes to
    // restarts, so both must exist before it and outlive it.
    Transcript transcript;
    std::vector<bool> restarts;
    Device device;
};

TEST_F(DeviceTest, AnswersAboutItselfInWindows1251) {
    DeviceProfile p = Profile();
    p.special = true;
    p.debug = true;
    p.versionExtra = "DB_2";
    p.buildText = "сборка 7";
    p.appletVersion = Version{1, 7};
    p.kernelVersion.reset();
    Device d(p, std::nullopt, transcript);
    EXPECT_EQ(Windows1251ToUtf8(d.VersionAnswer()), "12 140 спец отладка DB_2");
    EXPECT_EQ(Windows1251ToUtf8(d.DeviceInfoText()), "Machine=kviron7\r\n");
    // Without a kernel version the KernelVer line is left out of the device info; the fixture's
    // device, whose profile keeps the default, reports 20.
    EXPECT_EQ(device.DeviceInfoText(), "Machine=kviron7\r\nKernelVer=20\r\n");
    EXPECT_EQ(d.SerialText(), "0012A4F3");
    EXPECT_EQ(d.BuildText(), Utf8ToWindows1251("сборка 7"));
    EXPECT_EQ(d.AppletPage(), "JA_MAJOR = 1;\r\nJA_MINOR = 7;\r\n");
    EXPECT_EQ(d.ReadFile("\\flash\\web\\channels.htm"), Bytes(*d.AppletPage()));
    EXPECT_FALSE(device.ReadFile("/channels.htm"));
    // A page the device received (an applet update) is read back as received.
    ASSERT_TRUE(d.StoreWhole("/flash/web/channels.htm", Bytes("new page"), std::nullopt).ok);
    EXPECT_EQ(d.ReadFile("\\flash\\web\\channels.htm"), Bytes("new page"));
}

TEST_F(DeviceTest, CredentialsAreComparedAsTheDeviceReceivesThem) {
    EXPECT_TRUE(device.CredentialsAccepted("admin", Utf8ToWindows1251("пароль")));
    EXPECT_FALSE(device.CredentialsAccepted("admin", "пароль"));  // UTF-8 bytes are not its text
    EXPECT_FALSE(device.CredentialsAccepted("Admin", Utf8ToWindows1251("пароль")));
    EXPECT_TRUE(device.PasswordAccepted(Utf8ToWindows1251("пароль")));
    EXPECT_FALSE(device.PasswordAccepted(""));
    Device open(DeviceProfile{}, std::nullopt, transcript);
    EXPECT_TRUE(open.CredentialsAccepted("", ""));
}

TEST_F(DeviceTest, WholeUploadIsCheckedByMd5AndAMismatchKeepsTheOldFile) {
    const auto fresh = Bytes("new content");
    // The digest is well formed but belongs to other content, so the upload is refused and the old
    // bytes stay readable.
    EXPECT_FALSE(
        device.StoreWhole("/flash/boot/old.bin", fresh, "00000000000000000000000000000000").ok);
    EXPECT_EQ(device.ReadFile("/flash/boot/old.bin"), Bytes("old content"));
    std::string md5 = Md5Hex(fresh);
    for (char& c : md5) c = static_cast<char>(std::toupper(c));  // any case
    EXPECT_TRUE(device.StoreWhole("\\flash\\boot\\old.bin", fresh, md5).ok);
    EXPECT_EQ(device.ReadFile("/flash/boot/old.bin"), fresh);
    // Old and new text are both 11 bytes long, so it is the CRC here, not the size, that tells the
    // files apart.
    EXPECT_EQ(device.FileInfo("/flash/boot/old.bin"),
              std::make_pair<std::int64_t>(11, ZlibCrc(fresh)));
    EXPECT_EQ(device.FileInfo("/nothing"), std::make_pair<std::int64_t>(0, 0u));
}

TEST_F(DeviceTest, ResumedUploadNeedsTheHeldSizeAndTheWholeFilesCrc) {
    const auto whole = Bytes("0123456789abcdef");
    ASSERT_TRUE(
        device.StoreWhole("f.bin", std::span(whole).first(6), std::nullopt, StoreDamage{}).ok);
    const auto tail = std::span(whole).subspan(6);
    struct Case {
        std::int64_t offset;
        std::uint32_t crc;
        bool ok;
    } const cases[] = {
        {5, ZlibCrc(whole), false},      // not the held size
        {6, ZlibCrc(whole) ^ 1, false},  // wrong CRC
        {6, ZlibCrc(whole), true},
    };
    // The cases share one device, so their order counts: the refused ones must leave the 6 held
    // bytes untouched for the last, which brings the size to 16.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const StoreResult r = device.StoreResumed("f.bin", c.offset, c.crc, tail);
        EXPECT_EQ(r.ok, c.ok) << r.message;
        EXPECT_EQ(device.FileInfo("f.bin").first, c.ok ? 16 : 6);
    }
}

TEST_F(DeviceTest, DamageIsAppliedAfterTheChecks) {
    const auto bytes = Bytes("abcdefgh");
    // The digest covers the full 8 bytes and matches, yet 3 are kept: the upload reports success
    // although the stored file is wrong.
    EXPECT_TRUE(device.StoreWhole("a", bytes, Md5Hex(bytes), StoreDamage{3, false}).ok);
    EXPECT_EQ(device.ReadFile("a"), Bytes("abc"));
    EXPECT_TRUE(device.StoreWhole("b", bytes, std::nullopt, StoreDamage{std::nullopt, true}).ok);
    auto flipped = bytes;
    // The second damage inverts one byte, here index 4 of 8: 'e', 0x65, becomes 0x9A.
    flipped[4] ^= 0xFF;
    EXPECT_EQ(device.ReadFile("b"), flipped);
}

TEST_F(DeviceTest, UpdateTakesEffectAtRestartAndOnlyAfterPassingItsChecks) {
    device.Restart();  // nothing received yet
    EXPECT_EQ(device.CurrentVersion(), (Version{12, 140}));
    ASSERT_TRUE(device.StoreWhole("/flash/boot/test.gz", Bytes("x"), std::nullopt).ok);
    EXPECT_EQ(device.CurrentVersion(), (Version{12, 140}));
    device.Restart();
    EXPECT_EQ(device.CurrentVersion(), (Version{13, 997}));
    // The callback runs on both restarts, including the first, which had no update to apply.
    EXPECT_EQ(restarts, (std::vector<bool>{true, true}));
}

TEST_F(DeviceTest, PackageIsVerifiedWithTheKeyAndAppliedByADeviceFrom12_141) {
    struct Case {
        Version version;
        bool signedWell;
        Version after;
        const char* signature;
    } const cases[] = {
        {{12, 141}, true, {13, 997}, "ok"},
        {{12, 140}, true, {12, 140}, "ok"},  // waits for the restart request
        {{12, 150}, false, {12, 150}, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version.Text());
        DeviceProfile p = Profile();
        p.version = c.version;
        std::vector<bool> events;
        Device d(p, TestPackageKey(), transcript, [&](bool r) { events.push_back(r); });
        auto package = SignedPackage();
        // The MD5 sent with the upload is computed after this change, so the transfer check passes
        // and the refusal comes from the signature alone.
        if (!c.signedWell) package[600] ^= 1;  // inside package.tgz
        const StoreResult r = d.StoreWhole("package.tar", package, Md5Hex(package));
        EXPECT_EQ(r.ok, c.signedWell) << r.message;
        EXPECT_EQ(d.CurrentVersion(), c.after);
        // A version change without a Restart call means the device restarted itself; 12.141 does
        // this once, while 12.140 keeps the package and stays as it is.
        EXPECT_EQ(events.size(), c.after == c.version ? 0u : 1u);
        const nlohmann::json files = d.Summary()["files"];
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0]["signature"], c.signature);
        EXPECT_EQ(files[0]["verified"], true);  // the transfer itself passed its MD5 check
        EXPECT_EQ(d.ReadFile("package.tar").has_value(), c.signedWell);
        if (!c.signedWell) {
            d.Restart();
            EXPECT_EQ(d.CurrentVersion(), c.version);  // a refused package is never applied
        }
    }
}

// Damaged means the package cannot be checked: not an archive, a digest of 5 bytes, or no
// package.tgz. A 256-byte digest that does not fit the content is Invalid instead, and an
// upper-case member name is still found.
TEST(PackageCheck, DamagedPackagesAreNamedAsSuch) {
    const auto tgz = tools::GzipBytes(tools::MakeTar({tools::TarMember::File("a", "b")}), "p");
    struct Case {
        const char* what;
        std::vector<std::uint8_t> package;
        SignatureResult expected;
    } const cases[] = {
        {"not tar", Bytes("plain text, not an archive"), SignatureResult::Damaged},
        {"short digest", tools::MakePackage(tgz, Bytes("short")), SignatureResult::Damaged},
        {"no tgz", tools::MakeTar({tools::TarMember::File("digest", std::string(256, 'x'))}),
         SignatureResult::Damaged},
        {"other key", tools::MakePackage(tgz, std::vector<std::uint8_t>(256, 7)),
         SignatureResult::Invalid},
        {"upper-case member", tools::MakePackage(tgz, testing::Sign(tgz), "PACKAGE.TGZ"),
         SignatureResult::Valid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckPackage(c.package, TestPackageKey()).result, c.expected) << c.what;
    }
}

TEST(PackageCheck, TheBuildsDemoPackageVerifiesWithItsKey) {
    const std::filesystem::path dir = std::filesystem::path(KVIRON_BINARY_DIR) / "demo-payload";
    // The demo package is a product of the build, so its absence skips the test instead of failing
    // it.
    if (!std::filesystem::exists(dir / "package.tar")) GTEST_SKIP() << "no demo package built";
    const auto key = PackageKey::FromPemFile(dir / "demo-public.pem");
    EXPECT_EQ(CheckPackage(ReadWholeFile(dir / "package.tar"), key).result, SignatureResult::Valid);
}

}  // namespace
}  // namespace kviron::sim
