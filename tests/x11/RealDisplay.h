// Test support for window tests on a real X server: the fixture RealDisplay (one Xvfb with openbox
// for the test program; per case a simulated device and the real kviron-update with its own
// settings; checks of dialogs as the screen shows them) and pixel helpers for screenshots. The
// screenshots are kept under build/screenshots/x11/ for a person to look at.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/sim/SimProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/x11/X11Server.h"

namespace kviron::testing {

using namespace std::chrono_literals;
using sim::testing::SimProcess;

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

    // A simulated device on loopback with the given links and options (kviron-sim --help), ready.
    const SimProcess& StartDevice(const std::vector<std::string>& options) {
        device_ = std::make_unique<SimProcess>(options);
        EXPECT_TRUE(device_->Ready()) << "kviron-sim did not start";
        return *device_;
    }

    // The program with `entries` as the entries the operator left in the window (value name,
    // such as "cbCOM_Text", and text), in settings of its own. Waits for its main window to be
    // painted and active.
    void StartUpdater(const std::map<std::string, std::string>& entries) {
        LaunchUpdater(entries);
        const std::optional<Window> main = server_->WaitForWindow(kMainTitle, 20s);
        ASSERT_TRUE(main) << "the main window did not appear";
        main_ = *main;
        server_->WaitUntilSettled(main_, 10s);
        ASSERT_TRUE(server_->Activate(main_));
    }

    // The program started as StartUpdater does, with `arguments`, without waiting for anything.
    // Its standard output and error go to work/kviron-update.out.
    void LaunchUpdater(const std::map<std::string, std::string>& entries,
                       const std::vector<std::string>& arguments = {}) {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        work_ = folder_ / name;
        std::filesystem::remove_all(work_);
        const std::filesystem::path settings = work_ / "config" / "Norvik-E";
        std::filesystem::create_directories(settings);
        std::filesystem::create_directories(work_ / "runtime");
        std::filesystem::permissions(work_ / "runtime", std::filesystem::perms::owner_all);
        std::filesystem::permissions(settings, std::filesystem::perms::owner_all);
        nlohmann::json values = nlohmann::json::object();
        for (const auto& [entry, text] : entries) values[entry] = text;
        const nlohmann::json file = {{"Software\\Norvik-E\\VodeVadiva4000", values}};
        std::ofstream(settings / "VodeVadiva4000.json") << file.dump();
        std::filesystem::permissions(
            settings / "VodeVadiva4000.json",
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::map<std::string, std::optional<std::string>> environment{
            {"DISPLAY", server_->DisplayName()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt},
            {"HOME", work_.string()},
            {"XDG_CONFIG_HOME", (work_ / "config").string()},
            {"XDG_RUNTIME_DIR", (work_ / "runtime").string()}};
        for (const auto& [variable, value] : environment_) environment[variable] = value;
        if (mailToolExit_) {
            // Stand-ins for the desktop's mail and link tools: each records its arguments
            // (each ends with NUL, each call with 0x01) in work/<tool>.calls and exits so.
            std::filesystem::create_directories(work_ / "bin");
            for (const char* tool : {"xdg-email", "xdg-open"}) {
                const std::filesystem::path script = work_ / "bin" / tool;
                std::ofstream(script) << "#!/bin/sh\n"
                                         "for a in \"$@\"; do printf '%s\\000' \"$a\"; done >> "
                                      << (work_ / tool).string() << ".calls\n"
                                      << "printf '\\001' >> " << (work_ / tool).string()
                                      << ".calls\nexit " << *mailToolExit_ << "\n";
                std::filesystem::permissions(script, std::filesystem::perms::owner_all);
            }
            const char* path = std::getenv("PATH");
            environment["PATH"] = (work_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
        }
        std::vector<std::string> command{KVIRON_UPDATE_PROGRAM};
        command.insert(command.end(), arguments.begin(), arguments.end());
        updater_ = std::make_unique<ChildProcess>(command, EnvironmentWith(environment),
                                                  work_ / "kviron-update.out");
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

    // After an update the program offers to mail its report to support: the question is declined
    // (Escape answers No).
    void DeclineSupportMail() {
        const std::optional<Window> question = server_->WaitForWindow("Внимание!", 20s);
        ASSERT_TRUE(question) << "no question about the support mail";
        server_->WaitUntilPainted(*question, 5s);
        server_->Key("Escape");
        EXPECT_TRUE(server_->WaitUntilGone(*question, 5s));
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

    // The calls of a stand-in tool (see mailToolExit_): the arguments of each call.
    std::vector<std::vector<std::string>> ToolCalls(const std::string& tool) const {
        std::ifstream in(work_ / (tool + ".calls"), std::ios::binary);
        std::vector<std::vector<std::string>> calls(1);
        std::string arg;
        for (char c; in.get(c);) {
            if (c == '\0') {
                calls.back().push_back(arg);
                arg.clear();
            } else if (c == '\1') {
                calls.emplace_back();
            } else {
                arg += c;
            }
        }
        calls.pop_back();
        return calls;
    }

    // Set before StartUpdater: xdg-email and xdg-open on the program's PATH are stand-ins that
    // record their calls and exit with this code.
    std::optional<int> mailToolExit_;
    // Set before StartUpdater: more of the program's environment; no value removes the variable.
    std::map<std::string, std::optional<std::string>> environment_;
    static inline std::filesystem::path folder_;
    static inline X11Server* server_ = nullptr;
    std::filesystem::path work_;
    std::unique_ptr<SimProcess> device_;
    std::unique_ptr<ChildProcess> updater_;
    Window main_ = None;
};

}  // namespace kviron::testing
