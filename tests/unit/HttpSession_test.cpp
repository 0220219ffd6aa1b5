// The HTTP update session run in-process and interactively (no automatic mode) against kviron-sim
// as a child process on loopback: the login dialog of a firmware package, the version decision,
// a device that refuses connections and a cancel during the upload. The payload is the build's
// signed demo package with the release's version data (13.997).
#include "http/HttpSession.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include "http/Credentials.h"
#include "platform/ProgramVersion.h"
#include "platform/Stream.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"
#include "tests/sim/SimProcess.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/SessionRun.h"
#include "tests/support/SimTranscript.h"
#include "tests/support/StoredPayload.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::testing::SimProcess;
using testing::FakeOperator;
using testing::WebRequest;
using testing::WebRequests;

constexpr std::string_view kSuccess = "Операция успешно завершена";
constexpr std::string_view kBlankPassword =
    "Использование пустых паролей запрещено, так как это несет риски потери доступа к "
    "устройству\r\nПожалуйста, задайте пароль для учетной записи администратора перед тем, как "
    "приступить к обновлению ПО.";

// The table's first set, which the version request carries, and the administrator's own pair.
constexpr const char* kServiceLogin = "service";
constexpr const char* kServicePassword = "служба";
constexpr const char* kAdminLogin = "admin";
constexpr const char* kAdminPassword = "секрет";

// The "req=" values of the requests, joined by blanks.
std::string RequestNames(const std::vector<WebRequest>& requests) {
    std::string names;
    for (const WebRequest& request : requests) names += (names.empty() ? "" : " ") + request.Name();
    return names;
}

// Texts of the log lines with the tag ("i", "=>", "<="), with their time stamps.
struct LoggedLine {
    std::string stamp, text;
};
std::vector<LoggedLine> Logged(std::string_view tag) {
    std::vector<LoggedLine> lines;
    for (const std::string& line : LogLines()) {
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        if (std::string_view(line).substr(first + 1, second - first - 1) == tag) {
            lines.push_back({line.substr(0, first), line.substr(second + 1)});
        }
    }
    return lines;
}

bool LogMentions(std::string_view text) {
    for (const std::string& line : LogLines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Microseconds since midnight of a log stamp "HH:MM:SS.uuuuuu".
long long StampMicroseconds(const std::string& stamp) {
    return ((std::stoll(stamp.substr(0, 2)) * 60 + std::stoll(stamp.substr(3, 2))) * 60 +
            std::stoll(stamp.substr(6, 2))) *
               1000000 +
           std::stoll(stamp.substr(9, 6));
}

// One interactive HTTP session against 127.0.0.1:`port`.
class SessionRun : public testing::SessionRun {
  public:
    explicit SessionRun(int port) : testing::SessionRun(ckHttp) {
        Session().FScheme = "HTTP";
        Session().SetDeviceAddress("127.0.0.1:" + std::to_string(port));
        Session().SetProxyAddress("");
    }
};

class HttpSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("kviron-http-session-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "config");
        fs::create_directories(folder_ / "runtime");
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
        HiResClock::Start();
        LogStart("");
        ReadCommandLine(std::vector<std::string>{});

        package_ = ReadWholeFile(KVIRON_DEMO_PACKAGE);
        packageMd5_ = testing::Md5Text(package_);
        testing::InstallPayload({{"package.tar|" + packageMd5_, package_}}, "AUF",
                                testing::ReleaseVersion({13, 997, 0, 0}));
        ASSERT_EQ(ProgramVersionNumber(), MakeVersion(13, 997));

        store_ = std::make_unique<SettingsStore>(folder_ / "settings.json");
        WriteCredentialSet(*store_, 0,
                           {.MinVersion = kDeliveredCredentialRanges[0].MinVersion,
                            .MaxVersion = kDeliveredCredentialRanges[0].MaxVersion,
                            .Login = kServiceLogin,
                            .Password = kServicePassword});
        options_.store = store_.get();
        SetLinkSessions({.http = [this](UpdateThread& s) { RunHttpSession(s, options_); }});
    }
    void TearDown() override {
        SetLinkSessions({});
        ReleaseFilesToSend();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // The simulated device on a free port, accepting the service pair and the administrator's.
    static std::unique_ptr<SimProcess> StartDevice(std::vector<std::string> args) {
        args.insert(args.end(), {"--http", "0", "--credential",
                                 std::string(kServiceLogin) + ":" + kServicePassword,
                                 "--credential", std::string(kAdminLogin) + ":" + kAdminPassword});
        auto device = std::make_unique<SimProcess>(std::move(args));
        EXPECT_TRUE(device->Ready());
        return device;
    }

    fs::path folder_;
    std::vector<std::uint8_t> package_;
    std::string packageMd5_;
    std::unique_ptr<SettingsStore> store_;
    HttpSessionOptions options_;
};

TEST_F(HttpSessionTest, LoginDialogAndVersionDecideWhetherTheUpdateGoesOn) {
    struct Case {
        const char* name;
        std::vector<std::string> device;
        const char* typed;  // "login:password" confirmed in the login dialog; nullptr: Cancel
        int dialogs;
        const char* found;  // the found-version line; empty when the session stopped before
        std::vector<std::string> boxes;
        const char* requests;  // the "req=" values the device received, in order
        const char* user;      // the login of the requests after the credentials step
        int exitCode;
    };
    const std::string admin = std::string(kAdminLogin) + ":" + kAdminPassword;
    const std::string success(kSuccess);
    const Case cases[] = {
        {"12.142, OK with a pair",
         {"--version", "12.142"},
         admin.c_str(),
         1,
         "Обнаружена версия 12 142",
         {success},
         "version dev_info ident putfile",
         kAdminLogin,
         kExitUpdated},
        {"12.142, empty login, blanks around the password",
         {"--version", "12.142", "--credential", ": секрет "},
         ": секрет ",
         1,
         "Обнаружена версия 12 142",
         {success},
         "version dev_info ident putfile",
         "",
         kExitUpdated},
        {"12.142, blank password",
         {"--version", "12.142"},
         "admin:  \t ",
         1,
         "",
         {std::string(kBlankPassword)},
         "version",
         "",
         kExitNothingDone},
        {"12.142, Cancel",
         {"--version", "12.142"},
         nullptr,
         1,
         "",
         {},
         "version",
         "",
         kExitNothingDone},
        {"12.141, no dialog",
         {"--version", "12.141"},
         nullptr,
         0,
         "Обнаружена версия 12 141",
         {success},
         "version dev_info ident putfile",
         kServiceLogin,
         kExitUpdated},
        {"newer than the payload",
         {"--version", "14.0"},
         admin.c_str(),
         1,
         "Обнаружена версия 14 0",
         {"Обнаруженную версию 14 0\r\nменять на 13.997 не следует"},
         "version dev_info ident",
         kAdminLogin,
         kExitFailed},
        {"the payload's version",
         {"--version", "13.997"},
         admin.c_str(),
         1,
         "Обнаружена версия 13 997",
         {"Обнаруженную версию 13 997\r\nменять на 13.997 не следует"},
         "version dev_info ident",
         kAdminLogin,
         kExitFailed},
        {"newer, debug build",
         {"--version", "14.0", "--debug"},
         admin.c_str(),
         1,
         "Обнаружена версия 14 0 отладка",
         {success},
         "version dev_info ident putfile",
         kAdminLogin,
         kExitUpdated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStart("");
        SetExitCode(kExitNothingDone);
        const auto device = StartDevice(c.device);
        SessionRun run(device->Port("HTTP"));
        if (c.typed) {
            const std::string_view typed = c.typed;
            run.ui.authAnswer = true;
            run.ui.authLogin = typed.substr(0, typed.find(':'));
            run.ui.authPassword = typed.substr(typed.find(':') + 1);
        }
        run.Start();
        ASSERT_TRUE(run.Finish());
        EXPECT_EQ(run.Session().FAutoWaitMs, 0);
        EXPECT_EQ(run.fatal, "");
        EXPECT_EQ(run.ui.authDialogs, c.dialogs);
        std::vector<std::string> boxes;
        for (const FakeOperator::Box& box : run.ui.boxes) boxes.push_back(box.text);
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(run.ui.foundVersion, c.found);
        const bool updated = c.exitCode == kExitUpdated;
        EXPECT_EQ(run.ui.newVersion, updated ? "Идет замена на 13.997" : "");
        EXPECT_EQ(run.ui.filled, updated ? 1 : 0);
        EXPECT_EQ(run.ui.resets, 1);  // back to the start view in every case
        EXPECT_EQ(ExitCode(), c.exitCode);

        const std::vector<WebRequest> requests = WebRequests(device->Transcript());
        EXPECT_EQ(RequestNames(requests), c.requests);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().user, kServiceLogin);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].user, c.user) << requests[i].query;
            EXPECT_EQ(requests[i].status, 200) << requests[i].query;
        }
        if (updated) {
            EXPECT_EQ(requests.back().method, "PUT");
            EXPECT_EQ(requests.back().query, "req=putfile&name=package.tar&md5=" + packageMd5_);
            std::string bodyMd5 = requests.back().bodyMd5;
            for (char& c : bodyMd5) c = static_cast<char>(std::toupper(c));
            EXPECT_EQ(bodyMd5, packageMd5_);
        }
        // Neither logins nor passwords reach the log.
        for (const char* secret : {kAdminLogin, kAdminPassword, kServiceLogin, kServicePassword}) {
            EXPECT_FALSE(LogMentions(secret)) << secret;
        }
    }
}

TEST_F(HttpSessionTest, APairTheDeviceRefusesEndsTheSessionAtTheFourthChallenge) {
    const auto device = StartDevice({"--version", "12.142"});
    SessionRun run(device->Port("HTTP"));
    run.ui.authAnswer = true;
    run.ui.authLogin = kAdminLogin;
    run.ui.authPassword = "неверный";
    run.Start();
    ASSERT_TRUE(run.Finish());
    EXPECT_EQ(run.fatal, "HTTP/1.1 401 Unauthorized");
    EXPECT_TRUE(run.ui.boxes.empty());
    std::vector<std::string> seen;
    for (const WebRequest& r : WebRequests(device->Transcript())) {
        seen.push_back(r.query + " " + r.user + " " + std::to_string(r.status));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"req=version service 200", "req=dev_info admin 401",
                                              "req=dev_info admin 401", "req=dev_info admin 401",
                                              "req=dev_info admin 401"}));
    EXPECT_FALSE(LogMentions("неверный"));
}

TEST_F(HttpSessionTest, ARefusedConnectionIsTriedSixTimesThenEndsTheSession) {
    SessionRun run(testing::RefusedPort());
    run.Start();
    ASSERT_TRUE(run.Finish());
    EXPECT_EQ(run.fatal, "Connection refused.");
    EXPECT_EQ(run.ui.authDialogs, 0);
    EXPECT_TRUE(run.ui.boxes.empty());

    // Every attempt logs its address; each failure but the last is logged as an answer. Beyond
    // six only while all failures fell within one step of the millisecond clock.
    const std::vector<LoggedLine> attempts = Logged("=>");
    const std::vector<LoggedLine> failures = Logged("<=");
    ASSERT_GE(attempts.size(), 6u);
    ASSERT_EQ(failures.size(), attempts.size() - 1);
    for (const LoggedLine& failure : failures) EXPECT_EQ(failure.text, "Connection refused.");
    if (attempts.size() > 6) {
        EXPECT_LT(
            StampMicroseconds(failures.back().stamp) - StampMicroseconds(attempts.front().stamp),
            2000);
    }
}

TEST_F(HttpSessionTest, CancelDuringTheUploadEndsTheSessionWithoutItsAnswer) {
    // The device holds every answer for 0.6 s: the cancel comes while it holds the upload's.
    const auto device = StartDevice({"--version", "12.150", "--answer-delay-ms", "600"});
    SetExitCode(kExitNothingDone);
    SessionRun run(device->Port("HTTP"));
    run.ui.authAnswer = true;
    run.ui.authLogin = kAdminLogin;
    run.ui.authPassword = kAdminPassword;
    run.Start();
    // The upload's progress is the first the bar shows.
    ASSERT_TRUE(run.ui.PumpUntil([&] { return !run.ui.progress.empty() || run.ended; }, 30s));
    ASSERT_FALSE(run.ended) << run.fatal;
    run.Session().Cancel();
    ASSERT_TRUE(run.Finish(10s));
    const std::vector<WebRequest> answered = WebRequests(device->Transcript());

    EXPECT_EQ(run.fatal, "");
    EXPECT_TRUE(run.ui.boxes.empty());
    EXPECT_EQ(run.ui.filled, 0);
    EXPECT_EQ(ExitCode(), kExitNothingDone);
    EXPECT_FALSE(LogMentions(kSuccess));
    // The session did not wait for the device's answer to the upload.
    EXPECT_EQ(RequestNames(answered), "version dev_info ident");
}

TEST_F(HttpSessionTest, TheBarCountsTheBytesTheSessionMoves) {
    // Firmware below 12.141 goes as the unpacked files, each uploaded and, unless "skipcheck",
    // read back; no scratch cycles on such a device. The progress steps reach the total before
    // the bar is filled at the end.
    struct Case {
        const char* name;
        bool skipCheck;
        int reads;  // times each file is counted: upload, and the read-back
    };
    for (const Case& c : {Case{"read back", false, 2}, Case{"skipcheck", true, 1}}) {
        SCOPED_TRACE(c.name);
        const auto device = StartDevice({"--version", "12.140"});
        options_.skipCheck = c.skipCheck;
        SessionRun run(device->Port("HTTP"));
        run.Start();
        ASSERT_TRUE(run.Finish()) << run.fatal;
        ASSERT_EQ(run.fatal, "");
        ASSERT_EQ(ExitCode(), kExitUpdated);
        ASSERT_FALSE(run.ui.progress.empty());
        const auto [maximum, position] = run.ui.progress.back();
        EXPECT_EQ(position, maximum);
        EXPECT_LT(maximum, 1'000'000) << "the total counts transfers that never happen";
        // Every earlier step showed less than the total: the bar moved in steps.
        EXPECT_GE(run.ui.progress.size(), 2u * static_cast<std::size_t>(c.reads));
        EXPECT_LT(run.ui.progress.front().second, maximum);
        ReleaseFilesToSend();
    }
}

// Each request takes an answer only as long as it may legitimately be: a device that answers it
// without end fails the session at once, with the limit that applied in the client's text.
TEST_F(HttpSessionTest, EachRequestTakesAnAnswerUpToItsOwnLimit) {
    const std::vector<std::uint8_t> applets(3000, 0x41);
    const std::vector<std::uint8_t> image(70000, 0x33);
    struct Case {
        const char* name;
        std::string kind;  // the payload's kind; empty: the firmware package of the fixture
        std::vector<std::string> device;
        std::int64_t limit;  // 0: the file read back's longest copy and the margin
    };
    const Case cases[] = {
        {"version", "", {"--version", "12.141", "--fault", "version:endless"}, 65536},
        {"device information", "", {"--version", "12.141", "--fault", "dev_info:endless"}, 65536},
        {"identification", "", {"--version", "12.141", "--fault", "ident:endless"}, 65536},
        {"the upload's answer",
         "",
         {"--version", "12.141", "--fault", "putfile-last:endless"},
         65536},
        {"the restart", "", {"--version", "12.140", "--fault", "reboot:endless"}, 65536},
        {"file information",
         "AUL.kviron7",
         {"--version", "100.80", "--fault", "file_info:endless"},
         65536},
        {"the applet page",
         "AUJ",
         {"--version", "12.141", "--applet", "1.5", "--fault", "channels:endless"},
         2 * 1024 * 1024},
        {"a file read back", "", {"--version", "12.140", "--fault", "getfile:endless"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseFilesToSend();
        if (c.kind == "AUJ") {
            testing::InstallPayload({{"applets.jar|" + testing::Md5Text(applets), applets}}, "AUJ",
                                    testing::ReleaseVersion({13, 997, 0, 0}));
        } else if (!c.kind.empty()) {
            testing::InstallPayload({{"100.90.rootfs.img|" + testing::Md5Text(image), image}},
                                    c.kind, testing::ReleaseVersion({100, 90, 0, 0}));
        } else {
            testing::InstallPayload({{"package.tar|" + packageMd5_, package_}}, "AUF",
                                    testing::ReleaseVersion({13, 997, 0, 0}));
        }
        SetExitCode(kExitNothingDone);
        const auto device = StartDevice(c.device);
        SessionRun run(device->Port("HTTP"));
        run.ui.authAnswer = true;
        run.ui.authLogin = kAdminLogin;
        run.ui.authPassword = kAdminPassword;
        run.Start();
        ASSERT_TRUE(run.Finish());
        std::int64_t limit = c.limit;
        if (limit == 0) {
            // The first file read back: the test file, held packed, may come back in either form.
            const TResFileItem& test = run.Session().FilesToSend().Items(0);
            limit = std::max(test.GetSize(false), test.GetSize(true)) + 65536;
        }
        EXPECT_EQ(run.fatal, "Ответ длиннее " + std::to_string(limit) + " байт; запрос прерван");
        EXPECT_NE(ExitCode(), kExitUpdated);
    }
}

TEST_F(HttpSessionTest, ACopyReadBackLongerThanTheFileIsSentAgain) {
    // The first copy read back carries 64 KB after the file: it cannot equal the file, so the
    // next pass uploads the files again and reads back that one.
    const auto device = StartDevice({"--version", "12.140", "--fault", "getfile:overlong"});
    SessionRun run(device->Port("HTTP"));
    run.Start();
    ASSERT_TRUE(run.Finish()) << run.fatal;
    EXPECT_EQ(run.fatal, "");
    EXPECT_EQ(ExitCode(), kExitUpdated);
    std::vector<std::string> transfers;
    for (const WebRequest& r : WebRequests(device->Transcript())) {
        if (r.Name() == "putfile" || r.Name() == "getfile") transfers.push_back(r.query);
    }
    EXPECT_EQ(transfers, (std::vector<std::string>{
                             "req=putfile&name=/flash/boot/tmp.tmp",
                             "req=putfile&name=/flash/boot/test.gz",
                             "req=putfile&name=/flash/boot/libkvdevinfo.so",
                             "req=getfile&name=/flash/boot/test.gz",
                             "req=getfile&name=/flash/boot/libkvdevinfo.so",
                             "req=putfile&name=/flash/boot/test.gz",
                             "req=putfile&name=/flash/boot/libkvdevinfo.so",
                             "req=getfile&name=/flash/boot/test.gz",
                         }));
}

}  // namespace
}  // namespace kviron
