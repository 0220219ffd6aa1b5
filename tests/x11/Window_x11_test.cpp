// The real kviron-update on a real X server (Xvfb with openbox), driven the way an operator does
// it: keys and clicks through XTest, and what the operator sees read back from the server's
// screen. Each case starts a simulated device (kviron-sim on loopback) and the program with its
// own settings; the screenshots are kept under build/screenshots/x11/ for a person to look at.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/sim/SimProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SimTranscript.h"
#include "tests/x11/X11Server.h"

using namespace kviron::testing;
using kviron::sim::testing::SimProcess;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kScreenshots =
    std::filesystem::path(KVIRON_BINARY_DIR) / "screenshots" / "x11";
constexpr const char* kMainTitle = "до версии";  // the caption ends with the payload version
constexpr const char* kLoginTitle = "Авторизация";

Rect Part(const Rect& area, double left, double top, double right, double bottom) {
    return {static_cast<int>(area.width * left), static_cast<int>(area.height * top),
            static_cast<int>(area.width * (right - left)),
            static_cast<int>(area.height * (bottom - top))};
}

int WhitePixels(const Screenshot& shot) {
    return shot.Count([](Rgb p) { return p.Luminance() >= 250; });
}

int BluePixels(const Screenshot& shot) {
    return shot.Count([](Rgb p) { return p.Bluish(); });
}

int TextPixels(const Screenshot& shot) {
    return shot.Count([](Rgb p) { return p.Luminance() < 128; });
}

// The edit fields of a dialog: runs of rows whose part between `left` and `right` is white (or
// text), widened to the whole white run: the fields' insides in the screenshot's coordinates.
std::vector<Rect> EditFields(const Screenshot& shot, int left, int right) {
    std::vector<Rect> fields;
    for (int y = 0; y < shot.Height(); ++y) {
        const Screenshot row = shot.Crop({left, y, right - left, 1});
        const bool white = WhitePixels(row) + TextPixels(row) >= row.Width() * 9 / 10 &&
                           WhitePixels(row) >= row.Width() / 2;
        if (!white) continue;
        if (!fields.empty() && fields.back().Bottom() == y) {
            ++fields.back().height;
        } else {
            fields.push_back({left, y, right - left, 1});
        }
    }
    std::erase_if(fields, [](const Rect& r) { return r.height < 8; });
    // Each field's whole width: the white run of its middle row.
    for (Rect& field : fields) {
        const int y = field.y + field.height / 2;
        const auto white = [&](int x) { return shot.At(x, y).Luminance() >= 250; };
        while (field.x > 0 && white(field.x - 1)) --field.x;
        int end = field.Right();
        while (end < shot.Width() && white(end)) ++end;
        field.width = end - field.x;
    }
    return fields;
}

// Lines of text: runs of rows with dark pixels at least 6 rows high.
int TextLines(const Screenshot& shot) {
    int lines = 0, run = 0;
    for (int y = 0; y <= shot.Height(); ++y) {
        const bool text = y < shot.Height() && TextPixels(shot.Crop({0, y, shot.Width(), 1})) > 0;
        if (text) {
            ++run;
            continue;
        }
        if (run >= 6) ++lines;
        run = 0;
    }
    return lines;
}

Rect Around(const Rect& r, int margin) {
    return {r.x - margin, r.y - margin, r.width + 2 * margin, r.height + 2 * margin};
}

class RealDisplay : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("kviron-x11-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        server_ = new X11Server(folder_ / "x");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void TearDown() override {
        updater_.reset();
        device_.reset();
    }

    // A simulated device over HTTP on loopback; its address.
    std::string StartDevice(std::vector<std::string> options) {
        options.insert(options.begin(), {"--http", "0"});
        device_ = std::make_unique<SimProcess>(options);
        EXPECT_TRUE(device_->Ready());
        return device_->Printed("HTTP");
    }

    // The program with the entries an operator left in the window: the channel text and the
    // address. Waits for its main window to be painted.
    void StartUpdater(const std::string& channel, const std::string& address) {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        work_ = folder_ / name;
        std::filesystem::remove_all(work_);
        const std::filesystem::path settings = work_ / "config" / "Norvik-E";
        std::filesystem::create_directories(settings);
        std::filesystem::create_directories(work_ / "runtime");
        std::filesystem::permissions(work_ / "runtime", std::filesystem::perms::owner_all);
        std::filesystem::permissions(settings, std::filesystem::perms::owner_all);
        std::ofstream(settings / "VodeVadiva4000.json")
            << R"({"Software\\Norvik-E\\VodeVadiva4000": {"cbCOM_Text": ")" << channel
            << R"(", "edIP_Text": ")" << address << R"(", "EdProxy_Text": ""}})";
        std::filesystem::permissions(
            settings / "VodeVadiva4000.json",
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        updater_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{KVIRON_UPDATE_PROGRAM},
            EnvironmentWith({{"DISPLAY", server_->DisplayName()},
                             {"WAYLAND_DISPLAY", std::nullopt},
                             {"QT_QPA_PLATFORM", std::nullopt},
                             {"HOME", work_.string()},
                             {"XDG_CONFIG_HOME", (work_ / "config").string()},
                             {"XDG_RUNTIME_DIR", (work_ / "runtime").string()}}),
            work_ / "kviron-update.out");
        const std::optional<Window> main = server_->WaitForWindow(kMainTitle, 20s);
        ASSERT_TRUE(main) << "the main window did not appear";
        main_ = *main;
        server_->WaitUntilPainted(main_, 10s);
        ASSERT_TRUE(server_->Activate(main_));
    }

    void Keep(const Screenshot& shot, const std::string& step) {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        shot.SavePng(kScreenshots / (name + "-" + step + ".png"));
    }

    // A dialog shown at the size the program gives it (fixed: the window manager was asked for
    // exactly this size), painted, with text in it. Returns its screenshot.
    Screenshot ExpectPaintedDialog(Window dialog, const std::string& step) {
        const Rect area = server_->Geometry(dialog);
        const Screenshot shot = server_->WaitUntilPainted(dialog, 5s);
        Keep(shot, step);
        const auto [minimum, maximum] = server_->SizeLimits(dialog);
        EXPECT_EQ(minimum.width, area.width) << step;
        EXPECT_EQ(minimum.height, area.height) << step;
        EXPECT_EQ(maximum.width, area.width) << step;
        EXPECT_EQ(maximum.height, area.height) << step;
        EXPECT_GT(shot.DistinctColours(), 10) << step;
        EXPECT_GT(shot.DarkPixels(), 40) << step << ": no text";
        EXPECT_LT(shot.Dominant().second, 0.95) << step;
        return shot;
    }

    // A message box of the program (its title is the window's caption), as a new window.
    Window WaitForBox(std::chrono::milliseconds limit) {
        const std::optional<Window> box = server_->WaitForWindow(kMainTitle, limit, {main_});
        EXPECT_TRUE(box) << "no message box";
        return box.value_or(None);
    }

    // The next message box of the program, checked as ExpectPaintedDialog does, then answered
    // with Enter (its default button).
    void AnswerBox(const std::string& step, std::chrono::milliseconds limit) {
        const Window box = WaitForBox(limit);
        ASSERT_NE(box, None) << step;
        ExpectPaintedDialog(box, step);
        server_->Key("Return");
        EXPECT_TRUE(server_->WaitUntilGone(box, 5s)) << step;
    }

    // Closes the main window as the operator does and returns the program's exit code.
    int CloseProgram() {
        server_->Close(main_);
        const std::optional<int> code = updater_->WaitFor(30s);
        EXPECT_TRUE(code) << "the program did not end after its window was closed";
        return code.value_or(-1);
    }

    // Answers the login dialog: the pair typed into its fields, then Enter.
    void AnswerLogin(const std::string& login, const std::string& password) {
        const std::optional<Window> dialog = server_->WaitForWindow(kLoginTitle, 20s);
        ASSERT_TRUE(dialog);
        server_->WaitUntilPainted(*dialog, 5s);
        server_->Type(login);
        server_->Key("Tab");
        server_->Type(password);
        server_->Key("Return");
        EXPECT_TRUE(server_->WaitUntilGone(*dialog, 5s));
    }

    static inline std::filesystem::path folder_;
    static inline X11Server* server_ = nullptr;
    std::filesystem::path work_;
    std::unique_ptr<SimProcess> device_;
    std::unique_ptr<ChildProcess> updater_;
    Window main_ = None;
};

TEST_F(RealDisplay, StartViewAndAboutBox) {
    StartUpdater("HTTP", StartDevice({}));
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
    StartUpdater("HTTP", StartDevice({"--credential", "admin:Secret-7", "--open-version"}));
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
    StartUpdater("HTTP", StartDevice({"--version", "12.140", "--answer-delay-ms", "700"}));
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
    EXPECT_EQ(CloseProgram(), 0);
}

// A device newer than the payload: the refusal box. (Over the packet links, the network-link
// warning is a box of the same kind.)
TEST_F(RealDisplay, RefusalBox) {
    StartUpdater("HTTP", StartDevice({"--version", "14.0"}));
    server_->Key("Return");
    AnswerLogin("admin", "Secret-7");
    AnswerBox("refusal", 30s);
    EXPECT_EQ(CloseProgram(), 1);
}

// Firmware for a device up to 5.105 ends with the notice to switch the device off and on (and no
// success box): the window is back at its start view.
TEST_F(RealDisplay, PowerCycleNotice) {
    StartUpdater("HTTP", StartDevice({"--version", "5.105"}));
    server_->Key("Return");
    AnswerBox("power-cycle", 60s);
    EXPECT_EQ(CloseProgram(), 0);
}

TEST_F(RealDisplay, ModemOptionsDialog) {
    StartUpdater("Модем", "");
    server_->Key("Return");
    const std::optional<Window> dialog = server_->WaitForWindow("Настройки модема", 10s);
    ASSERT_TRUE(dialog) << "no modem options dialog";
    const Screenshot shot = server_->WaitUntilPainted(*dialog, 5s);
    Keep(shot, "modem");
    const Rect area = server_->Geometry(*dialog);
    EXPECT_GT(shot.DarkPixels(), 500) << "no labels";
    EXPECT_GT(WhitePixels(shot), area.width * area.height / 5) << "no fields";
    // The focus is in the first field (the port), at the top of the dialog.
    EXPECT_GT(BluePixels(shot.Crop(Part(area, 0, 0, 1, 0.12))), 20);
    server_->Key("Escape");
    EXPECT_TRUE(server_->WaitUntilGone(*dialog, 5s));
    EXPECT_EQ(CloseProgram(), 3);
}

}  // namespace
