/*
 * Checks the rules that decide whether a device gets the update and which files it is sent. A test
 * installs a payload, creates a session for it, fills the session's device data from parsed
 * answers and calls DecideUpdate. The verdict is then read from the session, while the fake
 * operator, exit code, log, report and run record show what was told and noted. Order matters: the
 * firmware version has to be set before TakeDeviceInfo, which copies it into the list of files.
 * The command line and exit code are shared by the whole process, so they are reset between cases.
 */
#include "policy/UpdatePolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Stream.h"
#include "platform/TempFolder.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/RunResult.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/StoredPayload.h"

namespace kviron {
namespace {

using testing::Bytes;
using testing::FakeOperator;
using testing::InstallPayload;
using testing::ReleaseVersion;
using testing::StoredFile;

// The tail of each version refusal. Its number has to agree with the default product version in
// Install.
constexpr const char* kRefusal = "\r\nменять на 13.997 не следует";

// Searches the whole log, so a line written by an earlier round of a loop also satisfies it.
bool Logged(std::string_view text) {
    const std::vector<std::string> lines = LogLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// Keeps the order in which the boxes were shown, so comparisons cover the sequence as well as the
// wording.
std::vector<std::string> BoxTexts(const FakeOperator& ui) {
    std::vector<std::string> texts;
    for (const FakeOperator::Box& box : ui.boxes) texts.push_back(box.text);
    return texts;
}

// A system-image payload for machine xyz: kernel 2.15, root file system 100.40, commit marker.
const std::vector<StoredFile> kSystemImage = {
    {"2.15.kernel.img", Bytes("kernel-bytes")},
    {"100.40.rootfs.img", Bytes("root-file-system-bytes")},
    {"commit_update", Bytes("commit")},
};

// A session of a 13.997 standard, normal program, interactive, log and exit code fresh.
class PolicyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Install({{"package.tar", Bytes("package")}}, "AUF");
        LogStart("kviron-update", work_.Path());
        ReadCommandLine({});
        // A known starting value, so that a test can tell whether the decision changed the code.
        SetExitCode(kExitNothingDone);
        SetSessionReport("caption");
    }
    void TearDown() override {
        ReleaseFilesToSend();
        ReadCommandLine({});
    }
    // Installs a payload and starts a new session for it (the run's list starts over).
    void Install(const std::vector<StoredFile>& files, const std::string& kindCode,
                 std::array<std::uint16_t, 4> product = {13, 997, 0, 0}) {
        // The old files are let go before new ones are stored, and the session is created last so
        // that it starts from the new payload.
        ReleaseFilesToSend();
        InstallPayload(files, kindCode, ReleaseVersion(product));
        session_ = UpdateThread::Create(ui_);
        session_->ParseUpdateKind(kindCode);
        // HTTP raises no link advice, so a question appears only in tests that choose another
        // link.
        session_->FChannelKind = ckHttp;
    }
    UpdateThread& Session() { return *session_; }

    const WorkFolder work_;
    // Declared before session_ and so destroyed after it: the session reports to this object.
    FakeOperator ui_;
    std::shared_ptr<UpdateThread> session_;
};

// Both ends of the text are trimmed, tabs and line ends included, but inside it only a blank
// separates. Hence "\t12" gives "12", while "12\t150" is a single word. Taking the word removes it
// and one blank, so two of the three blanks before 150 remain.
TEST(FirstWord, BlanksSeparateTabsDoNot) {
    struct Case {
        const char* text;
        const char* first;
        const char* firstTaken;
        const char* rest;
    } const cases[] = {
        {"12 150", "12", "12", "150"},
        {"  12   150 спец \r\n", "12", "12", "  150 спец"},
        {"12\t150", "12\t150", "12\t150", ""},
        {"\t12", "12", "12", ""},
        {"", "", "", ""},
        {"   ", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FirstWord(c.text), c.first) << c.text;
        // TakeFirstWord shortens its argument, so it needs a copy that can be changed.
        std::string text = c.text;
        EXPECT_EQ(TakeFirstWord(text), c.firstTaken) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

// The text is trimmed at its ends but keeps its inner blanks. The two markers are independent and
// are found inside longer words, as "отладочная спецверсия" sets both. A negative number is
// accepted as a version.
TEST_F(PolicyTest, VersionAnswerGivesNumbersTextAndMarkers) {
    struct Case {
        const char* answer;
        std::int32_t major, minor;
        const char* text;
        bool debug, special;
    } const cases[] = {
        {"12 150", 12, 150, "12 150", false, false},
        {" 12   150 \r\n", 12, 150, "12   150", false, false},
        {"4 200", 4, 200, "4 200", false, false},
        {"30 1", 30, 1, "30 1", false, false},
        {"12 150 отладка", 12, 150, "12 150 отладка", true, false},
        {"12 150 спец сборка", 12, 150, "12 150 спец сборка", false, true},
        {"12 150 DB_7 отладочная спецверсия", 12, 150, "12 150 DB_7 отладочная спецверсия", true,
         true},
        {"-1 7 Отладка СПЕЦ", -1, 7, "-1 7 Отладка СПЕЦ", false, false},  // exact case only
    };
    for (const Case& c : cases) {
        const FirmwareVersion v = ParseVersionAnswer(c.answer);
        EXPECT_EQ(v.FDeviceVerMajor, c.major) << c.answer;
        EXPECT_EQ(v.FDeviceVerMinor, c.minor) << c.answer;
        EXPECT_EQ(v.FDeviceVersion, MakeVersion(c.major, c.minor)) << c.answer;
        EXPECT_EQ(v.FDeviceVerText, c.text) << c.answer;
        EXPECT_EQ(v.FDeviceDebugBuild, c.debug) << c.answer;
        EXPECT_EQ(v.FDeviceSpecialBuild, c.special) << c.answer;
    }
}

// An answer containing "ошибка" is passed on whole as the message, even after two valid numbers.
// Otherwise the message quotes the word that failed: "12" alone leaves an empty second word, and
// 99999999999 does not fit in 32 bits.
TEST_F(PolicyTest, VersionAnswerErrors) {
    struct Case {
        const char* answer;
        const char* message;
    } const cases[] = {
        {"ошибка доступа", "ошибка доступа"},
        {"12 150 ошибка", "12 150 ошибка"},
        {"12\t150", "'12\t150' не является целым числом"},
        {"12 150спец", "'150спец' не является целым числом"},
        {"12", "'' не является целым числом"},
        {"отладка 12 150", "'отладка' не является целым числом"},
        {"99999999999 1", "'99999999999' не является целым числом"},
    };
    for (const Case& c : cases) {
        try {
            ParseVersionAnswer(c.answer);
            ADD_FAILURE() << "no error for " << c.answer;
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Format) << c.answer;
            EXPECT_EQ(std::string(error.what()), c.message) << c.answer;
        }
    }
}

// Keys match in any case, lines end at \r, \n or both, and the value is everything after the first
// "=", so "a=b" survives. A kernel value that is missing or not a number becomes -1. Each answer
// replaces the previous one completely: the empty one clears the machine name too.
TEST_F(PolicyTest, DeviceInfoFillsMachineKernelAndTheList) {
    struct Case {
        const char* info;
        const char* machine;
        std::int32_t kernel;
    } const cases[] = {
        {"Machine=xyz\r\nKernelVer=3\r\n", "xyz", 3},
        {"kernelver=4\nMACHINE=abc", "abc", 4},
        {"Machine=a=b\rKernelVer=x3", "a=b", -1},
        {"Machine=xyz", "xyz", -1},
        {"", "", -1},
    };
    Install(kSystemImage, "AUL.xyz");
    // TakeDeviceInfo uses this version for the files other than the kernel, so it has to be there
    // before the first call.
    Session().FDevice.FDeviceVerMajor = 100;
    Session().FDevice.FDeviceVerMinor = 41;
    for (const Case& c : cases) {
        TakeDeviceInfo(Session(), c.info);
        EXPECT_EQ(Session().FDevice.FMachine, c.machine) << c.info;
        EXPECT_EQ(Session().FDevice.FKernelVer, c.kernel) << c.info;
        const TFilesToSendList& files = Session().FilesToSend();
        for (int i = 0; i < files.Count(); ++i) {
            const TResFileItem& item = files.Items(i);
            // The kernel entry gets the reported number as its major with minor 0; the other
            // entries get the firmware's 100.41.
            const bool kernel = item.FVer.Name == "kernel.img";
            EXPECT_EQ(item.FDevMajor, kernel ? c.kernel : 100) << item.FVer.Name;
            EXPECT_EQ(item.FDevMinor, kernel ? 0 : 41) << item.FVer.Name;
        }
    }
    EXPECT_TRUE(Logged("KernelVer = 3"));
    // The log shows the value as received, although -1 is what gets stored.
    EXPECT_TRUE(Logged("KernelVer = x3"));
}

TEST_F(PolicyTest, DeviceInfoLogsTheKernelOnlyForSystemImages) {
    // The kernel number is still stored for this kind of update; only the log line is left out.
    Install({{"channels.htm", Bytes("page")}}, "AUJ");
    TakeDeviceInfo(Session(), "Machine=m\r\nKernelVer=5");
    EXPECT_EQ(Session().FDevice.FKernelVer, 5);
    EXPECT_FALSE(Logged("KernelVer"));
}

TEST_F(PolicyTest, MissingKernelIsOlderThanAnyPackageKernel) {
    // The lowest possible case: the device side becomes -1.0, which is below 0.0. If a missing
    // kernel counted as 0, the two would be equal and the file would not be newer.
    Install({{"0.0.kernel.img", Bytes("k")}}, "AUL.xyz");
    TakeDeviceInfo(Session(), "Machine=xyz");
    EXPECT_TRUE(Session().FilesToSend().Items(0).IsNewerThanDevice());
}

// Names match in any case, and blanks inside names and around values are ignored. The result is
// all or nothing: a missing or unreadable number leaves 0, 0 and an empty text, even when the
// other number was fine.
TEST_F(PolicyTest, AppletPage) {
    struct Case {
        const char* page;
        std::int32_t major, minor;
        const char* text;
    } const cases[] = {
        {"JA_MAJOR = 1;\r\nJA_MINOR = 7;\r\n", 1, 7, "1.7"},
        {"<pre>\nja_major=2;\nJa_Minor=10;\n</pre>", 2, 10, "2.10"},
        {"J A_MAJ OR = 3 ;\nJA_MINOR=4", 3, 4, "3.4"},
        {"JA_MAJOR = 1;", 0, 0, ""},
        {"JA_MAJOR = x;\nJA_MINOR = 2;", 0, 0, ""},
        {"JA_MAJOR = 1; JA_MINOR = 2;", 0, 0, ""},  // one line: the major is not a number
        {"", 0, 0, ""},
    };
    for (const Case& c : cases) {
        const AppletVersion v = ParseAppletVersion(c.page);
        EXPECT_EQ(v.FAppletsVerMajor, c.major) << c.page;
        EXPECT_EQ(v.FAppletsVerMinor, c.minor) << c.page;
        EXPECT_EQ(v.FAppletsVerText, c.text) << c.page;
    }
}

// One decision: the package, the device's answers, the link and the operator's answer, and what
// the operator sees.
struct DecideCase {
    const char* name;
    const char* kindCode;
    const char* version;  // the version answer; for applets the applet page
    // Used for system images only, where it has to equal the machine in the update kind.
    const char* machine;
    ChannelKind link;
    // The operator's answer to the advice about the link: true goes on, false stops the update.
    bool ignore;
    // Puts "auto" on the command line, which lifts the comparison of versions and the question
    // about the link.
    bool automatic;
    bool allowed;
    std::vector<std::string> messages;
    int questions;
};

// The found version appears as the device wrote it, so firmware reads "13 997" with a blank, while
// the target is always written with a dot.
std::string NoChange(const std::string& found) {
    return "Обнаруженную версию " + found + kRefusal;
}

// Lets a row mix literals and strings; without arguments it means that no box is shown.
template <typename... Texts>
std::vector<std::string> Boxes(const Texts&... texts) {
    return {std::string(texts)...};
}

const char* const kIncompatible =
    "Контроллер [abc] несовместим с [xyz].\r\nИспользуйте совместимое обновление.";

TEST_F(PolicyTest, DecideUpdateFitAndVersionOrder) {
    // Checks of fit come first and do not stop at the first refusal: "system image every check"
    // gets one box for its number, one for DB_ and one for the machine. Versions are compared only
    // when the payload fits, so the XYZ device on 100.50 is told about the machine alone. A device
    // that passes can still meet the question about the link, as the COM rows show.
    const DecideCase cases[] = {
        {"firmware below 5", "AUF", "4 200", "", ckHttp, true, false, false,
         Boxes(NoChange("4 200")), 0},
        {"firmware 30 and above", "AUF", "30 1", "", ckHttp, true, false, false,
         Boxes(NoChange("30 1")), 0},
        {"firmware DB_ text", "AUF", "12 150 DB_x", "", ckHttp, true, false, false,
         Boxes(NoChange("12 150 DB_x")), 0},
        {"older firmware over HTTP", "AUF", "12 150", "", ckHttp, true, false, true, Boxes(), 0},
        {"older firmware over COM, Ignore", "AUF", "12 150", "", ckCom, true, false, true, Boxes(),
         1},
        {"older firmware over COM, Abort", "AUF", "12 150", "", ckCom, false, false, false, Boxes(),
         1},
        {"same firmware", "AUF", "13 997", "", ckHttp, true, false, false,
         Boxes(NoChange("13 997")), 0},
        {"newer firmware", "AUF", "14 0", "", ckHttp, true, false, false, Boxes(NoChange("14 0")),
         0},
        {"newer firmware, automatic", "AUF", "14 0", "", ckCom, true, true, true, Boxes(), 0},
        {"older firmware over COM, automatic", "AUF", "12 150", "", ckCom, false, true, true,
         Boxes(), 0},
        {"debug firmware not compared", "AUF", "14 0 отладка", "", ckHttp, true, false, true,
         Boxes(), 0},
        {"system image 100.32", "AUL.xyz", "100 32", "xyz", ckHttp, true, false, false,
         Boxes(NoChange("100 32")), 0},
        {"system image other machine", "AUL.xyz", "100 33", "abc", ckHttp, true, false, false,
         Boxes(kIncompatible), 0},
        {"system image 99 DB_", "AUL.xyz", "99 1 DB_", "xyz", ckHttp, true, false, false,
         Boxes(NoChange("99 1 DB_")), 0},
        {"system image every check", "AUL.xyz", "100 20 DB_", "abc", ckHttp, true, false, false,
         Boxes(NoChange("100 20 DB_"), NoChange("100 20 DB_"), kIncompatible), 0},
        {"system image machine case", "AUL.xyz", "100 50", "XYZ", ckHttp, true, false, false,
         Boxes("Контроллер [XYZ] несовместим с [xyz].\r\nИспользуйте совместимое обновление."), 0},
        {"older applets", "AUJ", "JA_MAJOR=1\nJA_MINOR=7", "", ckCom, true, false, true, Boxes(),
         1},
        {"newer applets", "AUJ", "JA_MAJOR=14\nJA_MINOR=0", "", ckHttp, true, false, false,
         Boxes(NoChange("14.0")), 0},
        {"no applet page", "AUJ", "", "", ckHttp, true, false, true, Boxes(), 0},
    };
    for (const DecideCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Applets run with the system-image files as well; for them the decision depends on the
        // applet version and not on the files.
        if (std::string_view(c.kindCode) == "AUF") {
            Install({{"package.tar", Bytes("package")}}, c.kindCode);
        } else {
            Install(kSystemImage, c.kindCode);
        }
        ReadCommandLine(c.automatic ? std::vector<std::string>{"auto"}
                                    : std::vector<std::string>{});
        SetExitCode(kExitNothingDone);
        // The fake operator lives through the whole test, unlike the session that Install
        // replaces, so the previous case has to be wiped here.
        ui_.boxes.clear();
        ui_.questions.clear();
        ui_.foundVersion.clear();
        ui_.newVersion.clear();
        ui_.resets = 0;
        ui_.ignoreAnswer = c.ignore;
        Session().FChannelKind = c.link;
        if (Session().FUpdateKind == ukApplets) {
            // A firmware version is present too, so the check of the found text below would notice
            // if it were used in place of the applet version.
            Session().FDevice.Firmware() = ParseVersionAnswer("8 50");
            Session().FDevice.Applets() = ParseAppletVersion(c.version);
        } else {
            Session().FDevice.Firmware() = ParseVersionAnswer(c.version);
        }
        if (Session().FUpdateKind == ukSystemImage) {
            // Comes after the firmware is set, because the root file system's device version is
            // copied from it. Kernel 3 is above the package's 2.15.
            TakeDeviceInfo(Session(), std::string("Machine=") + c.machine + "\r\nKernelVer=3");
        }

        DecideUpdate(Session());

        EXPECT_EQ(Session().FUpdateAllowed, c.allowed);
        EXPECT_EQ(BoxTexts(ui_), c.messages);
        EXPECT_EQ(ui_.questions.size(), static_cast<std::size_t>(c.questions));
        EXPECT_EQ(ui_.newVersion, c.allowed ? "Идет замена на 13.997" : "");
        EXPECT_EQ(ui_.resets, c.allowed ? 0 : 1);
        // Only a refusal shown in a box counts as a failure. Answering Abort to the link question
        // leaves the code as it was.
        EXPECT_EQ(ExitCode(), c.messages.empty() ? kExitNothingDone : kExitFailed);
        const std::string found = Session().FUpdateKind == ukApplets
                                      ? Session().FDevice.FAppletsVerText
                                      : Session().FDevice.FDeviceVerText;
        EXPECT_EQ(ui_.foundVersion,
                  found.empty() ? "Нет данных о текущей версии" : "Обнаружена версия " + found);
    }
}

TEST_F(PolicyTest, CheckAndSkipCurrentEndBeforeAnythingIsWritten) {
    // A firmware decision of an unattended run with --check or --skip-current: whether the
    // update goes on, the exit code, what the operator is told, and what the run's result notes.
    // A packet link tells the low bytes of the version only (13.997 comes as 13.229).
    struct Case {
        const char* name;
        std::vector<std::string> options;
        FirmwareVersion version;
        ChannelKind link;
        // Empty means that the device gave no serial number: the message then omits it and the run
        // result holds no value.
        const char* serial;
        bool allowed;
        int exitCode;
        std::vector<std::string> messages;
        // Written with a dot even where the device's text has a blank.
        const char* versionBefore;
        bool refused;
    };
    const FirmwareVersion older = ParseVersionAnswer("12 150");
    const FirmwareVersion same = ParseVersionAnswer("13 997");
    const FirmwareVersion refusedVersion = ParseVersionAnswer("4 200");
    // Built field by field because ParseVersionAnswer does not accept a dotted text. The minor is
    // the low byte of the real one: 997 = 3 * 256 + 229.
    const FirmwareVersion packetSame{"13.229", 13, 229, Version(13, 229), false, false};
    const FirmwareVersion packetOlder{"12.150", 12, 150, Version(12, 150), false, false};
    const char* const check = "--check";
    const char* const skip = "--skip-current";
    // With --check the update never goes on, and the exit code tells which of three answers was
    // found. With --skip-current only an equal version stops it; an older one goes on and an unfit
    // one is refused as usual. When both are given, --check decides. The last row has neither
    // option, and the automatic run installs the same version again.
    const Case cases[] = {
        {"check, older",
         {check},
         older,
         ckHttp,
         "0012A4F3",
         false,
         kExitWouldUpdate,
         Boxes("Проверка: версия 12 150, серийный номер 0012A4F3 — нужно обновление до 13.997"),
         "12.150",
         false},
        {"check, same",
         {check},
         same,
         ckHttp,
         "0012A4F3",
         false,
         kExitCurrent,
         Boxes("Проверка: версия 13 997, серийный номер 0012A4F3 — уже на версии 13.997, "
               "обновление не нужно"),
         "13.997",
         false},
        {"check, refused",
         {check},
         refusedVersion,
         ckHttp,
         "",
         false,
         kExitCheckRefused,
         Boxes(NoChange("4 200"),
               "Проверка: версия 4 200 — обновление отклонено: Обнаруженную "
               "версию 4 200 менять на 13.997 не следует"),
         "4.200",
         true},
        {"check over a packet link, same",
         {check},
         packetSame,
         ckCom,
         "",
         false,
         kExitCurrent,
         Boxes("Проверка: версия 13.229 — уже на версии 13.997, обновление не нужно"),
         "13.229",
         false},
        {"check over a packet link, older",
         {check},
         packetOlder,
         ckRawTcpClient,
         "7",
         false,
         kExitWouldUpdate,
         Boxes("Проверка: версия 12.150, серийный номер 7 — нужно обновление до 13.997"),
         "12.150",
         false},
        // Over HTTP the whole version counts: 13.229 is not the payload's 13.997.
        {"check over HTTP, 13.229",
         {check},
         packetSame,
         ckHttp,
         "",
         false,
         kExitWouldUpdate,
         Boxes("Проверка: версия 13.229 — нужно обновление до 13.997"),
         "13.229",
         false},
        {"check and skip, same",
         {check, skip},
         same,
         ckHttp,
         "",
         false,
         kExitCurrent,
         Boxes("Проверка: версия 13 997 — уже на версии 13.997, обновление не нужно"),
         "13.997",
         false},
        {"skip, same",
         {skip},
         same,
         ckHttp,
         "",
         false,
         kExitCurrent,
         Boxes("Версия 13.997 уже установлена: устройство оставлено без изменений"),
         "13.997",
         false},
        {"skip over a packet link, same",
         {skip},
         packetSame,
         ckPgcClient,
         "",
         false,
         kExitCurrent,
         Boxes("Версия 13.997 уже установлена: устройство оставлено без изменений"),
         "13.229",
         false},
        {"skip, older: updated",
         {skip},
         older,
         ckHttp,
         "",
         true,
         kExitNothingDone,
         Boxes(),
         "12.150",
         false},
        {"skip, refused as before",
         {skip},
         refusedVersion,
         ckHttp,
         "",
         false,
         kExitFailed,
         Boxes(NoChange("4 200")),
         "4.200",
         true},
        {"without either, same: updated again",
         {},
         same,
         ckHttp,
         "",
         true,
         kExitNothingDone,
         Boxes(),
         "13.997",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install({{"package.tar", Bytes("package")}}, "AUF");
        std::vector<std::string> arguments{"auto"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ReadCommandLine(arguments);
        // Starts the notes afresh; otherwise the version, serial number or error of the previous
        // case would show up in this result.
        StartRunRecord();
        SetExitCode(kExitNothingDone);
        ui_.boxes.clear();
        ui_.newVersion.clear();
        ui_.resets = 0;
        Session().FChannelKind = c.link;
        Session().FDevice.Firmware() = c.version;
        Session().FDevice.FSerialNumber = c.serial;

        DecideUpdate(Session());

        EXPECT_EQ(Session().FUpdateAllowed, c.allowed);
        EXPECT_EQ(ExitCode(), c.exitCode);
        EXPECT_EQ(BoxTexts(ui_), c.messages);
        // "Идет замена" only when the update goes on.
        EXPECT_EQ(ui_.newVersion, c.allowed ? "Идет замена на 13.997" : "");
        // The log keeps a message on one line, so the line breaks of a box are turned into blanks
        // before searching.
        for (const std::string& message : c.messages) EXPECT_TRUE(Logged(CrLfAsBlanks(message)));
        const RunResult result = RunResultNow(ExitCode());
        EXPECT_EQ(result.versionBefore, c.versionBefore);
        EXPECT_EQ(result.serial, *c.serial ? std::optional<std::string>(c.serial) : std::nullopt);
        EXPECT_EQ(result.refused, c.refused);
        // An error is noted for refusals only. Needing an update or already having it is an
        // ordinary outcome, even though its exit code is not 0.
        EXPECT_EQ(result.lastError.has_value(), c.refused);
    }
}

TEST_F(PolicyTest, DecideUpdateBuildMarkers) {
    // The device runs the program's own version: a comparison refuses, no comparison allows.
    struct Case {
        const char* answer;
        // Versions are compared only if neither side is a debug build and both agree on the
        // special mark. So "спец" is compared with 0/1 but not with 0/0, and a debug mark of 1
        // rules out the comparison in each row that has it.
        std::uint16_t debugMark, specialMark;  // P3 and P4 of the program's version
        bool compared;
    } const cases[] = {
        {"13 997 отладка", 0, 0, false}, {"13 997 отладка спец", 0, 1, false},
        {"13 997 спец", 0, 0, false},    {"13 997 спец", 0, 1, true},
        {"13 997 спец", 1, 1, false},    {"13 997", 0, 0, true},
        {"13 997", 0, 1, false},         {"13 997", 1, 0, false},
        {"13 997", 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " " + std::to_string(c.debugMark) + "/" +
                     std::to_string(c.specialMark));
        // No "auto" is on the command line here. It would lift the comparison and allow each of
        // these rows.
        Install({{"package.tar", Bytes("package")}}, "AUF", {13, 997, c.debugMark, c.specialMark});
        ui_.boxes.clear();
        Session().FDevice.Firmware() = ParseVersionAnswer(c.answer);
        DecideUpdate(Session());
        EXPECT_EQ(Session().FUpdateAllowed, !c.compared);
        EXPECT_EQ(ui_.boxes.size(), c.compared ? 1u : 0u);
    }
}

TEST_F(PolicyTest, DecideUpdateRecordsTheVersionsInLogReportAndSessionReport) {
    const std::filesystem::path report = work_.Path() / "report.txt";
    // The path after "auto:" names the report file that DecideUpdate appends to.
    ReadCommandLine(std::vector<std::string>{"auto:" + report.string()});
    Session().FDevice.Firmware() = ParseVersionAnswer("12 150");
    DecideUpdate(Session());
    EXPECT_TRUE(Session().FUpdateAllowed);
    const std::vector<std::uint8_t> bytes = ReadWholeFile(report);
    // The whole file is compared, so an extra line would fail the test too. The session report, by
    // contrast, continues the caption set in SetUp.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "Обнаружена версия 12 150\r\nИдет замена на 13.997\r\n");
    EXPECT_EQ(SessionReport(), "caption\r\nВерсия до обновления: 12 150.");
    EXPECT_TRUE(Logged("Обнаружена версия 12 150"));
    EXPECT_TRUE(Logged("Идет замена на 13.997"));
}

TEST_F(PolicyTest, DecideUpdateWithoutAVersionRecordsNothing) {
    Install({{"package.tar", Bytes("package")}}, "AUJ");
    // The device data is left as created. With no version to compare the update goes on, and the
    // operator alone learns that nothing was found; neither the log nor the session report
    // mentions it.
    DecideUpdate(Session());
    EXPECT_TRUE(Session().FUpdateAllowed);
    EXPECT_EQ(ui_.foundVersion, "Нет данных о текущей версии");
    EXPECT_EQ(SessionReport(), "caption");
    EXPECT_FALSE(Logged("Нет данных"));
    EXPECT_FALSE(Logged("Обнаружена версия"));
}

TEST_F(PolicyTest, SystemImageFileVersionsDecideTheOrder) {
    // The device runs 100.50 (above the payload), so only an outdated file lets the update on.
    struct Case {
        const char* kernel;
        bool allowed;
        int questions;
    } const cases[] = {
        {"KernelVer=3", false, 0},  // kernel 3.0 newer, root file system 100.50 newer
        {"KernelVer=2", true, 1},   // kernel 2.0 older than the package's 2.15: the link warning
        {"", true, 1},              // no kernel version: older than any
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        Install(kSystemImage, "AUL.xyz");
        // A link that brings up the advice, so the count shows when it is asked: only after the
        // versions have let the update through.
        Session().FChannelKind = ckRawTcpClient;
        ui_.questions.clear();
        ui_.boxes.clear();
        // Has to precede TakeDeviceInfo, which gives the root file system the device version
        // 100.50, above the payload's 100.40. The kernel is then the only file that can be
        // outdated.
        Session().FDevice.Firmware() = ParseVersionAnswer("100 50");
        TakeDeviceInfo(Session(), std::string("Machine=xyz\n") + c.kernel);
        EXPECT_EQ(AnySystemFileOutdated(Session()), c.allowed);
        DecideUpdate(Session());
        EXPECT_EQ(Session().FUpdateAllowed, c.allowed);
        EXPECT_EQ(ui_.questions.size(), static_cast<std::size_t>(c.questions));
        EXPECT_EQ(BoxTexts(ui_), c.allowed ? std::vector<std::string>{}
                                           : std::vector<std::string>{NoChange("100 50")});
    }
}

TEST_F(PolicyTest, AnySystemFileOutdatedOnlyForSystemImages) {
    // The same files as a system image under the firmware kind, so nothing but the kind can make
    // the answer false.
    Install(kSystemImage, "AUF");
    EXPECT_FALSE(AnySystemFileOutdated(Session()));  // device versions 0.0, yet not a system image
}

TEST_F(PolicyTest, NetworkLinkAdvicePerLink) {
    const std::string advice =
        "Это обновление настоятельно рекомендуется проводить по сети.\r\nСледует прервать "
        "процедуру и установить соединение по HTTP(S).";
    struct Case {
        ChannelKind link;
        bool asks;
    } const cases[] = {
        {ckCom, true},          {ckModem, true},      {ckHttp, false},     {ckRawTcpServer, false},
        {ckRawTcpClient, true}, {ckPgcServer, false}, {ckPgcClient, true},
    };
    for (const Case& c : cases) {
        for (const bool ignore : {true, false}) {
            ui_.questions.clear();
            ui_.ignoreAnswer = ignore;
            Session().FChannelKind = c.link;
            // A link without the advice passes whatever the operator would answer; on the others
            // the answer is the result.
            EXPECT_EQ(AdviseNetworkLink(Session()), !c.asks || ignore) << int(c.link);
            EXPECT_EQ(ui_.questions,
                      c.asks ? std::vector<std::string>{advice} : std::vector<std::string>{})
                << int(c.link);
        }
    }
}

TEST_F(PolicyTest, SystemImageFilesToSend) {
    Install(kSystemImage, "AUL.xyz");
    TFilesToSendList& files = Session().FilesToSend();
    // Gives each file its own relation to the package: the kernel 3.0 is above 2.15, the root file
    // system 100.39 is just below 100.40, and the commit marker has no version in its name and
    // counts as 0.0.
    files.SetDeviceVersion("kernel.img", 3, 0);
    files.SetDeviceVersion("rootfs.img", 100, 39);
    files.SetDeviceVersion("commit_update", 100, 39);
    // Returns a reference into the list, so setting FDone through it changes the entry that
    // PendingBytes reads.
    const auto item = [&](std::string_view name) -> TResFileItem& {
        for (int i = 0; i < files.Count(); ++i) {
            if (files.Items(i).FVer.Name == name) return files.Items(i);
        }
        throw std::runtime_error("no entry " + std::string(name));
    };
    // The sizes come from the entries themselves, so the sums below hold whatever the payload's
    // contents are.
    const std::int64_t rootfs = item("rootfs.img").GetSize(false);
    const std::int64_t all =
        rootfs + item("kernel.img").GetSize(false) + item("commit_update").GetSize(false);

    EXPECT_FALSE(FileNeedsUpdate(ukSystemImage, item("kernel.img")));
    EXPECT_TRUE(Logged("kernel.img: 2.15 оставляем без изменений."));
    EXPECT_TRUE(FileNeedsUpdate(ukSystemImage, item("rootfs.img")));
    EXPECT_TRUE(Logged("rootfs.img: 100.39 обновляем до 100.40"));
    EXPECT_FALSE(FileNeedsUpdate(ukSystemImage, item("commit_update")));  // 0.0 in the package
    // Counts the files that need an update and are not done yet; marking the only such file as
    // done brings the sum to 0.
    EXPECT_EQ(PendingBytes(files, ukSystemImage), rootfs);
    item("rootfs.img").FDone = true;
    EXPECT_EQ(PendingBytes(files, ukSystemImage), 0);

    // Any other kind sends every file and logs nothing; automatic mode sends every file.
    item("rootfs.img").FDone = false;
    // Remembers the length of the log, because earlier lines would make a search by text useless
    // for proving that nothing was added.
    const std::size_t lines = LogLines().size();
    EXPECT_TRUE(FileNeedsUpdate(ukFirmware, item("kernel.img")));
    EXPECT_EQ(PendingBytes(files, ukApplets), all);
    EXPECT_EQ(LogLines().size(), lines);
    ReadCommandLine(std::vector<std::string>{"auto"});
    // Automatic mode ignores the order of versions, so even the newer kernel 3.0 is counted for
    // replacement by 2.15. The log line checked next comes from this very call.
    EXPECT_EQ(PendingBytes(files, ukSystemImage), all);
    EXPECT_TRUE(Logged("kernel.img: 3.0 обновляем до 2.15"));
}

}  // namespace
}  // namespace kviron
