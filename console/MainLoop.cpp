/*
 * Carries work from other threads to one main thread through a locked queue, with an eventfd that
 * makes queued work visible to poll. Post fills the queue and RunQueued empties it; Run is a Post
 * followed by a wait for the result. Posted work therefore advances only while the main thread
 * keeps calling RunOnce.
 */
#include "console/MainLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace kviron {

MainLoop::MainLoop() : main_(std::this_thread::get_id()) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error("eventfd");
}

MainLoop::~MainLoop() {
    ::close(wake_);
}

void MainLoop::Post(std::function<void()> work) {
    // The wake-up is written under the lock: once the main thread has taken the work, the poster
    // is done with the loop, which may then go away (with its descriptor) at any moment.
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(work));
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void MainLoop::Run(const std::function<void()>& step) {
    if (OnMainThread()) {
        step();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr error;
    Post([&] {
        try {
            step();
        } catch (...) {
            error = std::current_exception();
        }
        // Notifying under the lock keeps these locals alive: the waiter cannot return and destroy
        // them before the lock is released.
        std::lock_guard<std::mutex> guard(doneLock);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock<std::mutex> wait(doneLock);
    doneSignal.wait(wait, [&] { return done; });
    wait.unlock();
    if (error) std::rethrow_exception(error);
}

void MainLoop::RunQueued() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the lock released, so the work may itself call Post; what it adds is run
        // before this loop returns.
        work();
    }
}

bool MainLoop::RunOnce(int fd, Clock::time_point until) {
    RunQueued();
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a zero timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
    const int ready = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        // One read resets the counter however many posts raised it; otherwise the next poll would
        // return at once.
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
    }
    RunQueued();
    return ready > 0 && fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace kviron
