#include "platform/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace kviron {

namespace {

int signalPipe[2] = {-1, -1};
// The write end as the handler sees it: the handler may run on any thread, so the descriptor is
// published once the pipe is whole and withdrawn before it is closed (lock-free atomics are safe
// in a signal handler).
std::atomic<int> signalWriteEnd{-1};

void OnStopSignal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    const int fd = signalWriteEnd.load(std::memory_order_acquire);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

namespace {
constexpr int kSessionStopSignals[] = {SIGINT, SIGTERM};
}  // namespace

StopSignalPipe::StopSignalPipe() : StopSignalPipe(kSessionStopSignals) {}

StopSignalPipe::StopSignalPipe(std::span<const int> numbers)
    : signals_(numbers.begin(), numbers.end()) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    signalWriteEnd.store(signalPipe[1], std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : signals_) sigaction(signal, &action, nullptr);
}

StopSignalPipe::~StopSignalPipe() {
    // The run has decided its exit code: a stop signal that comes late (a second one, or the copy
    // a process group receives) must not kill the ending process with another status.
    for (const int signal : signals_) std::signal(signal, SIG_IGN);
    signalWriteEnd.store(-1, std::memory_order_release);
    if (signalPipe[0] >= 0) ::close(signalPipe[0]);
    if (signalPipe[1] >= 0) ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

int StopSignalPipe::ReadEnd() const {
    return signalPipe[0];
}

std::vector<int> StopSignalPipe::Drain() const {
    std::vector<int> came;
    unsigned char bytes[16];
    ssize_t got = 0;
    while (signalPipe[0] >= 0 && (got = ::read(signalPipe[0], bytes, sizeof bytes)) > 0) {
        came.insert(came.end(), bytes, bytes + got);
    }
    return came;
}

}  // namespace kviron
