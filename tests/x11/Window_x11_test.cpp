// The real kviron-update on a real X server (Xvfb with openbox), driven the way an operator does
// it: keys and clicks through XTest, and what the operator sees read back from the server's
// screen. Each case starts a simulated device (kviron-sim on loopback) and the program with its
// own settings; the screenshots are kept under build/screenshots/x11/ for a person to look at.
#include "tests/support/SimTranscript.h"
#include "tests/x11/RealDisplay.h"

using namespace kviron::testing;
using namespace std::chrono_literals;

namespace {

// The entries of an operator who chose HTTP and the address of `device`'s web server.
std::map<std::string, std::string> HttpEntries(const kviron::sim::testing::SimProcess& device) {
    return {{"cbCOM_Text", "HTTP"}, {"edIP_Text", device.Printed("HTTP")}};
}

// Unattended with a display: the window shows, runs the update by itself and closes; with
// --no-window no window shows and the terminal gets the run's lines; --deadline closes the window
// of a run that does not end.
TEST_F(RealDisplay, UnattendedRunsWithADisplay) {
    const std::vector<std::string> device = {"--http", "0", "--exit-after-restart"};
    LaunchUpdater(HttpEntries(StartDevice(device)), {"auto"});
    const std::optional<Window> window = server_->WaitForWindow(kMainTitle, 20s);
    ASSERT_TRUE(window) << "the window did not show";
    EXPECT_TRUE(server_->WaitUntilGone(*window, 60s)) << "the window stayed";
    EXPECT_EQ(updater_->WaitFor(30s), std::optional<int>(0));

    LaunchUpdater(HttpEntries(StartDevice(device)), {"auto", "--no-window"});
    std::optional<int> code;
    for (int i = 0; i < 600 && !code; ++i) {
        EXPECT_TRUE(server_->FindWindows(kMainTitle).empty()) << "a window showed";
        code = updater_->WaitFor(100ms);
    }
    EXPECT_EQ(code, std::optional<int>(0));
    std::ifstream printed(work_ / "kviron-update.out");
    const std::string text((std::istreambuf_iterator<char>(printed)), {});
    EXPECT_TRUE(text.ends_with("Операция успешно завершена\nИтог: обновление выполнено (код 0)\n"))
        << text;

    // The window's run against a device that never answers ends at its time limit, as by SIGTERM.
    LaunchUpdater({{"cbCOM_Text", "HTTP"}, {"edIP_Text", "127.0.0.1:9"}},
                  {"auto:" + (work_ / "report.txt").string(), "--deadline", "2"});
    const std::optional<Window> waiting = server_->WaitForWindow(kMainTitle, 20s);
    ASSERT_TRUE(waiting) << "the window did not show";
    EXPECT_TRUE(server_->WaitUntilGone(*waiting, 30s)) << "the window stayed";
    EXPECT_EQ(updater_->WaitFor(30s), std::optional<int>(2));
    std::ifstream report(work_ / "report.txt");
    const std::string reported((std::istreambuf_iterator<char>(report)), {});
    EXPECT_NE(reported.find("Истекло время работы, заданное параметром --deadline: 2 с\r\n"
                            "Процедура прервана пользователем\r\n"),
              std::string::npos)
        << reported;
}

TEST_F(RealDisplay, StartViewAndAboutBox) {
    StartUpdater(HttpEntries(StartDevice({"--http", "0"})));
    const Rect window = server_->Geometry(main_);
    const Screenshot start = server_->Grab(window);
    Keep(start, "start");
    // The link parameters on the left with their labels; Start ("Поехали!") on the right.
    const Screenshot left = start.Crop(Part(window, 0, 0, 0.45, 1));
    const Screenshot right = start.Crop(Part(window, 0.5, 0, 1, 1));
    EXPECT_GT(left.DarkPixels(), 150);
    EXPECT_GT(WhitePixels(left), 1000) << "no edit fields";
    EXPECT_GT(right.DarkPixels(), 30) << "no Start button";

    server_->Key("F1");
    const std::optional<Window> about = server_->WaitForWindow("О программе", 10s);
    ASSERT_TRUE(about);
    EXPECT_EQ(server_->TransientFor(*about), main_);
    ExpectPaintedDialog(*about, "about");
    server_->Key("Escape");
    EXPECT_TRUE(server_->WaitUntilGone(*about, 5s));
    EXPECT_EQ(CloseProgram(), 3);
}

// The login dialog of a firmware update of a device from 12.142 on: its labels, fields and
// buttons are on screen, the focus is in the login field, typing shows in the fields, the window
// behind it still repaints, and the typed pair reaches the device.
TEST_F(RealDisplay, LoginDialogThenSuccessBox) {
    StartUpdater(HttpEntries(
        StartDevice({"--http", "0", "--credential", "admin:Secret-7", "--open-version"})));
    server_->Key("Return");
    const std::optional<Window> dialog = server_->WaitForWindow(kLoginTitle, 20s);
    ASSERT_TRUE(dialog) << "no login dialog";
    const Rect area = server_->Geometry(*dialog);
    const Screenshot shown = ExpectPaintedDialog(*dialog, "login");
    // Designed for a client area of about 231 x 117: not smaller than that.
    EXPECT_GE(area.width, 225);
    EXPECT_GE(area.height, 110);

    // Two fields on the right with the labels beside them, the buttons below.
    const std::vector<Rect> fields =
        EditFields(shown, area.width * 45 / 100, area.width * 85 / 100);
    ASSERT_EQ(fields.size(), 2u) << "the login and password fields are not on screen";
    const Rect loginField = fields[0], passwordField = fields[1];
    EXPECT_GT(loginField.height, 12);
    EXPECT_GT(
        shown.Crop({0, loginField.y, loginField.x - 20, passwordField.Bottom() - loginField.y})
            .DarkPixels(),
        60)
        << "no labels";
    EXPECT_GT(shown
                  .Crop({0, passwordField.Bottom() + 6, area.width,
                         area.height - passwordField.Bottom() - 6})
                  .DarkPixels(),
              30)
        << "no buttons";
    // The focus frame is drawn around the login field only.
    EXPECT_GT(BluePixels(shown.Crop(Around(loginField, 4))), 20);
    EXPECT_EQ(BluePixels(shown.Crop(Around(passwordField, 4))), 0);

    server_->Type("admin");
    server_->Key("Tab");
    server_->Type("Secret-7");
    const auto typedText = [&](const Screenshot& shot, const Rect& field) {
        return TextPixels(shot.Crop({field.x + 8, field.y, field.width - 8, field.height}));
    };
    Screenshot typed = server_->Grab(*dialog);
    WaitUntil(
        [&] {
            typed = server_->Grab(*dialog);
            return typedText(typed, passwordField) > 40;
        },
        5s);
    Keep(typed, "login-typed");
    EXPECT_GT(typedText(typed, loginField), 40) << "the typed login is not shown";
    EXPECT_GT(typedText(typed, passwordField), 40) << "the password's mask is not shown";
    EXPECT_GT(BluePixels(typed.Crop(Around(passwordField, 4))), 20) << "the focus did not move";

    // Moved off the main window, the dialog uncovers it: the main window repaints what the
    // dialog hid while the dialog is still open.
    const Rect window = server_->Geometry(main_);
    server_->Move(*dialog, window.Right() + 40, window.y);
    ASSERT_TRUE(WaitUntil([&] { return server_->Geometry(*dialog).x > window.Right(); }, 5s));
    const Rect hidden{area.x - window.x, area.y - window.y, area.width, area.height};
    Screenshot behind = server_->Grab(window);
    const Rgb background = behind.At(2, behind.Height() - 3);
    WaitUntil(
        [&] {
            behind = server_->Grab(window);
            return behind.Crop(hidden).Count([&](Rgb p) { return p == background; }) >
                   hidden.width * hidden.height / 2;
        },
        5s);
    Keep(behind, "main-behind-login");
    EXPECT_GT(behind.Crop(hidden).Count([&](Rgb p) { return p == background; }),
              hidden.width * hidden.height / 2)
        << "the main window was not repainted where the dialog was";

    ASSERT_TRUE(server_->Activate(*dialog));
    server_->Key("Return");
    EXPECT_TRUE(server_->WaitUntilGone(*dialog, 5s));
    AnswerBox("success", 60s);
    DeclineSupportMail();
    EXPECT_EQ(CloseProgram(), 0);

    bool typedPairUsed = false;
    for (const WebRequest& request : WebRequests(device_->Transcript())) {
        typedPairUsed = typedPairUsed || (request.Name() == "putfile" && request.user == "admin");
    }
    EXPECT_TRUE(typedPairUsed) << device_->Transcript();
}

// A device below 12.142 takes the configured credentials; its firmware goes as two files, so
// the bar stops half way before it is full. Every answer of the device comes late, so the
// operator (and this test) sees each step.
TEST_F(RealDisplay, SessionViewShowsVersionAndMovingBar) {
    StartUpdater(HttpEntries(
        StartDevice({"--http", "0", "--version", "12.140", "--answer-delay-ms", "700"})));
    const Rect window = server_->Geometry(main_);
    const int blueAtStart = BluePixels(server_->Grab(window));
    server_->Key("Return");

    std::vector<int> barValues;
    Screenshot last = server_->Grab(window);
    bool sawVersion = false;
    std::optional<Window> success;
    WaitUntil(
        [&] {
            last = server_->Grab(window);
            const int blue = BluePixels(last) - blueAtStart;
            if (blue > 20 && (barValues.empty() || blue > barValues.back() + 20)) {
                barValues.push_back(blue);
                Keep(last, "session-" + std::to_string(barValues.size()));
            }
            // Above the bar, the version being installed and the version found: two lines of
            // text where the connection's one line was.
            sawVersion = sawVersion || TextLines(last.Crop(Part(window, 0.45, 0, 1, 0.45))) == 2;
            success = server_->WaitForWindow(kMainTitle, 0ms, {main_});
            return success.has_value();
        },
        90s);
    ASSERT_TRUE(success) << "the session did not end";
    EXPECT_TRUE(sawVersion) << "the version labels were not shown";
    ASSERT_GE(barValues.size(), 2u) << "the bar did not move in steps";
    AnswerBox("success", 5s);
    DeclineSupportMail();
    EXPECT_EQ(CloseProgram(), 0);
}

// A device newer than the payload: the refusal box. (Over the packet links, the network-link
// warning is a box of the same kind.)
TEST_F(RealDisplay, RefusalBox) {
    StartUpdater(HttpEntries(StartDevice({"--http", "0", "--version", "14.0"})));
    server_->Key("Return");
    AnswerLogin("admin", "Secret-7");
    AnswerBox("refusal", 30s);
    EXPECT_EQ(CloseProgram(), 1);
}

// Firmware for a device up to 5.105 ends with the notice to switch the device off and on (and no
// success box): the window is back at its start view.
TEST_F(RealDisplay, PowerCycleNotice) {
    StartUpdater(HttpEntries(StartDevice({"--http", "0", "--version", "5.105"})));
    server_->Key("Return");
    AnswerBox("power-cycle", 60s);
    DeclineSupportMail();
    EXPECT_EQ(CloseProgram(), 0);
}

TEST_F(RealDisplay, ModemOptionsDialog) {
    StartUpdater({{"cbCOM_Text", "Модем"}});
    server_->Key("Return");
    const std::optional<Window> dialog = server_->WaitForWindow("Настройки модема", 10s);
    ASSERT_TRUE(dialog) << "no modem options dialog";
    const Screenshot shot = server_->WaitUntilPainted(*dialog, 5s);
    Keep(shot, "modem");
    const Rect area = server_->Geometry(*dialog);
    EXPECT_GE(area.width, server_->SizeLimits(*dialog).first.width);
    EXPECT_GE(area.height, server_->SizeLimits(*dialog).first.height);
    EXPECT_GT(area.height, 300) << "not at the size of its layout";
    EXPECT_GT(shot.DarkPixels(), 500) << "no labels";
    EXPECT_GT(WhitePixels(shot), area.width * area.height / 5) << "no fields";
    // The focus is in the first field (the port), at the top of the dialog.
    EXPECT_GT(BluePixels(shot.Crop(Part(area, 0, 0, 1, 0.12))), 20);
    server_->Key("Escape");
    EXPECT_TRUE(server_->WaitUntilGone(*dialog, 5s));
    EXPECT_EQ(CloseProgram(), 3);
}

}  // namespace
