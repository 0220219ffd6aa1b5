// Test support: an operator interface with a simulated main thread. The thread that creates the
// fake is the main thread; steps from other threads wait in a queue until the test pumps it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/Operator.h"

namespace kviron::testing {

class FakeOperator : public OperatorInterface {
  public:
    void RunOnMainThread(const std::function<void()>& step) override {
        if (std::this_thread::get_id() == main_) {
            step();
            return;
        }
        std::packaged_task<void()> task(step);
        std::future<void> done = task.get_future();
        Push([&task] { task(); });
        done.get();  // rethrows the step's exception here
    }
    void PostToMainThread(std::function<void()> work) override { Push(std::move(work)); }

    void ShowBox(BoxKind kind, std::string_view caption, std::string_view text,
                 bool ownerless) override {
        boxes.push_back({kind, std::string(caption), std::string(text), ownerless, false});
        if (printBoxes)
            std::fprintf(stderr, "%.*s: %.*s\n", int(caption.size()), caption.data(),
                         int(text.size()), text.data());
    }
    void ShowReportedError(std::string_view text) override {
        ShowBox(BoxKind::Error, "", text, false);
        boxes.back().reported = true;
    }
    void PlaySound(SoundKind sound) override { sounds.push_back(sound); }
    void SetProgress(long long maximum, long long position) override {
        progress.push_back({maximum, position});
    }
    void FillProgress() override { ++filled; }
    void ResetView() override { ++resets; }
    void SetFoundVersionText(std::string_view text) override { foundVersion = text; }
    void SetNewVersionText(std::string_view text) override { newVersion = text; }
    bool AskAbortIgnore(std::string_view text) override {
        questions.emplace_back(text);
        return ignoreAnswer;
    }
    bool RunAuthDialog(std::string& login, std::string& password) override {
        ++authDialogs;
        if (!authAnswer) return false;
        login = authLogin;
        password = authPassword;
        return true;
    }
    bool AskYesNo(std::string_view caption, std::string_view text) override {
        yesNoQuestions.push_back({std::string(caption), std::string(text)});
        return yesAnswer;
    }
    void SetClipboardText(std::string_view text) override { clipboard = text; }
    void EndProgram() override { ++endRequests; }

    // Runs queued main-thread work until `done` holds or `timeout` passes; false on timeout.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            std::function<void()> work;
            {
                // Wakes every 10 ms as well: `done` may turn true without a step to run.
                std::unique_lock<std::mutex> lock(mutex_);
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) return done();
                const auto until = std::min(deadline, now + std::chrono::milliseconds(10));
                if (!ready_.wait_until(lock, until, [this] { return !queue_.empty(); })) continue;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
        return true;
    }

    struct Box {
        BoxKind kind;
        std::string caption, text;
        bool ownerless;
        bool reported;  // ShowReportedError: automatic mode leaves the report file alone
    };
    std::vector<Box> boxes;
    std::vector<SoundKind> sounds;
    std::vector<std::pair<long long, long long>> progress;
    int filled = 0, resets = 0, endRequests = 0;
    bool printBoxes = false;
    std::string foundVersion, newVersion;
    std::vector<std::string> questions;
    bool ignoreAnswer = true;  // the answer to AskAbortIgnore
    int authDialogs = 0;
    bool authAnswer = false;  // the login dialog's OK (with authLogin, authPassword) or Cancel
    std::string authLogin, authPassword;
    std::vector<std::pair<std::string, std::string>> yesNoQuestions;  // caption, text
    bool yesAnswer = false;
    std::string clipboard;

  private:
    // Notifies under the lock: once the test has run the work (which may end the session and let
    // the fake go away), the pushing thread no longer touches the fake.
    void Push(std::function<void()> work) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
        ready_.notify_one();
    }
    std::thread::id main_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace kviron::testing
