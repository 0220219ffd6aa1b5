// Test support: the far end of a serial line on a pseudo-terminal. The test opens Path() as the
// port under test; the peer reads what the port sent (with the time it arrived), writes answers,
// watches the line speed (0 is DTR dropped) and can hang the line up by closing its end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kviron::testing {

class PtyPeer {
  public:
    using Clock = std::chrono::steady_clock;

    PtyPeer() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        path_ = name;
        // The line's own end stays open, so it lives on when the port under test closes.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
    }
    ~PtyPeer() { HangUp(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& Path() const { return path_; }
    // The far end itself, for a test that writes to it on a thread of its own (Flooder).
    int Fd() const { return master_; }

    void Write(std::string_view bytes) const {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("pty write failed");
        }
    }

    // What arrives within `limit` (at least one byte, then until 20 ms of quiet); empty when
    // nothing came. `firstByte`, when given, receives the time the first byte was read.
    std::string Read(std::chrono::milliseconds limit,
                     Clock::time_point* firstByte = nullptr) const {
        std::string text;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd entry{master_, POLLIN, 0};
            const int wait = text.empty() ? 10 : 20;
            if (::poll(&entry, 1, wait) <= 0) {
                if (!text.empty()) break;
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            if (text.empty() && firstByte != nullptr) *firstByte = Clock::now();
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    // The line speed the port set (B0: DTR dropped).
    speed_t Speed() const {
        termios settings{};
        ::tcgetattr(master_, &settings);
        return ::cfgetospeed(&settings);
    }

    // Closes both ends kept here: the port under test sees the line hang up.
    void HangUp() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        master_ = slave_ = -1;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace kviron::testing
