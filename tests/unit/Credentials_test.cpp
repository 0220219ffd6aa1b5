/*
 * Checks how a login and password are stored, chosen and handed to a device, using a settings file
 * in a temporary folder and a fake operator in place of real dialogs. A session holds either an
 * index into the table of credential sets or a personal pair, and the current login and password
 * are derived from that state. SelectCredentials makes the first choice from update kind, firmware
 * version and run mode; later refusals by the device move the index on through NextCredentialSet
 * until it reaches kCredentialSetCount. Most tests therefore set the device version and index
 * first, then call, then read the index and the current pair.
 */
#include "http/Credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "package/resfileitem.h"
#include "platform/Stream.h"
#include "platform/TempFolder.h"
#include "session/CommandLine.h"
#include "session/SpyLog.h"
#include "tests/support/FakeOperator.h"

namespace kviron {
namespace {

using testing::FakeOperator;

// Compared as a whole with the text of the box, including the CR LF between its two sentences.
const std::string kEmptyPasswordMessage =
    "Использование пустых паролей запрещено, так как это несет риски потери доступа к "
    "устройству\r\nПожалуйста, задайте пароль для учетной записи администратора перед тем, как "
    "приступить к обновлению ПО.";

// Every login and password the tests use; none may reach the log or a message.
const std::vector<std::string> kSecrets = {"svc-4xx", "pw-4xx!",   "svc-5a",     "pw-5a!",
                                           "svc-5b",  "pw-5b!",    "auto-admin", "auto-pw!",
                                           "typed-l", "typed-pw!", " spaced-pw "};

// Returns the raw contents of the file as a string, so a test can search for a password exactly as
// it would lie on disk.
std::string FileText(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// A settings store in a fresh folder with the three delivered sets provisioned, a fresh log and
// an interactive run.
class CredentialsTest : public ::testing::Test {
  protected:
    // The command line is state shared by the whole program, so it is reset here and again in
    // TearDown; a test that ran with "auto" would otherwise leave the automatic mode on for the
    // next one.
    void SetUp() override {
        LogStart("kviron-update", work_.Path());
        ReadCommandLine({});
        Provision(0, "svc-4xx", "pw-4xx!");
        Provision(1, "svc-5a", "pw-5a!");
        Provision(2, "svc-5b", "pw-5b!");
        session_->FUpdateKind = ukFirmware;
    }
    // Runs after each test of the fixture, so every scenario also checks that no listed secret
    // reached a log line or a message box. A new test that uses another login or password should
    // add it to kSecrets, or this search won't cover it.
    void TearDown() override {
        ReadCommandLine({});
        for (const std::string& line : LogLines()) {
            for (const std::string& secret : kSecrets) {
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
            }
        }
        for (const FakeOperator::Box& box : ui_.boxes) {
            for (const std::string& secret : kSecrets) {
                EXPECT_EQ(box.text.find(secret), std::string::npos) << box.text;
            }
        }
    }
    // Writes one set as provisioned. Without an explicit range it takes the delivered range of the
    // same index, so index must then be a valid position in kDeliveredCredentialRanges.
    void Provision(int index, const std::string& login, const std::string& password,
                   std::optional<CredentialRange> range = std::nullopt) {
        const CredentialRange r =
            range.value_or(kDeliveredCredentialRanges[static_cast<std::size_t>(index)]);
        WriteCredentialSet(store_, index, {r.MinVersion, r.MaxVersion, login, password, true});
    }
    UpdateThread& Session() { return *session_; }

    // Declaration order matters: store_ builds its path from work_, and session_ is created with
    // ui_. Members are destroyed in reverse, so the session pointer is released before the
    // operator, and the store goes before its folder.
    const WorkFolder work_;
    SettingsStore store_{work_.Path() / "settings.json"};
    FakeOperator ui_;
    std::shared_ptr<UpdateThread> session_ = UpdateThread::Create(ui_);
};

// Writes through one store, saves, then reads the same file through a second one, so the values
// checked come from disk and not from the memory of the first store.
TEST_F(CredentialsTest, StoredTableKeepsPasswordsSealed) {
    ClearCredentialSet(store_, 2);
    store_.WriteString(CredentialSetKey(2), "Login", "svc-5b");  // a login alone is not enough
    WriteAutoCredentials(store_, "auto-admin", "auto-pw!");
    store_.Save();

    const std::string file = FileText(store_.Path());
    for (const char* password : {"pw-4xx!", "pw-5a!", "auto-pw!"}) {
        EXPECT_EQ(file.find(password), std::string::npos) << password;
    }
    // The key holds one backslash, JSON writes it as two, and the C++ literal doubles each again,
    // hence four here. The match also shows that the file searched above really holds the table.
    EXPECT_NE(file.find("Credentials\\\\1"), std::string::npos);

    const SettingsStore reread(store_.Path());
    const std::vector<CredentialSet> table = DeviceCredentialTable(reread);
    ASSERT_EQ(table.size(), 3u);
    // 4.106 to 4.255: the low half runs from 0x6A to 0xFF.
    EXPECT_EQ(table[0].MinVersion, 0x4006A);
    EXPECT_EQ(table[0].MaxVersion, 0x400FF);
    EXPECT_EQ(table[0].Login, "svc-4xx");
    EXPECT_EQ(table[0].Password, "pw-4xx!");
    EXPECT_TRUE(table[0].Provisioned);
    EXPECT_EQ(table[1].Password, "pw-5a!");
    EXPECT_EQ(table[2].MinVersion, 0x50028);  // cleared: the delivered range, not usable
    EXPECT_EQ(table[2].MaxVersion, 0xFFFFFF);
    EXPECT_FALSE(table[2].Provisioned);
    // The login written alone above is not returned: a set without a password reads as wholly
    // empty.
    EXPECT_EQ(table[2].Login, "");
    EXPECT_EQ(reread.ReadProtected(kProgramSettingsKey, "Password"), "auto-pw!");
    EXPECT_EQ(reread.ReadString(kProgramSettingsKey, "Login"), "auto-admin");
}

// Each row starts from a version and an index, expects the listed advances one by one, then
// exhaustion. The search begins after the current index, so 4.120 finds set 0 from -1 but nothing
// from 0. The rows sit on the edges of the ranges: 5.39 still belongs to set 1, 5.40 already to
// set 2, and 256.0 is just past the last one.
TEST_F(CredentialsTest, SetsAreTriedInTableOrderWithinTheirRanges) {
    struct Case {
        const char* name;
        std::int32_t version;
        std::int32_t startIndex;
        std::vector<std::int32_t> found;  // indexes of the successive advances; then exhausted
    } const cases[] = {
        {"4.120 from before the first", MakeVersion(4, 120), -1, {0}},
        {"4.120 after the first", MakeVersion(4, 120), 0, {}},
        {"4.105 below every range", MakeVersion(4, 105), -1, {}},
        {"5.0", MakeVersion(5, 0), 0, {1}},
        {"5.20", MakeVersion(5, 20), 0, {1}},
        {"5.39", MakeVersion(5, 39), 0, {1}},
        {"5.40", MakeVersion(5, 40), 0, {2}},
        {"12.141", MakeVersion(12, 141), 0, {2}},
        {"255.65535", MakeVersion(255, 65535), 0, {2}},
        {"256.0 above every range", MakeVersion(256, 0), -1, {}},
        {"an exhausted table stays exhausted", MakeVersion(5, 20), 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session().FDevice.FDeviceVersion = c.version;
        Session().FCredIndex = c.startIndex;
        for (const std::int32_t index : c.found) {
            EXPECT_TRUE(NextCredentialSet(Session(), store_));
            EXPECT_EQ(Session().FCredIndex, index);
        }
        // Failure is a state as well as a result: the index moves to kCredentialSetCount, where
        // the current pair is empty and further calls keep failing.
        EXPECT_FALSE(NextCredentialSet(Session(), store_));
        EXPECT_EQ(Session().FCredIndex, kCredentialSetCount);
        EXPECT_EQ(CurrentLogin(Session(), store_), "");
        EXPECT_EQ(CurrentPassword(Session(), store_), "");
    }
}

TEST_F(CredentialsTest, OverlappingRangesAreTriedInTurn) {
    // Set 0 is moved onto 5.0-5.100, so 5.20 lies both in it and in set 1 (5.0-5.39), but not in
    // set 2, which starts at 5.40.
    Provision(0, "svc-4xx", "pw-4xx!", CredentialRange{MakeVersion(5, 0), MakeVersion(5, 100)});
    Session().FDevice.FDeviceVersion = MakeVersion(5, 20);
    // Starting before the table lets set 0 be found too; from index 0 the search would begin at
    // set 1.
    Session().FCredIndex = -1;
    std::vector<std::string> logins;
    while (NextCredentialSet(Session(), store_)) logins.push_back(CurrentLogin(Session(), store_));
    EXPECT_EQ(logins, (std::vector<std::string>{"svc-4xx", "svc-5a"}));
}

TEST_F(CredentialsTest, UnprovisionedSetIsPassedOverAndNamedInTheLog) {
    ClearCredentialSet(store_, 1);
    // Set 2 is widened down to 5.0 so that 5.20 still has a usable set after the cleared one. The
    // new session stands at index 0, so the advance passes over 1 and lands on 2.
    Provision(2, "svc-5b", "pw-5b!", CredentialRange{MakeVersion(5, 0), MakeVersion(255, 65535)});
    Session().FDevice.FDeviceVersion = MakeVersion(5, 20);
    EXPECT_TRUE(NextCredentialSet(Session(), store_));
    EXPECT_EQ(Session().FCredIndex, 2);
    EXPECT_EQ(CurrentLogin(Session(), store_), "svc-5b");
    bool named = false;
    for (const std::string& line : LogLines()) {
        // The log counts sets from one: index 1 appears as set 2, with its delivered range, since
        // clearing removed the stored one.
        named = named || line.find("набор 2 (версии 5.0-5.39) не задан") != std::string::npos;
    }
    EXPECT_TRUE(named);

    // The first set unprovisioned: the requests before the choice carry an empty pair.
    ClearCredentialSet(store_, 0);
    Session().FCredIndex = 0;
    EXPECT_EQ(CurrentLogin(Session(), store_), "");
    EXPECT_EQ(CurrentPassword(Session(), store_), "");
}

TEST_F(CredentialsTest, CurrentPairFollowsTheIndexOrThePersonalPair) {
    Session().FDevice.FDeviceVersion = MakeVersion(5, 20);
    // Before the choice the first set travels, whatever the device's version.
    EXPECT_EQ(CurrentLogin(Session(), store_), "svc-4xx");
    EXPECT_EQ(CurrentPassword(Session(), store_), "pw-4xx!");
    // Index -1, before the table, gives an empty login just as an exhausted table does.
    Session().FCredIndex = -1;
    EXPECT_EQ(CurrentLogin(Session(), store_), "");

    // The device's 401 on an empty pair: the next set, then none.
    Session().FCredIndex = 0;
    // Each call moves the index on before answering. From 0 with version 5.20 the first call gives
    // set 1; the second finds no further match and returns nothing.
    const std::optional<BasicCredentials> answer = HttpAuthorization(Session(), store_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Login, "svc-5a");
    EXPECT_EQ(answer->Password, "pw-5a!");
    EXPECT_FALSE(HttpAuthorization(Session(), store_));

    Session().FPersonalCredentials = true;
    Session().FPersonalLogin = "typed-l";
    Session().FPersonalPassword = "typed-pw!";
    // A personal pair is offered again on every call and leaves the index alone, so it stays at
    // kCredentialSetCount where the table search ended.
    for (int i = 0; i < 2; ++i) {
        const std::optional<BasicCredentials> personal = HttpAuthorization(Session(), store_);
        ASSERT_TRUE(personal);
        EXPECT_EQ(personal->Login, "typed-l");
        EXPECT_EQ(personal->Password, "typed-pw!");
    }
    EXPECT_EQ(Session().FCredIndex, kCredentialSetCount);
}

// The automatic mode's stored values of a case; Interactive: no automatic mode, nothing stored.
enum class Stored { Interactive, SealedPair, ClearPassword, PasswordOnly, LoginOnly };

// Covers the choice between three sources. Firmware from 12.142 on needs a personal pair, typed in
// the dialog or, in automatic mode, read from the settings; 12.141, applets and system images use
// the table. Each row also states whether the update may go on: a cancelled dialog and a blank
// password both forbid it, but only the blank password shows a box.
TEST_F(CredentialsTest, SelectCredentials) {
    struct Case {
        const char* name;
        UpdateKind kind;
        std::int32_t version;
        Stored stored;
        bool dialogOk;
        const char* typedLogin;
        const char* typedPassword;
        // Expected:
        bool personal, allowed;
        const char* login;
        const char* password;
        int dialogs;
        bool emptyPasswordBox;
        // For table rows this is the set found, for example 2 for 12.141. Where a personal pair is
        // used, or automatic mode has no password, the index stays at its starting 0.
        std::int32_t credIndex;
    };
    const std::int32_t v12142 = MakeVersion(12, 142), v12150 = MakeVersion(12, 150);
    const Stored interactive = Stored::Interactive;
    const Case cases[] = {
        {"dialog OK", ukFirmware, v12142, interactive, true, "typed-l", "typed-pw!", true, true,
         "typed-l", "typed-pw!", 1, false, 0},
        {"blanks around the password are kept", ukFirmware, v12150, interactive, true, "typed-l",
         " spaced-pw ", true, true, "typed-l", " spaced-pw ", 1, false, 0},
        {"empty login", ukFirmware, v12150, interactive, true, "", "typed-pw!", true, true, "",
         "typed-pw!", 1, false, 0},
        {"blank password", ukFirmware, v12150, interactive, true, "typed-l", " \t ", true, false,
         "typed-l", " \t ", 1, true, 0},
        {"dialog cancelled", ukFirmware, v12150, interactive, false, "", "", true, false, "", "", 1,
         false, 0},
        {"firmware 12.141 uses the table", ukFirmware, MakeVersion(12, 141), interactive, true,
         "typed-l", "typed-pw!", false, true, "svc-5b", "pw-5b!", 0, false, 2},
        {"applets use the table", ukApplets, v12150, interactive, true, "typed-l", "typed-pw!",
         false, true, "svc-5b", "pw-5b!", 0, false, 2},
        {"system image uses the table", ukSystemImage, MakeVersion(5, 20), interactive, true,
         "typed-l", "typed-pw!", false, true, "svc-5a", "pw-5a!", 0, false, 1},
        {"automatic, stored pair", ukFirmware, v12150, Stored::SealedPair, true, "typed-l",
         "typed-pw!", true, true, "auto-admin", "auto-pw!", 0, false, 0},
        {"automatic, clear-text password", ukFirmware, v12150, Stored::ClearPassword, true, "", "",
         true, true, "auto-admin", "auto-pw!", 0, false, 0},
        {"automatic, password without login", ukFirmware, v12150, Stored::PasswordOnly, true, "",
         "", true, true, "", "auto-pw!", 0, false, 0},
        {"automatic without a password: the table stays where it is", ukFirmware, v12150,
         Stored::LoginOnly, true, "", "", false, true, "svc-4xx", "pw-4xx!", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadCommandLine(c.stored == interactive ? std::vector<std::string>{}
                                                : std::vector<std::string>{"auto"});
        // All rows share one store, so values left by the row before must go first; a leftover
        // password would turn the row with only a login into one with a full pair.
        store_.DeleteValue(kProgramSettingsKey, "Login");
        store_.DeleteValue(kProgramSettingsKey, "Password");
        if (c.stored == Stored::SealedPair || c.stored == Stored::ClearPassword ||
            c.stored == Stored::LoginOnly) {
            store_.WriteString(kProgramSettingsKey, "Login", "auto-admin");
        }
        if (c.stored == Stored::SealedPair || c.stored == Stored::PasswordOnly) {
            store_.WriteProtected(kProgramSettingsKey, "Password", "auto-pw!");
        } else if (c.stored == Stored::ClearPassword) {
            // Written as plain text rather than sealed; the row expects it to be read back as the
            // same password.
            store_.WriteString(kProgramSettingsKey, "Password", "auto-pw!");
        }
        ui_.authDialogs = 0;
        ui_.boxes.clear();
        ui_.authAnswer = c.dialogOk;
        ui_.authLogin = c.typedLogin;
        ui_.authPassword = c.typedPassword;
        // A new session for each row, so that the index, the personal pair and the permission to
        // update do not carry over.
        session_ = UpdateThread::Create(ui_);
        Session().FUpdateKind = c.kind;
        Session().FDevice.FDeviceVersion = c.version;

        SelectCredentials(Session(), store_);

        EXPECT_EQ(Session().FPersonalCredentials, c.personal);
        EXPECT_EQ(Session().FUpdateAllowed, c.allowed);
        EXPECT_EQ(CurrentLogin(Session(), store_), c.login);
        EXPECT_EQ(CurrentPassword(Session(), store_), c.password);
        EXPECT_EQ(ui_.authDialogs, c.dialogs);
        EXPECT_EQ(Session().FCredIndex, c.credIndex);
        // ASSERT, because the text of box 0 is read next and the list must not be empty then.
        ASSERT_EQ(ui_.boxes.size(), c.emptyPasswordBox ? 1u : 0u);
        if (c.emptyPasswordBox) {
            EXPECT_EQ(ui_.boxes[0].text, kEmptyPasswordMessage);
        }
    }
}

// The callback counts how often the client is dropped. The first choice counts as a change because
// the new session has no personal pair yet; after that, one differing character in login or
// password is enough, be it letter case or a trailing blank.
TEST_F(CredentialsTest, ClientIsDiscardedOnlyWhenThePersonalPairChanges) {
    int discarded = 0;
    const auto discard = [&] { ++discarded; };
    Session().FDevice.FDeviceVersion = MakeVersion(12, 150);
    ui_.authAnswer = true;
    ui_.authLogin = "typed-l";
    ui_.authPassword = "typed-pw!";
    SelectCredentials(Session(), store_, discard);
    EXPECT_EQ(discarded, 1);
    SelectCredentials(Session(), store_, discard);  // the same pair again
    EXPECT_EQ(discarded, 1);
    ui_.authPassword = "Typed-pw!";  // letter case counts
    SelectCredentials(Session(), store_, discard);
    EXPECT_EQ(discarded, 2);
    ui_.authLogin = "typed-l ";
    SelectCredentials(Session(), store_, discard);
    EXPECT_EQ(discarded, 3);
}

// Calls SelectCredentials from a second thread while the test's own thread plays the main one. The
// dialog is answered only while PumpUntil runs here.
TEST_F(CredentialsTest, SelectionFromTheSessionThreadRunsOnTheMainThread) {
    Session().FDevice.FDeviceVersion = MakeVersion(12, 150);
    ui_.authAnswer = true;
    ui_.authLogin = "typed-l";
    ui_.authPassword = "typed-pw!";
    std::atomic<bool> done{false};
    std::thread sessionThread([&] {
        SelectCredentials(Session(), store_);
        // Set before the empty task is posted, so the pump finds the condition true when that task
        // wakes it.
        done = true;
        ui_.PostToMainThread([] {});  // wakes the pump
    });
    EXPECT_TRUE(ui_.PumpUntil([&] { return done.load(); }));
    // Must follow the pump: joining first would block the thread that has to serve the dialog, and
    // both would wait forever. After the join the session can be read without a race.
    sessionThread.join();
    EXPECT_EQ(ui_.authDialogs, 1);
    EXPECT_EQ(CurrentPassword(Session(), store_), "typed-pw!");
}

// The overloads without a store argument work on UserSettings(), so the test first points the
// user's configuration folder at a temporary one.
TEST_F(CredentialsTest, FormsWithoutAStoreUseTheUserSettings) {
    // Static, because the environment variable outlives the test; the folder it names remains
    // until the program ends.
    static const WorkFolder config;
    ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    // Stops the test before anything is written if the settings resolve elsewhere, which keeps a
    // developer's own settings file untouched.
    ASSERT_EQ(UserSettings().Path(), config.Path() / "Norvik-E" / "VodeVadiva4000.json");
    std::filesystem::create_directories(UserSettings().Path().parent_path());
    WriteCredentialSet(UserSettings(), 1,
                       {MakeVersion(5, 0), MakeVersion(5, 39), "svc-5a", "pw-5a!", true});
    Session().FDevice.FDeviceVersion = MakeVersion(5, 20);
    // Version 5.20 with the new session's index 0 leads to set 1. No later range contains 5.20, so
    // both the next advance and the next authorization come back empty.
    SelectCredentials(Session());
    EXPECT_EQ(Session().FCredIndex, 1);
    EXPECT_EQ(CurrentLogin(Session()), "svc-5a");
    EXPECT_EQ(CurrentPassword(Session()), "pw-5a!");
    EXPECT_FALSE(NextCredentialSet(Session()));
    EXPECT_FALSE(HttpAuthorization(Session()));
}

}  // namespace
}  // namespace kviron
