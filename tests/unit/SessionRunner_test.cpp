/*
 * Runs a SessionRunner through complete sessions, with short functions standing in for the real
 * link work, and checks the front end calls, message boxes, exit code and report that result. The
 * session bodies run on threads of their own while the test thread pumps the fake operator
 * interface, so a test starts a run and then waits with PumpUntil for the outcome. The recording
 * front end and the operator interface share the fixture's runner pointer by reference and so
 * reach whichever runner is current. The command line, the link sessions and the exit code live
 * outside the fixture, so they have to be set before a run starts and put back after the test.
 */
#include "session/SessionRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/Error.h"
#include "platform/TempFolder.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/StoredPayload.h"

namespace kviron {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeOperator;
using testing::InstallPayload;

// A front end that writes down what the runner told it, one word a call.
class RecordingFront : public SessionFront {
  public:
    // Keeps a reference to the fixture's pointer, not a copy of it: the pointer is still null when
    // the front end is built and is set only when a test starts a run.
    explicit RecordingFront(SessionRunner*& runner) : runner_(runner) {}
    void AttemptStarting(int attempt) override { Add("start " + std::to_string(attempt)); }
    void AttemptRetried(std::string_view message, int retry) override {
        Add("retry " + std::to_string(retry) + " " + std::string(message));
    }
    void ReturnToStart() override {
        Add("view");
        // The pointer is null once a test has dropped its runner.
        if (runner_) runner_->Release();
    }
    void OfferMail(bool success) override { Add(success ? "mail success" : "mail error"); }
    void PrintError(std::string_view text) override { Add("print " + std::string(text)); }
    // Finish is called even when no session is running; Cancel is called only for a running one,
    // so a stop between sessions reports no cancel. A runner must exist here, since the pointer is
    // not checked.
    void StopAsSignal() override {
        Add("stop");
        if (runner_->Running()) runner_->Cancel(StopCause::Signal);
        runner_->Finish();
    }

    std::vector<std::string> calls;

  private:
    void Add(std::string call) { calls.push_back(std::move(call)); }
    SessionRunner*& runner_;
};

// The operator interface whose start view releases the runner's session, as both front ends do.
class ReleasingOperator : public FakeOperator {
  public:
    explicit ReleasingOperator(SessionRunner*& runner) : runner_(runner) {}
    void ResetView() override {
        // The view is reset first, so the fake has recorded its own part before the runner lets go
        // of the session.
        FakeOperator::ResetView();
        if (runner_) runner_->Release();
    }

  private:
    SessionRunner*& runner_;
};

// Gives each test a work folder, a recording front end and a runner that can be replaced within
// the test. The order of the members matters, as they refer to one another.
class SessionRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogStart("kviron-update", work_.Path());
        InstallPayload({{"package.tar", Bytes("package")}}, "AUF");
        // The exit code outlasts a test, and a run that ends with the program is expected to leave
        // it as it was, so each test starts from a known value.
        SetExitCode(kExitNothingDone);
    }
    // Stops whatever a test left running and pumps until the bodies have ended, and only then
    // clears the settings they were started with. A test that destroyed its runner has set the
    // pointer to null and skips the wait.
    void TearDown() override {
        if (runner_ != nullptr) {
            runner_->Cancel(StopCause::ProgramEnd);
            ui_.PumpUntil([this] { return runner_->AllEnded(); });
        }
        SetLinkSessions({});
        ReadCommandLine({});
        ReleaseFilesToSend();
    }

    // A run of `setup` on a new runner, which lives until the test ends.
    SessionRunner& Start(SessionSetup setup) {
        // The new runner is built first, then the assignment destroys the previous one. The
        // pointer is set before Start because the front end can be called from inside Start, as
        // the tests of refused entries show, and ReturnToStart would otherwise use the old
        // pointer.
        own_ = std::make_unique<SessionRunner>(ui_, front_);
        runner_ = own_.get();
        runner_->Start(std::move(setup));
        return *runner_;
    }
    // A run over HTTP with `session` as the link session.
    SessionRunner& Start(LinkSession session, std::vector<std::string> arguments = {}) {
        ReadCommandLine(arguments);
        // Only the HTTP body is replaced here, which is why the setup below must be of the HTTP
        // kind.
        SetLinkSessions({.http = std::move(session)});
        SessionSetup setup;
        setup.kind = ckHttp;
        setup.entries.text["edIP_Text"] = "127.0.0.1:9";
        setup.reportCaption = "caption";
        return Start(std::move(setup));
    }
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : ui_.boxes) texts.push_back(box.text);
        return texts;
    }
    std::string Report() const {
        const std::vector<std::uint8_t> bytes = ReadWholeFile(work_.Path() / "report.txt");
        return std::string(bytes.begin(), bytes.end());
    }
    std::string ReportArgument() const { return "auto:" + (work_.Path() / "report.txt").string(); }

    const WorkFolder work_;
    // Must be declared before the two members below, whose constructors bind a reference to it.
    SessionRunner* runner_ = nullptr;
    ReleasingOperator ui_{runner_};
    RecordingFront front_{runner_};
    // Declared last, so it is destroyed first, while the operator interface and front end it was
    // given still exist.
    std::unique_ptr<SessionRunner> own_;
};

// The first attempt is number 0 and a hundred restarts follow, so the starts run from 0 to 100 and
// the body is entered 101 times, which is the limit plus one. Only the last failure opens a box,
// while all 101 are written to the report.
TEST_F(SessionRunnerTest, AFailureIsRestartedAHundredTimesThenShownWithTheMailOffer) {
    std::atomic<int> attempts{0};
    SessionRunner& runner = Start(
        [&attempts](UpdateThread&) {
            ++attempts;
            throw Error(ErrorKind::Io, "Обрыв\r\nсвязи");
        },
        {ReportArgument()});
    // Waits for the mail offer, the last call of the run, not for the bodies to end, because a
    // body also ends after each failed attempt.
    ASSERT_TRUE(ui_.PumpUntil(
        [&] { return !front_.calls.empty() && front_.calls.back() == "mail error"; }, 60s));
    EXPECT_EQ(attempts, kRestartLimit + 1);
    EXPECT_EQ(ExitCode(), kExitFailed);
    EXPECT_EQ(front_.calls[0], "start 0");
    EXPECT_EQ(front_.calls[1], "retry 1 Обрыв\r\nсвязи");
    EXPECT_EQ(front_.calls[2], "start 1");
    // No retry stands between the last start and the return to the view: the limit is reached.
    const std::vector<std::string> end(front_.calls.end() - 3, front_.calls.end());
    EXPECT_EQ(end, (std::vector<std::string>{"start 100", "view", "mail error"}));
    ASSERT_EQ(BoxTexts(), (std::vector<std::string>{"Обрыв\r\nсвязи"}));
    // Every failure is in the report file in the same form, the last one too, whichever front
    // end runs the session: the box of the last one adds nothing to the report.
    EXPECT_TRUE(ui_.boxes[0].reported);
    std::string report;
    for (int attempt = 0; attempt <= kRestartLimit; ++attempt)
        report += "Ошибка: Обрыв\r\nсвязи\r\n";
    EXPECT_EQ(Report(), report);
    EXPECT_FALSE(runner.Running());
}

TEST_F(SessionRunnerTest, ASuccessReturnsToStartAndOffersTheReport) {
    Start([](UpdateThread& s) { s.SessionSucceeded(); });
    ASSERT_TRUE(ui_.PumpUntil([&] { return runner_->AllEnded(); }));
    EXPECT_EQ(ExitCode(), kExitUpdated);
    EXPECT_EQ(front_.calls, (std::vector<std::string>{"start 0", "view", "mail success"}));
}

// What a cancel reports depends on its cause; the cancelled session's end restarts nothing.
TEST_F(SessionRunnerTest, ACancelledSessionEndsQuietly) {
    // Ends with an error once it is stopped, as an interrupted link would. That error must lead to
    // no retry and no box of its own.
    const LinkSession waiting = [](UpdateThread& s) {
        while (!s.Terminated()) s.SleepMs(10);
        throw Error(ErrorKind::Io, "прервано");
    };
    // The operator's cancel shows a box. A signal shows one only in an unattended run, though the
    // exit code is the same, and the end of the program changes neither the boxes nor the exit
    // code.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        StopCause cause;
        int code;
        std::size_t boxes;
    } const cases[] = {
        {"operator", {}, StopCause::Operator, kExitCancelled, 1},
        {"signal, window", {}, StopCause::Signal, kExitCancelled, 0},
        {"signal, unattended", {"auto"}, StopCause::Signal, kExitCancelled, 1},
        {"program end", {}, StopCause::ProgramEnd, kExitNothingDone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_.boxes.clear();
        front_.calls.clear();
        SetExitCode(kExitNothingDone);
        SessionRunner& runner = Start(waiting, c.arguments);
        ASSERT_TRUE(runner.Running());
        runner.Cancel(c.cause);
        // The run counts as over as soon as Cancel returns, although the body may still be in its
        // 10 ms sleep; AllEnded tells when it has really left.
        EXPECT_FALSE(runner.Running());
        ASSERT_TRUE(ui_.PumpUntil([&] { return runner.AllEnded(); }));
        EXPECT_EQ(ExitCode(), c.code);
        EXPECT_EQ(ui_.boxes.size(), c.boxes);
        if (c.boxes > 0) {
            EXPECT_EQ(ui_.boxes[0].text, kCancelText);
        }
        EXPECT_EQ(front_.calls, (std::vector<std::string>{"start 0"}));
    }
}

// A session that ends after a newer one has started (the operator pressed Start again while the
// last one was still hanging up) neither reports nor takes the newer one's place.
TEST_F(SessionRunnerTest, TheEndOfAnEarlierSessionLeavesTheNewerOneAlone) {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    SessionRunner& runner = Start([&](UpdateThread& s) {
        // The count tells the two bodies apart: the first reports success and then lingers until
        // released, the second runs until it is stopped.
        if (++calls == 1) {
            s.SessionSucceeded();  // back to the start view, the body still running
            while (!release) std::this_thread::sleep_for(1ms);
            return;
        }
        while (!s.Terminated()) s.SleepMs(10);
    });
    // Running turns false while the first body is still looping, and the second Start is made in
    // that state.
    ASSERT_TRUE(ui_.PumpUntil([&] { return !runner.Running(); }));
    SessionSetup again;
    again.kind = ckHttp;
    again.entries.text["edIP_Text"] = "127.0.0.1:9";
    runner.Start(std::move(again));
    release = true;
    ASSERT_TRUE(ui_.PumpUntil([&] { return calls == 2; }));
    // Nothing visible marks the end of the first session, so the interface is simply pumped for a
    // fixed time. A wrong reaction would add a "view" or a mail offer to the calls or stop the
    // newer run.
    ui_.PumpUntil([] { return false; }, 200ms);  // the earlier session's end runs meanwhile
    EXPECT_TRUE(runner.Running());
    EXPECT_EQ(front_.calls, (std::vector<std::string>{"start 0", "start 0"}));
}

// The entry is refused inside Start, so the checks follow without any pumping. The attempt has
// already been announced by then, hence "start 0" before the return to the view.
TEST_F(SessionRunnerTest, ANumberThatIsNoneFailsTheRunBeforeAnySession) {
    ReadCommandLine({});
    SessionSetup setup;
    setup.kind = ckCom;
    setup.entries.text["cbCOM_Text"] = "/dev/ttyS0";
    setup.entries.text["cbBaud_Text"] = "fast";
    Start(std::move(setup));
    EXPECT_FALSE(runner_->Running());
    EXPECT_TRUE(runner_->AllEnded());
    EXPECT_EQ(ExitCode(), kExitFailed);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"'fast' не является целым числом"}));
    EXPECT_EQ(front_.calls, (std::vector<std::string>{"start 0", "view"}));
}

// The file exists but is no terminal. Unlike a bad number, this is refused before the attempt is
// announced, so the front end sees only the return to the view.
TEST_F(SessionRunnerTest, APortPathToNoTerminalFailsTheRunBeforeAnySession) {
    ReadCommandLine({});
    const std::string file = (work_.Path() / "not-a-port").string();
    WriteWholeFile(file, Bytes("x"));
    SessionSetup setup;
    setup.kind = ckCom;
    setup.entries.text["cbCOM_Text"] = file;
    Start(std::move(setup));
    EXPECT_FALSE(runner_->Running());
    EXPECT_TRUE(runner_->AllEnded());
    EXPECT_EQ(ExitCode(), kExitFailed);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{
                              "Канал \"" + file + "\" — не последовательный порт (не терминал)"}));
    EXPECT_EQ(front_.calls, (std::vector<std::string>{"view"}));
}

// A modem session dials with the modem options' port, MODBUS number and speed, whatever the serial
// port's panel holds, on every attempt.
TEST_F(SessionRunnerTest, AModemRunTakesItsLinkFromTheModemOptions) {
    ReadCommandLine({});
    std::vector<std::tuple<std::string, std::int32_t, std::int32_t>> seen;
    std::mutex lock;
    SetLinkSessions({.packet = [&](UpdateThread& s) {
        // The body runs on a session thread, so the list it shares with the test is guarded. The
        // first attempt leaves one entry and throws, which brings a restart; the second makes it
        // two and returns normally.
        std::lock_guard<std::mutex> guard(lock);
        seen.emplace_back(s.FPortName, s.FMbAddress, s.FBaudRate);
        if (seen.size() < 2) throw Error(ErrorKind::Io, "нет ответа");
    }});
    SessionSetup setup;
    setup.kind = ckModem;
    setup.entries.text["cbCOM_Text"] = "Модем";
    setup.entries.text["cbBaud_Text"] = "9600";
    setup.entries.text["cbNum_Text"] = "3";
    setup.modem = ModemOptionsDefaults();
    // These values differ from the panel's entries above, so a speed of 9600 or a number of 3 in
    // the result would show that the wrong source was used.
    setup.modem.Port = "/dev/ttyUSB1";
    setup.modem.MbNum = 7;
    setup.modem.Baud = 115200;
    Start(std::move(setup));
    // Both conditions are needed: between the two attempts there may be a moment with no body
    // running that is not yet the end of the run.
    ASSERT_TRUE(ui_.PumpUntil([&] { return runner_->AllEnded() && !runner_->Running(); }));
    const std::tuple<std::string, std::int32_t, std::int32_t> expected{"/dev/ttyUSB1", 7, 115200};
    EXPECT_EQ(seen, (std::vector{expected, expected}));
}

TEST_F(SessionRunnerTest, TheDeadlineIsReportedOnceAndStopsTheRunAsASignal) {
    SessionRunner& runner = Start(
        [](UpdateThread& s) {
            while (!s.Terminated()) s.SleepMs(10);
        },
        {ReportArgument(), "--deadline", "5"});
    runner.ArmDeadline();
    ASSERT_TRUE(runner.Deadline().has_value());
    // The deadline is five seconds away; comparing with four leaves a second for the time spent
    // since it was armed.
    EXPECT_GT(*runner.Deadline(), SessionRunner::Clock::now() + 4s);
    // Called directly, so the test need not wait for the deadline. The second call must add
    // neither a second message nor a second stop.
    runner.DeadlineReached();
    runner.DeadlineReached();
    const std::string text = DeadlineReachedText();
    EXPECT_EQ(front_.calls, (std::vector<std::string>{"start 0", "print " + text, "stop"}));
    EXPECT_TRUE(runner.Finished());
    ASSERT_TRUE(ui_.PumpUntil([&] { return runner.AllEnded(); }));
    EXPECT_EQ(ExitCode(), kExitCancelled);
    // The "auto" argument makes the run unattended, so the stop as a signal shows the cancel box.
    // The deadline's own text goes to the front end and the report, not to a box.
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{std::string(kCancelText)}));
    EXPECT_NE(Report().find(text + "\r\n"), std::string::npos) << Report();
}

// The end of a session that outlives its runner (the window has gone) touches nothing.
TEST_F(SessionRunnerTest, AnEndAfterTheRunnerIsGoneDoesNothing) {
    std::atomic<bool> release{false};
    Start([&](UpdateThread&) {
        while (!release) std::this_thread::sleep_for(1ms);
        throw Error(ErrorKind::Io, "поздно");
    });
    // Destroys the runner while its body is still looping. The pointer is cleared as well, since
    // the front end, the operator interface and TearDown would otherwise use it.
    own_.reset();
    runner_ = nullptr;
    release = true;
    // There is no runner left to ask, so the static count of running bodies shows when the thread
    // has left. The pumping after it gives a late end the chance to be handled, and the checks
    // then expect no retry and no box.
    ASSERT_TRUE(ui_.PumpUntil([] { return UpdateThread::RunningBodies() == 0; }));
    ui_.PumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(front_.calls, (std::vector<std::string>{"start 0"}));
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace kviron
