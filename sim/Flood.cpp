/*
 * Sends an endless stream of garbage to a descriptor, at full speed or at the pace of a slow line.
 * RunFlood loops over Pump, which writes what is due, and NextDue, which says how long to wait.
 * The sink hides whether a socket or a terminal takes the bytes. A Flood keeps its position and
 * pace between Pumps, so the stream can pause and go on.
 */
#include "sim/Flood.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "sim/Sockets.h"

namespace kviron::sim {
namespace {

// The garbage every flood repeats.
std::span<const std::uint8_t> Garbage() {
    // Built once, and static so that the span returned stays valid.
    static const std::vector<std::uint8_t> bytes = [] {
        const std::string text = GarbageText(16384);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }();
    return bytes;
}

// Writes an unpaced flood makes in one Pump, so that its owner is asked between them.
constexpr int kRoundsPerPump = 8;

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

std::string GarbageText(std::size_t size) {
    static constexpr std::string_view kLetters = "Q7zX#k2%Lw9!mV4&rT0pE";
    std::string text(size, ' ');
    // A step of 7 through 21 letters alone would repeat every 3 characters; i / 5 shifts the
    // pattern to break that up.
    for (std::size_t i = 0; i < size; ++i) text[i] = kLetters[(i * 7 + i / 5) % kLetters.size()];
    return text;
}

FdFloodSink::FdFloodSink(int fd, bool dropInput)
    : fd_(fd), dropInput_(dropInput), socket_([fd] {
          // SO_TYPE can be read only from a socket, so a failure means a terminal.
          int type = 0;
          socklen_t size = sizeof type;
          return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
      }()) {}

// Gives the bytes taken, 0 when there is no room now, or nullopt when the peer is gone.
std::optional<std::size_t> FdFloodSink::TryWrite(std::span<const std::uint8_t> bytes) {
    ssize_t n = 0;
    int error = 0;
    if (socket_) {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        error = errno;
    } else {
        // A terminal has no per-call flag: non-blocking for this write only, as others (the
        // modem's answers) write the same descriptor blocking.
        const int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        n = ::write(fd_, bytes.data(), bytes.size());
        // Kept at once, as the fcntl below may change errno.
        error = errno;
        ::fcntl(fd_, F_SETFL, flags);
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    if (WouldBlock(error)) return 0;
    return std::nullopt;
}

pollfd FdFloodSink::Wait(bool forRoom) const {
    // Even with no events asked for, poll still reports a hang-up or error.
    return {fd_, static_cast<short>((forRoom ? POLLOUT : 0) | (dropInput_ ? POLLIN : 0)), 0};
}

bool FdFloodSink::DropInput() {
    std::uint8_t buffer[4096];
    const ssize_t n = socket_ ? ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)
                              : ::read(fd_, buffer, sizeof buffer);
    // Zero bytes means end of input, which falls through to false.
    if (n > 0) return true;
    return n < 0 && WouldBlock(errno);
}

// `piece_` is what the line carries in 10 ms, at least one byte: 10 at 1 ms a byte, 1 at 20 ms.
// Zero byteTime means no pacing.
Flood::Flood(FloodClock::duration byteTime)
    : byteTime_(byteTime),
      piece_(byteTime > FloodClock::duration::zero()
                 ? std::max<std::uint64_t>(1, std::chrono::milliseconds(10) / byteTime)
                 : 0) {}

bool Flood::Pump(FloodSink& sink, FloodClock::time_point now) {
    const std::span<const std::uint8_t> garbage = Garbage();
    if (!started_) {
        started_ = true;
        start_ = now;
    }
    blocked_ = false;
    for (int round = 0; round < kRoundsPerPump; ++round) {
        // Bytes refused outright are offered again in the same amount.
        std::size_t want = offered_;
        if (want == 0) {
            std::uint64_t due = garbage.size();
            if (byteTime_ > FloodClock::duration::zero()) {
                // The first byte is due at once: at 1 ms a byte, 5 ms in allows 6.
                auto allowed = static_cast<std::uint64_t>((now - start_) / byteTime_) + 1;
                if (allowed <= sent_) return true;
                if (allowed > sent_ + 2 * piece_) {
                    // Behind (the peer took nothing for a while, or the stream paused): the line
                    // goes on at its pace from now, never faster.
                    start_ = now - static_cast<FloodClock::rep>(sent_ + piece_ - 1) * byteTime_;
                    allowed = sent_ + piece_;
                }
                due = allowed - sent_;
            }
            // Stops at the end of the garbage; the next round starts from its beginning.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(due, garbage.size() - at_));
        }
        const std::optional<std::size_t> n = sink.TryWrite(garbage.subspan(at_, want));
        if (!n) return false;
        offered_ = *n == 0 ? want : 0;
        sent_ += *n;
        at_ = (at_ + *n) % garbage.size();
        if (*n < want) {
            blocked_ = true;
            return true;
        }
    }
    return true;
}

FloodClock::time_point Flood::NextDue(FloodClock::time_point now) const {
    // Room, not time, is what a blocked flood waits for.
    if (blocked_) return FloodClock::time_point::max();
    if (byteTime_ == FloodClock::duration::zero() || !started_) return now;
    // The moment the next piece is due in full (the first byte after `sent_` counts from start_).
    return start_ + static_cast<FloodClock::rep>(sent_ + piece_ - 1) * byteTime_;
}

const char* FloodEndReason(FloodEnd end, bool stopping) {
    if (end == FloodEnd::PeerGone) return "peer";
    return stopping ? "stop" : "restart";
}

FloodEnd RunFlood(Flood& flood, FloodSink& sink, const std::function<bool()>& ended) {
    while (!ended()) {
        const FloodClock::time_point now = FloodClock::now();
        if (!flood.Pump(sink, now)) return FloodEnd::PeerGone;
        const FloodClock::time_point due = flood.NextDue(now);
        if (due <= now && !flood.Blocked()) continue;
        const pollfd p = sink.Wait(flood.Blocked());
        // The wait is capped by kFloodWait so that `ended` is asked again even if nothing happens.
        const short revents = WaitUntil(p.fd, static_cast<short>(p.events | POLLRDHUP),
                                        std::min(due, now + kFloodWait));
        if ((revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) return FloodEnd::PeerGone;
        if ((revents & POLLIN) != 0 && !sink.DropInput()) return FloodEnd::PeerGone;
    }
    return FloodEnd::Ended;
}

}  // namespace kviron::sim
