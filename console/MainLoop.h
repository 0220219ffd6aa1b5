// The main thread's work queue of the terminal front end, in place of a window toolkit's event
// loop: other threads post work or run a step on the main thread and wait for it; the main thread
// runs the queue while it waits for work, a readable descriptor (the signal pipe) or a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kviron {

class MainLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // The calling thread becomes the main thread.
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    bool OnMainThread() const { return std::this_thread::get_id() == main_; }
    // Queues `work` and returns at once (any thread).
    void Post(std::function<void()> work);
    // Runs `step` on the main thread and waits for it; its exception continues in the caller. On
    // the main thread the step runs at once.
    void Run(const std::function<void()>& step);

    // Main thread: runs the queued work, then waits until work is queued, `fd` (when not -1)
    // is readable, or `until` has come, and runs what was queued meanwhile. Returns true when
    // `fd` is readable.
    bool RunOnce(int fd, Clock::time_point until);

  private:
    void RunQueued();

    std::thread::id main_;
    int wake_ = -1;  // eventfd: work was queued
    std::mutex lock_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace kviron
