// The window over the packet links on a real X server: each TCP kind's panel with the entries it
// keeps, a whole session over "RawTCP Client" with the network-link warning answered Abort
// (nothing is sent) and then Ignore (the update goes on), a whole session over "Модем" started
// from the modem options dialog, and one over a serial line.
#include "tests/support/SimTranscript.h"
#include "tests/x11/RealDisplay.h"

using namespace kviron::testing;
using namespace std::chrono_literals;

namespace {

// How far text reaches across `shot`: from its leftmost to its rightmost dark pixel.
int DarkSpan(const Screenshot& shot) {
    int first = shot.Width(), last = -1;
    for (int y = 0; y < shot.Height(); ++y) {
        for (int x = 0; x < shot.Width(); ++x) {
            if (shot.At(x, y).Luminance() < 128) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return last < first ? 0 : last - first;
}

TEST_F(RealDisplay, EachTcpKindShowsItsPanel) {
    struct Case {
        const char* channel;
        std::map<std::string, std::string> entries;
        std::size_t fields;  // edit fields below the channel list
        bool start;          // Start is offered
    };
    const Case cases[] = {
        // MODBUS number and port; the number field is hidden.
        {"RawTCP Server", {{"edPort_Text", "5020"}, {"cbTCPNum_Text", "1"}}, 2, true},
        // MODBUS number, port and the device's number.
        {"PGC Server",
         {{"edPort_Text", "5020"}, {"cbTCPNum_Text", "1"}, {"edTelNum_Text", "1001"}},
         3,
         true},
        // Address and MODBUS number; no proxy.
        {"RawTCP Client", {{"edIP_Text", "127.0.0.1:5001"}}, 2, true},
        // Address, number and MODBUS number; the number is not kept, so Start waits for it.
        {"PGC Client", {{"edIP_Text", "127.0.0.1:5001"}}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        std::map<std::string, std::string> entries = c.entries;
        entries["cbCOM_Text"] = c.channel;
        StartUpdater(entries);
        const Rect window = server_->Geometry(main_);
        const Screenshot shot = server_->WaitUntilSettled(main_, 5s);
        std::string step = c.channel;
        step[step.find(' ')] = '-';
        Keep(shot, step);
        // The channel list is the first white field of the left panel; the kind's fields follow.
        const std::vector<Rect> fields =
            EditFields(shot, shot.Width() * 28 / 100, shot.Width() * 34 / 100);
        EXPECT_EQ(fields.size(), 1 + c.fields);
        const Screenshot right = server_->Grab(
            Rect{window.x + window.width / 2, window.y, window.width / 2, window.height});
        // Start in the middle of the right panel, or the long hint to fill in the entries.
        const int span = DarkSpan(right);
        if (c.start) {
            EXPECT_GT(span, 20);
            EXPECT_LT(span, right.Width() / 2);
        } else {
            EXPECT_GT(span, right.Width() / 2);
        }
        EXPECT_EQ(CloseProgram(), 3);
    }
}

}  // namespace

namespace {

// A whole session over "RawTCP Client" to a 12.150 device (MODBUS number 0, as the panel starts):
// the login dialog, then the warning that recommends the network. Abort ends the session before
// any file is sent; after Start again, Ignore lets the update through to the success box.
TEST_F(RealDisplay, RawTcpClientSessionWithTheNetworkLinkWarning) {
    const SimProcess& device =
        StartDevice({"--tcp-listen", "0", "--version", "12.150", "--address", "0"});
    StartUpdater({{"cbCOM_Text", "RawTCP Client"}, {"edIP_Text", device.Printed("TCP")}});
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "Ignore" : "Abort");
        ASSERT_TRUE(server_->Activate(main_));
        server_->Key("Return");
        AnswerLogin("admin", "Secret-7");
        const Window warning = WaitForBox(60s);
        ASSERT_NE(warning, None);
        const Screenshot shot = ExpectPaintedDialog(warning, ignore ? "warning-ignore" : "warning");
        // Enter answers Abort, the default; Tab moves to Ignore.
        if (ignore) server_->Key("Tab");
        server_->Key("Return");
        EXPECT_TRUE(server_->WaitUntilGone(warning, 5s));
        if (ignore) {
            AnswerBox("success", 60s);
            DeclineSupportMail();
        } else {
            // Back at the start view without a file sent.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return device.Transcript().find("\"function\":\"file_header") ==
                               std::string::npos &&
                           server_->FindWindows(kMainTitle).size() == 1;
                },
                10s));
        }
    }
    EXPECT_NE(device.Transcript().find("\"function\":\"file_header_md5\""), std::string::npos);
    EXPECT_EQ(CloseProgram(), 0);
}

}  // namespace

namespace {

// A whole session over "Модем", started from the modem options dialog as an operator fills it:
// the simulated modem's line typed into the port field and the device's number into the phone
// field, then "Поехали!" (Enter). The modem is dialled, the update goes through the login and the
// network-link warning to the success box, and the modem is hung up.
TEST_F(RealDisplay, ModemSessionFromTheModemOptionsDialog) {
    const SimProcess& device = StartDevice({"--modem-pty", "--phone", "1001", "--version",
                                            "12.150", "--modem-connect-delay-ms", "200"});
    const std::string line = device.Printed("MODEM");
    StartUpdater({{"cbCOM_Text", "Модем"}});
    server_->Key("Return");
    const std::optional<Window> dialog = server_->WaitForWindow("Настройки модема", 10s);
    ASSERT_TRUE(dialog) << "no modem options dialog";
    server_->WaitUntilPainted(*dialog, 5s);
    // The port field has the focus: its text is replaced by the line's path.
    server_->Key("End");
    for (int i = 0; i < 40; ++i) server_->Key("BackSpace");
    server_->Type(line);
    // Speed and MODBUS number stay (115200, 1); then the phone number.
    for (int i = 0; i < 3; ++i) server_->Key("Tab");
    server_->Type("1001");
    Keep(server_->Grab(server_->Geometry(*dialog)), "modem-filled");
    server_->Key("Return");
    EXPECT_TRUE(server_->WaitUntilGone(*dialog, 5s));
    AnswerLogin("admin", "Secret-7");
    const Window warning = WaitForBox(60s);
    ASSERT_NE(warning, None);
    ExpectPaintedDialog(warning, "modem-warning");
    server_->Key("Tab");  // Ignore: the update goes on over the modem
    server_->Key("Return");
    EXPECT_TRUE(server_->WaitUntilGone(warning, 5s));
    AnswerBox("modem-success", 120s);
    DeclineSupportMail();
    const std::string transcript = device.Transcript();
    EXPECT_NE(transcript.find("\"command\":\"ATD1001\""), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("\"function\":\"file_header_md5\""), std::string::npos);
    EXPECT_NE(transcript.find("\"event\":\"restart\""), std::string::npos);
    EXPECT_NE(transcript.find("\"event\":\"hangup\""), std::string::npos);
    EXPECT_EQ(CloseProgram(), 0);
}

}  // namespace

namespace {

// A whole session over a serial line, as an operator starts it: the line's path typed into the
// channel field, the speed and MODBUS number in the serial panel, Start, the login, the
// network-link warning answered Ignore, the success box.
TEST_F(RealDisplay, SerialLineSession) {
    const SimProcess& device =
        StartDevice({"--serial-pty", "--serial-baud", "115200", "--version", "12.150"});
    StartUpdater({{"cbCOM_Text", device.Printed("SERIAL")},
                  {"cbBaud_Text", "115200"},
                  {"cbNum_Text", "1"}});
    Keep(server_->Grab(server_->Geometry(main_)), "serial-panel");
    server_->Key("Return");
    AnswerLogin("admin", "Secret-7");
    const Window warning = WaitForBox(60s);
    ASSERT_NE(warning, None);
    server_->Key("Tab");
    server_->Key("Return");
    EXPECT_TRUE(server_->WaitUntilGone(warning, 5s));
    AnswerBox("serial-success", 120s);
    DeclineSupportMail();
    const std::string transcript = device.Transcript();
    EXPECT_NE(transcript.find("\"role\":\"serial\""), std::string::npos);
    EXPECT_NE(transcript.find("\"event\":\"restart\""), std::string::npos);
    EXPECT_EQ(CloseProgram(), 0);
}

}  // namespace
