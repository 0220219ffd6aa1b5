// Test support for window tests: a private settings folder, a payload with version data, the
// window as the program makes it, and a closer that answers modal boxes as an operator would,
// recording what they said.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/QtOperator.h"
#include "app/Unit1.h"
#include "platform/SettingsStore.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"
#include "tests/support/StoredPayload.h"

namespace kviron::testing {

// Sets up a process for window tests: its own config and runtime folders, the log in memory,
// and a payload carrying the release's version data.
inline std::filesystem::path PrepareGuiProcess(const std::string& name) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "runtime");
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    HiResClock::Start();
    LogStart("kviron-update");
    InstallPayload({{"package.tar", Bytes("package")}}, "AUF", ReleaseVersion());
    return folder;
}

// A window over its own settings file, as the program makes it. Like the program, it lets a
// session still ending finish before the operator interface goes away.
struct Window {
    explicit Window(const std::filesystem::path& settingsFile)
        : settings(settingsFile), form(ui, settings, "kviron-update") {
        ui.SetWindow(&form);
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
    }
    ~Window() {
        form.close();
        [[maybe_unused]] const bool ended =
            QTest::qWaitFor([] { return UpdateThread::RunningBodies() == 0; }, 20000);
        QCoreApplication::processEvents();
    }
    QtOperator ui;
    SettingsStore settings;
    TForm1 form;
};

// Answers every modal message box that appears: records its text and presses `answer` (or No,
// or else the first button, when the box has no such button).
class BoxCloser : public QObject {
  public:
    explicit BoxCloser(QMessageBox::StandardButton answer = QMessageBox::Ok) : answer_(answer) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { CloseBox(); });
        timer_.start();
    }
    QStringList texts;

  private:
    void CloseBox() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        texts << box->text();
        QAbstractButton* button = box->button(answer_);
        // A question it has no answer for (such as the offer of the support mail) gets No.
        if (button == nullptr) button = box->button(QMessageBox::No);
        if (button == nullptr && !box->buttons().isEmpty()) button = box->buttons().first();
        if (button != nullptr) button->click();
    }
    QMessageBox::StandardButton answer_;
    QTimer timer_;
};

// Lets the event loop run until `done` holds or 20 seconds pass.
inline bool WaitUntil(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 20000);
}

}  // namespace kviron::testing
