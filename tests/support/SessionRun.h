// Test support: one session run in-process, its main-thread steps run by the test thread through a
// FakeOperator. A session still running when the object goes away is cancelled and waited for,
// so no step outlives the operator.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "session/UpdateThread.h"
#include "tests/support/FakeOperator.h"

namespace kviron::testing {

class SessionRun {
  public:
    explicit SessionRun(ChannelKind kind) : session_(UpdateThread::Create(ui)) {
        session_->FChannelKind = kind;
        session_->FReportCaption = "caption";
        session_->OnTerminate = [this](UpdateThread& ended) {
            fatal = ended.FatalMessage();
            this->ended = true;
        };
    }
    ~SessionRun() {
        if (!started_ || ended) return;
        session_->Cancel();
        ui.PumpUntil([this] { return ended; }, std::chrono::seconds(30));
    }
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    void Start() {
        started_ = true;
        session_->Start();
    }
    // Runs the main-thread steps until the end handler has run; false after `limit`.
    bool Finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return ui.PumpUntil([this] { return ended; }, limit);
    }
    UpdateThread& Session() { return *session_; }
    // The texts of the boxes shown, in order.
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : ui.boxes) texts.push_back(box.text);
        return texts;
    }

    FakeOperator ui;
    bool ended = false;
    std::string fatal;

  private:
    std::shared_ptr<UpdateThread> session_;
    bool started_ = false;
};

}  // namespace kviron::testing
