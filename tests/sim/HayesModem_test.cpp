#include "sim/HayesModem.h"

#include <gtest/gtest.h>

namespace kviron::sim {
namespace {

using namespace std::chrono_literals;

struct ModemTest : ::testing::Test {
    ModemTest() : modem({100, 9600, "123"}, faults, transcript) {}
    // Dials and lets the delay pass; the modem is then online at `t`.
    void Connect() {
        modem.Receive("ATD123\r\n", t);
        t += 150ms;
        ASSERT_TRUE(modem.Tick(t).connected);
    }
    Transcript transcript;
    Faults faults{FaultOptions{}};
    HayesModem modem;
    HayesModem::Clock::time_point t = HayesModem::Clock::now();
};

TEST_F(ModemTest, EscapeNeedsSilenceBeforeAndAfterThePluses) {
    Connect();
    struct Step {
        std::chrono::milliseconds wait;  // before the bytes arrive
        const char* bytes;
        const char* data;  // passed on to the device
    } const steps[] = {
        {10ms, "+++", "+++"},  // no silence before: data
        {10ms, "ab", "ab"},
        {1100ms, "+++", ""},   // held for now
        {100ms, "x", "+++x"},  // more data within the guard time: it was data after all
    };
    for (const Step& s : steps) {
        t += s.wait;
        EXPECT_EQ(modem.Receive(s.bytes, t).data, s.data) << s.bytes;
        EXPECT_TRUE(modem.Tick(t).toLine.empty());
    }
    t += 1100ms;
    modem.Receive("+++", t);
    EXPECT_TRUE(modem.Tick(t + 900ms).toLine.empty());
    EXPECT_EQ(modem.Tick(t + 1000ms).toLine, "\r\nOK\r\n");
    EXPECT_FALSE(modem.Online());
    EXPECT_EQ(modem.Receive("ATO\r", t + 1100ms).toLine, "ATO\r\r\nCONNECT 9600\r\n");
    EXPECT_TRUE(modem.Online());
}

TEST_F(ModemTest, CommandsAndHangUps) {
    EXPECT_EQ(modem.Receive("hello\r", t).toLine, "hello\r\r\nERROR\r\n");
    EXPECT_EQ(modem.Receive("ATS0=1&D2\r", t).toLine, "ATS0=1&D2\r\r\nOK\r\n");
    EXPECT_EQ(modem.Receive("ATO\r", t).toLine, "ATO\r\r\nNO CARRIER\r\n");  // no call to resume
    Connect();
    EXPECT_TRUE(modem.DtrDropped().hungUp);
    EXPECT_FALSE(modem.DtrDropped().hungUp);  // already in command mode
    Connect();
    t += 1100ms;
    modem.Receive("+++", t);
    t += 1100ms;
    modem.Tick(t);
    const HayesModem::Output out = modem.Receive("ATH0\r", t);
    EXPECT_TRUE(out.hungUp);
    EXPECT_EQ(out.toLine, "ATH0\r\r\nOK\r\n");
    Connect();
    const HayesModem::Output lost = modem.CarrierLost();
    EXPECT_TRUE(lost.hungUp);
    EXPECT_EQ(lost.toLine, "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(modem.Online());
    EXPECT_TRUE(modem.CarrierLost().toLine.empty());  // no call to lose
    Connect();                                        // dials again as usual
}

}  // namespace
}  // namespace kviron::sim

namespace kviron::sim {
namespace {

// While the device restarts (the restart fault) a dial is not answered.
TEST_F(ModemTest, DialWhileTheDeviceRestartsIsNotAnswered) {
    faults.BeginRestart();
    modem.Receive("ATD123\r\n", t);
    t += 150ms;
    const HayesModem::Output out = modem.Tick(t);
    EXPECT_FALSE(out.connected);
    EXPECT_EQ(out.toLine, "\r\nNO ANSWER\r\n");
}

}  // namespace
}  // namespace kviron::sim

namespace kviron::sim {
namespace {

// The "dial" fault: the first dial is answered by an endless stream (the link sends it while the
// modem floods), input meanwhile is not taken as commands, and only a dropped DTR ends it; the
// next dial connects as usual.
TEST(ModemFlood, DialAnsweredByAnEndlessStreamUntilDtrDrops) {
    FaultOptions options;
    options.phaseFaults = {{"dial", "endless", 1}};
    Faults faults(options);
    Transcript transcript;
    HayesModem modem({100, 9600, "123"}, faults, transcript);
    auto t = HayesModem::Clock::now();
    modem.Receive("ATD123\r", t);
    EXPECT_TRUE(modem.Tick(t + 50ms).toLine.empty());
    EXPECT_FALSE(modem.Flooding());  // not before the dial's delay has passed
    const HayesModem::Output answer = modem.Tick(t += 150ms);
    EXPECT_TRUE(answer.toLine.empty());
    EXPECT_FALSE(answer.connected);
    EXPECT_TRUE(modem.Flooding());
    EXPECT_FALSE(modem.Online());

    const HayesModem::Output typed = modem.Receive("ATH\r", t += 10ms);
    EXPECT_TRUE(typed.toLine.empty());  // neither echoed nor answered
    EXPECT_TRUE(modem.Tick(t += 2s).toLine.empty());
    EXPECT_TRUE(modem.CarrierLost().toLine.empty());  // no call to lose
    EXPECT_TRUE(modem.Flooding());

    modem.DtrDropped();
    EXPECT_FALSE(modem.Flooding());
    EXPECT_EQ(modem.Receive("AT\r", t).toLine, "AT\r\r\nOK\r\n");
    modem.Receive("ATD123\r", t);
    EXPECT_TRUE(modem.Tick(t + 150ms).connected);
    EXPECT_FALSE(modem.Flooding());
}

}  // namespace
}  // namespace kviron::sim
