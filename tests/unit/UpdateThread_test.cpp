/*
 * Runs update sessions against a FakeOperator, from parsing codes and addresses to the end of a
 * session. The parsing and progress tests call a session directly and never start it. The others
 * usually replace the link functions, call Start and pump the operator on the test thread until
 * the end handler has counted, and only then read results. Link functions, exit code and file list
 * are shared beyond one session, so the fixture resets them around each test.
 */
#include "session/UpdateThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Error.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/StoredPayload.h"

namespace kviron {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeOperator;
using testing::InstallPayload;

// A session whose end handler records that it ran.
struct Ended {
    // Raised after fatal is written, so a test that sees 1 here can read fatal without a lock.
    std::atomic<int> count{0};
    // Stays empty when the session succeeded, was cancelled, or showed its own message box.
    std::string fatal;
};

// The session is returned unstarted, so a test can still change its fields. The end handler keeps
// a reference to ended, which must live until the handler has run.
std::shared_ptr<UpdateThread> NewSession(FakeOperator& ui, Ended& ended, ChannelKind kind) {
    auto session = UpdateThread::Create(ui);
    session->FChannelKind = kind;
    session->FReportCaption = "caption";
    session->OnTerminate = [&ended](UpdateThread& s) {
        ended.fatal = s.FatalMessage();
        ++ended.count;
    };
    return session;
}

class UpdateThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InstallPayload({{"package.tar", Bytes("package")}}, "AUF");
        SetExitCode(kExitNothingDone);
    }
    // Link functions capture locals of the test body, which are gone by now, so they are dropped
    // before another session could call them. Releasing the list makes the next test build from
    // its own payload.
    void TearDown() override {
        SetLinkSessions({});
        ReleaseFilesToSend();
    }
    FakeOperator ui;
};

// The code before the first dot must match exactly, including case. The part up to the next dot is
// kept as the machine for ukSystemImage alone: AUL.xyz.2 gives xyz, AUF.xyz gives nothing.
TEST(ParseUpdateKind, KnownCodesOnly) {
    struct Case {
        const char* code;
        UpdateKind kind;
        const char* machine;
    } const cases[] = {
        {"AUF", ukFirmware, ""},
        {"AUJ", ukApplets, ""},
        {"AUL.xyz", ukSystemImage, "xyz"},
        {"AUL.xyz.2", ukSystemImage, "xyz"},
        {"AUL", ukSystemImage, ""},
        {"AUF.xyz", ukFirmware, ""},
        {"auf", ukUnknown, ""},
        {"", ukUnknown, ""},
        {"AUFX", ukUnknown, ""},
    };
    FakeOperator ui;
    for (const Case& c : cases) {
        auto session = UpdateThread::Create(ui);
        session->ParseUpdateKind(c.code);
        EXPECT_EQ(session->FUpdateKind, c.kind) << c.code;
        EXPECT_EQ(session->FPackageMachine, c.machine) << c.code;
    }
}

// Both setters cut off scheme, user part and path, and fall back to port 80 when it is missing or
// not numeric. User and password are compared for the proxy only.
TEST(UpdateThreadConfiguration, AddressesTakeHostAndPort) {
    struct Case {
        const char* text;
        const char* host;
        std::int32_t port;
        const char* user;
        const char* password;
    } const cases[] = {
        {"192.168.0.7", "192.168.0.7", 80, "", ""},
        {"device:8080", "device", 8080, "", ""},
        {"device:http", "device", 80, "", ""},  // not a number: 80, no message
        {"https://device:443/x", "device", 443, "", ""},
        {"", "", 80, "", ""},
        {"user:secret@proxy:3128", "proxy", 3128, "user", "secret"},
    };
    FakeOperator ui;
    for (const Case& c : cases) {
        auto session = UpdateThread::Create(ui);
        session->SetDeviceAddress(c.text);
        EXPECT_EQ(session->FHost, c.host) << c.text;
        EXPECT_EQ(session->FHttpPort, c.port) << c.text;
        session->SetProxyAddress(c.text);
        EXPECT_EQ(session->FProxyHost, c.host) << c.text;
        EXPECT_EQ(session->FProxyPort, c.port) << c.text;
        EXPECT_EQ(session->FProxyUser, c.user) << c.text;
        EXPECT_EQ(session->FProxyPassword, c.password) << c.text;
    }
}

// The bar shows FBytesDoneBase plus the bytes of the current file: 3000 + 2000 = 5000 fills it,
// while 5001 exceeds FTotalBytes and is not shown.
TEST(UpdateThreadProgress, BarFollowsBytesWithinTheTotal) {
    FakeOperator ui;
    auto session = UpdateThread::Create(ui);
    session->FTotalBytes = 5000;
    session->FBytesDoneBase = 3000;
    session->OnHttpWork(1000);  // 1000 bytes: counted, bar untouched
    EXPECT_EQ(session->FFileBytesDone, 1000);
    EXPECT_TRUE(ui.progress.empty());
    // The argument is the running count for the file, not an increment, so the bar gets 3000 +
    // 1001 = 4001.
    session->OnHttpWork(1001);
    session->OnHttpWork(2000);  // exactly the total: bar full
    session->OnHttpWork(2001);  // one byte more: bar stays
    EXPECT_EQ(ui.progress,
              (std::vector<std::pair<long long, long long>>{{5000, 4001}, {5000, 5000}}));
    session->Cancel();
    session->OnHttpWork(1500);
    EXPECT_EQ(ui.progress.size(), 2u);
}

// Steps of 2048 up to 1048576 make 512 calls. Fewer than 20 may reach the bar, yet thinning them
// out must not swallow the last one.
TEST(UpdateThreadProgress, ManyTransferStepsAtOnceReachTheBarFewTimesAndToItsEnd) {
    FakeOperator ui;
    auto session = UpdateThread::Create(ui);
    session->FTotalBytes = 1 << 20;
    // A fast link reports every piece sent: each bar step would wait for the main thread.
    for (std::int64_t sent = 2048; sent <= session->FTotalBytes; sent += 2048) {
        session->OnHttpWork(sent);
    }
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_LT(ui.progress.size(), 20u);
    EXPECT_EQ(ui.progress.back(), (std::pair<long long, long long>{1 << 20, 1 << 20}));
}

// The session reports the unknown code itself with one box and one end request. Its fatal message
// stays empty, so the end handler has nothing to report a second time.
TEST_F(UpdateThreadTest, UnknownUpdateKindEndsTheProgramWithCodeOne) {
    InstallPayload({{"package.tar", Bytes("package")}}, "auf");
    Ended ended;
    auto session = NewSession(ui, ended, ckHttp);
    session->Start();
    ASSERT_TRUE(ui.PumpUntil([&] { return ended.count == 1; }));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "НЛО - Неопознанное летающее обновление");
    EXPECT_EQ(ui.sounds, std::vector<SoundKind>{SoundKind::Information});
    EXPECT_EQ(ExitCode(), kExitFailed);
    EXPECT_EQ(ui.endRequests, 1);
    EXPECT_EQ(ended.fatal, "");
}

// No link functions are installed here, so the error of the default ones must arrive as the fatal
// message, whatever the channel kind.
TEST_F(UpdateThreadTest, LinkSessionsEndWithTheirErrorsUntilInstalled) {
    for (ChannelKind kind : {ckHttp, ckCom, ckRawTcpServer}) {
        Ended ended;
        auto session = NewSession(ui, ended, kind);
        session->Start();
        ASSERT_TRUE(ui.PumpUntil([&] { return ended.count == 1; }));
        EXPECT_NE(ended.fatal.find("недоступн"), std::string::npos) << ended.fatal;
        // Holds on later passes too: a starting session replaces the previous report instead of
        // adding to it.
        EXPECT_EQ(SessionReport(), "caption");
    }
}

TEST_F(UpdateThreadTest, SucceededSessionSetsExitCodeZeroAndReports) {
    // Runs on the session thread in place of the HTTP link. The file list is already built by
    // then, so CurrentFile works at once.
    SetLinkSessions({.http = [](UpdateThread& s) {
        EXPECT_EQ(s.FAutoWaitMs, 0);
        s.FDevice.FDeviceVersion = MakeVersion(12, 150);
        EXPECT_EQ(s.CurrentFile().FVer.Name, "package.tar");
        AppendSessionReport("Серийный номер устройства: ", "123");
        s.SessionSucceeded();
    }});
    Ended ended;
    auto session = NewSession(ui, ended, ckHttp);
    session->Start();
    ASSERT_TRUE(ui.PumpUntil([&] { return ended.count == 1; }));
    EXPECT_EQ(ended.fatal, "");
    EXPECT_EQ(ExitCode(), kExitUpdated);
    EXPECT_EQ(ui.filled, 1);
    EXPECT_EQ(ui.resets, 1);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "Операция успешно завершена");
    EXPECT_EQ(SessionReport(),
              "caption\r\nСерийный номер устройства: 123.\r\nВерсия после обновления: .");
}

TEST_F(UpdateThreadTest, CancelEndsTheWaitForTheDeviceAndDropsErrors) {
    std::atomic<bool> packetRan{false};
    SetLinkSessions({.packet = [&](UpdateThread&) { packetRan = true; },
                     .listen =
                         [](UpdateThread& s) {
                             // At most 1000 waits of 5 ms, about five seconds, so an unnoticed
                             // cancel fails the test instead of hanging it.
                             for (int i = 0; i < 1000 && !s.Terminated(); ++i)
                                 std::this_thread::sleep_for(5ms);
                             throw Error(ErrorKind::Io, "connection closed");
                         }});
    Ended ended;
    auto session = NewSession(ui, ended, ckPgcServer);
    session->Start();
    std::this_thread::sleep_for(20ms);
    session->Cancel();
    ASSERT_TRUE(ui.PumpUntil([&] { return ended.count == 1; }));
    EXPECT_EQ(ended.fatal, "");
    EXPECT_FALSE(packetRan);
}

TEST_F(UpdateThreadTest, CancelInterruptsTheHttpClient) {
    // The flag is atomic because Interrupt may come from a different thread than the one polling
    // it in the link function.
    struct Client : InterruptibleLink {
        void Interrupt() noexcept override { interrupted = true; }
        std::atomic<bool> interrupted{false};
    };
    auto client = std::make_shared<Client>();
    SetLinkSessions({.http = [&](UpdateThread& s) {
        s.SetHttpClient(client);
        for (int i = 0; i < 1000 && !client->interrupted; ++i) std::this_thread::sleep_for(5ms);
        s.SetHttpClient(nullptr);
        throw Error(ErrorKind::Io, "interrupted");
    }});
    Ended ended;
    auto session = NewSession(ui, ended, ckHttp);
    session->Start();
    std::this_thread::sleep_for(20ms);
    session->Cancel();
    ASSERT_TRUE(ui.PumpUntil([&] { return ended.count == 1; }));
    EXPECT_TRUE(client->interrupted);
    EXPECT_EQ(ended.fatal, "");
}

TEST_F(UpdateThreadTest, NewSessionWaitsForTheCancelledOneToEnd) {
    std::atomic<bool> firstEnded{false};
    std::atomic<bool> secondSawFirstEnded{false};
    std::atomic<int> started{0};
    SetLinkSessions({.http = [&](UpdateThread& s) {
        if (started++ == 0) {
            while (!s.Terminated()) std::this_thread::sleep_for(2ms);
            std::this_thread::sleep_for(50ms);  // still ending after the cancel
            // Written after the cancel. If the second session began its report before the first
            // had ended, this line would land in it, which the final comparison rules out.
            AppendSessionReport("first: ", "late line");
            firstEnded = true;
            return;
        }
        secondSawFirstEnded = firstEnded.load();
        AppendSessionReport("second: ", "line");
    }});
    Ended ended1, ended2;
    auto first = NewSession(ui, ended1, ckHttp);
    first->Start();
    std::this_thread::sleep_for(20ms);
    first->Cancel();
    auto second = NewSession(ui, ended2, ckHttp);
    second->FReportCaption = "second caption";
    second->Start();
    ASSERT_TRUE(ui.PumpUntil([&] { return ended1.count == 1 && ended2.count == 1; }));
    EXPECT_TRUE(secondSawFirstEnded);
    EXPECT_EQ(SessionReport(), "second caption\r\nsecond: line.");
}

// The step throws on the main thread, but RunOnMainThread passes the error back to the calling
// session thread, where it becomes the fatal message.
TEST_F(UpdateThreadTest, StepErrorsContinueInTheSessionThread) {
    SetLinkSessions({.http = [](UpdateThread& s) {
        s.Ui().RunOnMainThread([] { throw Error(ErrorKind::Io, "step failed"); });
    }});
    Ended ended;
    auto session = NewSession(ui, ended, ckHttp);
    session->Start();
    ASSERT_TRUE(ui.PumpUntil([&] { return ended.count == 1; }));
    EXPECT_EQ(ended.fatal, "step failed");
}

}  // namespace
}  // namespace kviron
