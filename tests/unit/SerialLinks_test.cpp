// The serial port and the Hayes dialer against the far end of a pseudo-terminal: why a port cannot
// be opened, the line settings and DTR, a line that hangs up under an open port, the pieces a
// script is sent in with their pauses, the dial's outcomes against a scripted modem, and Cancel
// ending every wait.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "packet/SerialLinks.h"
#include "platform/Error.h"
#include "platform/SerialPort.h"
#include "session/SpyLog.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/Flooder.h"
#include "tests/support/PtyPeer.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PtyPeer;
using Clock = std::chrono::steady_clock;

std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

std::string Quoted(const std::string& path) {
    return "порт \"" + path + "\"";
}

TEST(SerialPort, PortsThatCannotBeUsed) {
    PtyPeer line;
    const fs::path file = fs::temp_directory_path() / ("kviron-not-a-port-" +
                                                       std::to_string(::getpid()));
    std::ofstream(file) << "x";
    const auto held = SerialPort::Open(line.Path(), 9600);
    struct Case {
        std::string path;
        int baud;
        std::string error;
        std::string detail;  // a part of the reason given for the log
    };
    const Case cases[] = {
        {"/dev/kviron-no-such-port", 9600, Quoted("/dev/kviron-no-such-port") + " недоступен",
         "No such file"},
        {file.string(), 9600, Quoted(file.string()) + " недоступен", "не последовательный"},
        {line.Path(), 9600, Quoted(line.Path()) + " недоступен", "занят другой программой"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string detail;
        EXPECT_EQ(ErrorOf([&] { SerialPort::Open(c.path, c.baud, &detail); }), c.error);
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    }
    fs::remove(file);

    PtyPeer free;
    for (const int baud : {0, 12345, -9600}) {
        EXPECT_EQ(ErrorOf([&] { SerialPort::Open(free.Path(), baud); }),
                  Quoted(free.Path()) + " не поддерживает скорость " + std::to_string(baud));
    }
    for (const int baud : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
        EXPECT_TRUE(SerialPort::SpeedKnown(baud)) << baud;
    }
}

// Raw 8N1 at the chosen speed, no flow control, the modem lines ignored; exclusive while open and
// free for the next program after closing; DTR by the speed-0 convention on a pseudo-terminal.
TEST(SerialPort, LineSettingsExclusiveUseAndDtr) {
    PtyPeer line;
    auto port = SerialPort::Open(line.Path(), 115200);
    const int look = ::open(line.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(look, 0);
    termios settings{};
    ASSERT_EQ(::tcgetattr(look, &settings), 0);
    EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B115200));
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(settings.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    int exclusive = 0;
    ASSERT_EQ(::ioctl(look, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);

    port->SetDtr(false);
    EXPECT_EQ(line.Speed(), static_cast<speed_t>(B0));
    port->SetDtr(true);
    EXPECT_EQ(line.Speed(), static_cast<speed_t>(B115200));

    port->Close();
    port->Close();
    ASSERT_EQ(::ioctl(look, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(look);
    EXPECT_NO_THROW(SerialPort::Open(line.Path(), 9600));
}

TEST(SerialPort, BytesBothWaysAndThePurge) {
    PtyPeer line;
    auto port = SerialPort::Open(line.Path(), 9600);
    std::atomic<bool> cancelled{false};
    const std::vector<std::uint8_t> frame{0x01, 0x60, 0x08, 0x00, 0x0D, 0x0A, 0x11, 0x13};
    port->Write(frame, cancelled);
    EXPECT_EQ(line.Read(1s), std::string(frame.begin(), frame.end()));

    line.Write("stale");
    ASSERT_TRUE(port->WaitForInput(1000, cancelled));
    std::this_thread::sleep_for(20ms);
    port->Purge();
    EXPECT_EQ(port->WaitingCount(), 0u);
    EXPECT_FALSE(port->WaitForInput(30, cancelled));

    line.Write(std::string("\x01\x60\r\n\x00\xFF", 6));
    ASSERT_TRUE(port->WaitForInput(1000, cancelled));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(port->WaitingCount(), 6u);
    std::uint8_t buffer[16];
    ASSERT_EQ(port->Read(buffer), 6u);
    EXPECT_EQ(std::string(buffer, buffer + 6), std::string("\x01\x60\r\n\x00\xFF", 6));
    EXPECT_EQ(port->Read(buffer), 0u);
}

// An adapter pulled out, or the far end of the line closed: every use of the port says so at
// once instead of waiting or spinning.
TEST(SerialPort, ALineThatHangsUpEndsEveryWait) {
    PtyPeer line;
    auto port = SerialPort::Open(line.Path(), 9600);
    std::atomic<bool> cancelled{false};
    line.HangUp();
    const std::string gone = Quoted(line.Path()) + " отключён";
    const auto start = Clock::now();
    EXPECT_EQ(ErrorOf([&] { port->WaitForInput(5000, cancelled); }), gone);
    EXPECT_LT(Clock::now() - start, 2s);
    std::uint8_t buffer[4];
    EXPECT_EQ(ErrorOf([&] { port->Read(buffer); }), gone);
    EXPECT_EQ(ErrorOf([&] { port->Write(buffer, cancelled); }), gone);
    EXPECT_TRUE(port->Gone());
}

TEST(SerialPort, CancelEndsAWait) {
    PtyPeer line;
    auto port = SerialPort::Open(line.Path(), 9600);
    std::atomic<bool> cancelled{false};
    std::thread cancel([&] {
        std::this_thread::sleep_for(50ms);
        cancelled = true;
    });
    const auto start = Clock::now();
    EXPECT_FALSE(port->WaitForInput(10000, cancelled));
    cancel.join();
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(ModemMatches, LinesAnywhereInTheTextWithoutRegardToCase) {
    struct Case {
        const char* list;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"CONNECT", "\r\nCONNECT 115200\r\n", true},
        {"connect", "CONNECT 115200", true},
        {"CONNECT", "\r\nconnect\r\n", true},
        {"BUSY\r\nNO ANSWER\r\nNO CARRIER\r\nNO DIALTONE", "ATD123\r\r\nNO CARRIER\r\n", true},
        {"BUSY\r\nNO ANSWER\r\nNO CARRIER\r\nNO DIALTONE", "ATZ\r\r\nOK\r\n", false},
        {"CONNECT", "   \r\n  ", false},
        {"", "CONNECT", false},
        {"\r\n\r\n", "anything", false},
        {"\r\nOK", "OK", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModemMatches(c.list, c.text), c.matches) << c.list << " / " << c.text;
    }
}

// A modem on the far end of a line: every piece the dialer writes is recorded with its arrival
// time, and `answer` gives the replies to it (each after its delay). Dropped DTR is recorded too.
class ScriptedModem {
  public:
    struct Reply {
        std::chrono::milliseconds delay;
        std::string text;
    };
    struct Piece {
        Clock::time_point at;
        std::string text;
    };

    explicit ScriptedModem(std::function<std::vector<Reply>(const std::string&)> answer)
        : answer_(std::move(answer)), thread_([this] { Run(); }) {}
    ~ScriptedModem() {
        stop_ = true;
        thread_.join();
    }

    const std::string& Path() const { return line_.Path(); }
    std::vector<Piece> Pieces() {
        std::lock_guard<std::mutex> guard(mutex_);
        return pieces_;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const Piece& piece : Pieces()) texts.push_back(piece.text);
        return texts;
    }
    // The texts once `bytes` have arrived in all, or after 5 s: the reading thread may run late
    // on a loaded machine.
    std::vector<std::string> TextsOnceArrived(std::size_t bytes) {
        const auto end = Clock::now() + 5s;
        for (;;) {
            std::size_t arrived = 0;
            for (const std::string& text : Texts()) arrived += text.size();
            if (arrived >= bytes || Clock::now() >= end) return Texts();
            std::this_thread::sleep_for(10ms);
        }
    }
    int DtrDrops() const { return dtrDrops_; }

  private:
    void Run() {
        bool low = false;
        const auto end = Clock::now() + 60s;
        while (!stop_ && Clock::now() < end) {
            const bool nowLow = line_.Speed() == B0;
            if (nowLow && !low) ++dtrDrops_;
            low = nowLow;
            Clock::time_point arrived;
            const std::string text = line_.Read(10ms, &arrived);
            if (text.empty()) continue;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                pieces_.push_back({arrived, text});
            }
            for (const Reply& reply : answer_(text)) {
                std::this_thread::sleep_for(reply.delay);
                line_.Write(reply.text);
            }
        }
    }

    PtyPeer line_;
    std::function<std::vector<Reply>(const std::string&)> answer_;
    std::mutex mutex_;
    std::vector<Piece> pieces_;
    std::atomic<int> dtrDrops_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DialerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HiResClock::Start();
        LogStart("");
        session_ = UpdateThread::Create(ui_);
        session_->FModemOptions = ModemOptionsDefaults();
        session_->FModemOptions.Phone = "5551234";
    }
    void Open(const std::string& path) {
        port_ = SerialPort::Open(path, 115200);
        dialer_.emplace(*session_, *port_);
    }
    // Cancels the session after `delay`, from another thread; joined at the end of the test.
    void CancelAfter(std::chrono::milliseconds delay) {
        canceller_ = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            cancelledAt_ = Clock::now();
            session_->Cancel();
        });
    }
    void TearDown() override {
        if (canceller_.joinable()) canceller_.join();
    }
    std::chrono::milliseconds SinceCancel() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                     cancelledAt_.load());
    }

    testing::FakeOperator ui_;
    std::shared_ptr<UpdateThread> session_;
    std::unique_ptr<SerialPort> port_;
    std::optional<ModemDialer> dialer_;
    std::thread canceller_;
    std::atomic<Clock::time_point> cancelledAt_{Clock::now()};
};

using Reply = ScriptedModem::Reply;

// The pieces a script goes out in: each line with its CR LF in one write, "^M" as a carriage
// return alone, "^W" as a pause of 1.1 s with nothing written, any other "^" as it is.
TEST_F(DialerTest, ScriptPiecesAndPauses) {
    struct Case {
        const char* script;
        std::vector<std::string> pieces;
        int pauses;
    };
    const Case cases[] = {
        {"^W+++^W\r\nATH0\r\n", {"+++", "\r\n", "ATH0\r\n"}, 2},
        {"AT^MATZ\r\n", {"AT\r", "ATZ\r\n"}, 0},
        {"AT^B&F\r\n", {"AT^B&F\r\n"}, 0},
        {"ATH0\r\n^W", {"ATH0\r\n"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptedModem modem([](const std::string&) { return std::vector<Reply>{}; });
        Open(modem.Path());
        dialer_->FModemTx = c.script;
        int pauses = 0;
        for (int step = 0; step < 10 && !dialer_->FModemTx.empty(); ++step) {
            const auto start = Clock::now();
            dialer_->ModemIoStep();
            pauses += Clock::now() - start >= 1100ms ? 1 : 0;
        }
        EXPECT_TRUE(dialer_->FModemTx.empty());
        std::size_t bytes = 0;
        for (const std::string& piece : c.pieces) bytes += piece.size();
        EXPECT_EQ(modem.TextsOnceArrived(bytes), c.pieces);
        EXPECT_EQ(pauses, c.pauses);
    }
}

// The hang-up of the default lines: 1.1 s of silence, "+++", 1.1 s of silence, then the command.
TEST_F(DialerTest, HangUpKeepsTheEscapeGuardTimes) {
    ScriptedModem modem([](const std::string& text) {
        return text == "ATH0\r\n" ? std::vector<Reply>{{0ms, "ATH0\r\r\nOK\r\n"}}
                                  : std::vector<Reply>{};
    });
    Open(modem.Path());
    const auto start = Clock::now();
    dialer_->HangUp();
    ASSERT_EQ(modem.TextsOnceArrived(std::string_view("+++\r\nATH0\r\n").size()),
              (std::vector<std::string>{"+++", "\r\n", "ATH0\r\n"}));
    const auto pieces = modem.Pieces();
    EXPECT_GE(pieces[0].at - start, 1100ms);
    EXPECT_GE(pieces[1].at - pieces[0].at, 1100ms);
    EXPECT_NE(dialer_->FModemRx.find("OK"), std::string::npos);
}

struct DialCase {
    const char* name;
    std::string prefix;
    std::string connect;
    long double timeoutSeconds;
    std::function<std::vector<Reply>(const std::string&)> modem;
    bool connected;
    std::vector<std::string> pieces;
};

TEST_F(DialerTest, DialOutcomes) {
    const auto onDial = [](std::vector<Reply> replies) {
        return [replies](const std::string& text) {
            if (text.rfind("ATD", 0) == 0) return replies;
            if (text == "ATZ\r\n") return std::vector<Reply>{{0ms, "ATZ\r\r\nOK\r\n"}};
            return std::vector<Reply>{};
        };
    };
    const DialCase cases[] = {
        // ATZ's OK matches neither list; the number ends the last line.
        {"two-line prefix", "ATZ\r\nATD", "CONNECT", 5,
         onDial({{300ms, "ATD5551234\r\r\nCONNECT 9600\r\n"}}), true,
         {"ATZ\r\n", "ATD5551234\r\n"}},
        {"NO CARRIER while the script is sent", "ATZ\r\nATE0\r\nATD", "CONNECT", 5,
         [](const std::string&) { return std::vector<Reply>{{0ms, "\r\nNO CARRIER\r\n"}}; },
         false, {"ATZ\r\n"}},
        {"connect in the step of the last line", "ATD", "CONNECT", 5,
         onDial({{0ms, "\r\nCONNECT 9600\r\n"}}), true, {"ATD5551234\r\n"}},
        {"lower-case connect string", "ATD", "connect", 5,
         onDial({{0ms, "\r\nCONNECT 115200\r\n"}}), true, {"ATD5551234\r\n"}},
        // A connect string that comes in two reads still counts (the limit is 5 s here).
        {"connect string in two reads", "ATD", "CONNECT", 5,
         onDial({{400ms, "\r\nCONN"}, {250ms, "ECT 9600\r\n"}}), true, {"ATD5551234\r\n"}},
        {"busy", "ATD", "CONNECT", 5, onDial({{200ms, "\r\nBUSY\r\n"}}), false,
         {"ATD5551234\r\n"}},
        {"no answer within the limit", "ATD", "CONNECT", 0.5L, onDial({}), false,
         {"ATD5551234\r\n"}},
    };
    for (const DialCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem modem(c.modem);
        Open(modem.Path());
        session_->FModemOptions.Prefix = c.prefix;
        session_->FModemOptions.Connect = c.connect;
        session_->FModemOptions.TO_Con = c.timeoutSeconds;
        const auto start = Clock::now();
        EXPECT_EQ(dialer_->Dial(), c.connected);
        const auto took = Clock::now() - start;
        EXPECT_EQ(dialer_->Connected(), c.connected);
        EXPECT_EQ(modem.Texts(), c.pieces);
        EXPECT_EQ(modem.DtrDrops(), 1);
        const auto pieces = modem.Pieces();
        ASSERT_FALSE(pieces.empty());
        EXPECT_GE(pieces.front().at - start, 300ms);  // DTR was off before the script
        if (c.connected) {
            EXPECT_GE(Clock::now() - pieces.back().at, 200ms);
            EXPECT_LT(took, 4s);
        }
        if (c.timeoutSeconds < 1) {
            EXPECT_GE(Clock::now() - pieces.back().at, 495ms);
        }
    }
    int dtrLines = 0;
    for (const std::string& line : LogLines()) {
        dtrLines += line.find("DTR OFF") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(dtrLines, static_cast<int>(std::size(cases)));
}

// Redial hangs up and dials until the modem connects.
TEST_F(DialerTest, RedialUntilConnected) {
    std::atomic<int> dials{0};
    ScriptedModem modem([&](const std::string& text) {
        if (text.rfind("ATD", 0) != 0) return std::vector<Reply>{};
        return ++dials < 3 ? std::vector<Reply>{{0ms, "\r\nBUSY\r\n"}}
                           : std::vector<Reply>{{0ms, "\r\nCONNECT 9600\r\n"}};
    });
    Open(modem.Path());
    EXPECT_TRUE(dialer_->Redial());
    EXPECT_EQ(dials, 3);
    EXPECT_EQ(modem.DtrDrops(), 3);
}

// Cancel ends the dialer's waits: a "^W" pause, the DTR pause, and the wait for a connect string.
TEST_F(DialerTest, CancelEndsEveryWait) {
    struct Case {
        const char* name;
        std::chrono::milliseconds after;
        std::function<void(ModemDialer&)> run;
    };
    const Case cases[] = {
        {"pause", 200ms, [](ModemDialer& d) { d.HangUp(); }},
        {"DTR off", 100ms, [](ModemDialer& d) { EXPECT_FALSE(d.Dial()); }},
        {"waiting for the connection", 800ms, [](ModemDialer& d) { EXPECT_FALSE(d.Redial()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ScriptedModem modem([](const std::string&) { return std::vector<Reply>{}; });
        Open(modem.Path());
        CancelAfter(c.after);
        c.run(*dialer_);
        const auto late = SinceCancel();
        canceller_.join();
        EXPECT_LT(late, 100ms) << late.count() << " ms after the cancel";
    }
}

// A modem that answers with a stream that never pauses: each step of the dialer reads no more
// than the port holds, and the dial ends after its connect time-out, or at once on a cancel.
TEST_F(DialerTest, AModemThatNeverStopsTalking) {
    struct Case {
        const char* name;
        long double timeoutSeconds;
        std::optional<std::chrono::milliseconds> cancelAfter;
    };
    const Case cases[] = {
        {"connect time-out", 0.5L, std::nullopt},
        {"cancel", 100, 700ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        PtyPeer line;
        Open(line.Path());
        session_->FModemOptions.Prefix = "ATD";
        session_->FModemOptions.TO_Con = c.timeoutSeconds;
        const testing::Flooder flood(line.Fd(), "", testing::Noise(4096));
        if (c.cancelAfter) CancelAfter(*c.cancelAfter);
        const auto start = Clock::now();
        EXPECT_FALSE(dialer_->Dial());
        const auto took = Clock::now() - start;
        if (c.cancelAfter) {
            const auto late = SinceCancel();
            canceller_.join();
            EXPECT_LT(late, 100ms) << late.count() << " ms after the cancel";
        } else {
            // DTR off and on, the script's step, then the time-out.
            EXPECT_GE(took, 800ms);
            EXPECT_LT(took, 3s);
        }
        EXPECT_GT(flood.Sent(), 0u);
        EXPECT_LE(dialer_->FModemRx.size(), 65536u);
    }
}

}  // namespace
}  // namespace kviron
