// Test support: a far end that sends without a pause (over a loopback TCP connection, or from the
// far end of a pseudo-terminal) until the test is done with it, for the tests of what the links do
// with an answer that never ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace kviron::testing {

// Bytes that look like noise on a line (the same every run).
inline std::string Noise(std::size_t size) {
    std::mt19937 generator(20240);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Sends `lead` once, then `filler` over and over on `fd` from a thread of its own, as fast as the
// other end takes it, until the object goes away or the other end is gone. The descriptor stays
// open (it is the test's) and is non-blocking while the flood runs; every wait is a slice of at
// most 10 ms, so the flood ends promptly. No other thread may use the descriptor meanwhile.
class Flooder {
  public:
    Flooder(int fd, std::string lead, std::string filler)
        : fd_(fd),
          flags_(::fcntl(fd, F_GETFL)),
          lead_(std::move(lead)),
          filler_(std::move(filler)),
          thread_([this] { Run(); }) {}
    ~Flooder() {
        stop_ = true;
        thread_.join();
        ::fcntl(fd_, F_SETFL, flags_);
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    // The bytes sent so far.
    std::size_t Sent() const { return sent_; }

  private:
    void Run() {
        ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
        struct stat kind {};
        const bool socket = ::fstat(fd_, &kind) == 0 && S_ISSOCK(kind.st_mode);
        std::string_view pending = lead_;
        while (!stop_) {
            if (pending.empty()) pending = filler_;
            const ssize_t n = socket ? ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL)
                                     : ::write(fd_, pending.data(), pending.size());
            if (n > 0) {
                pending.remove_prefix(static_cast<std::size_t>(n));
                sent_ += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd entry{fd_, POLLOUT, 0};
                ::poll(&entry, 1, 10);
            } else {
                return;  // the other end is gone
            }
        }
    }

    const int fd_;
    const int flags_;
    const std::string lead_;
    const std::string filler_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

}  // namespace kviron::testing
