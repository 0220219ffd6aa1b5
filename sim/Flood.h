// The "endless" and "drip" faults: garbage that never ends by itself, instead of an answer. A
// flood writes from one fixed buffer, so the simulator's memory stays flat however long it runs;
// it ends when the peer is gone (a write fails, the peer hangs up) or its owner ends it (the
// simulator stops, the device restarts), and no wait in it lasts longer than kFloodWait. A Flood
// and its sink are used by one thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kviron::sim {

using FloodClock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kFloodWait{50};
// The pace of the "drip" fault.
inline constexpr std::chrono::seconds kDripByteTime{1};

// `size` bytes of garbage text: letters, digits and signs, never a NUL or a line end, so that
// neither a text line nor a NUL-ended greeting made of it ever ends.
std::string GarbageText(std::size_t size);

// Where a flood goes.
class FloodSink {
  public:
    virtual ~FloodSink() = default;
    // Writes a first part of `bytes` without blocking: how many bytes went (0: none fit now), or
    // nullopt when the peer is gone. After a 0 the flood offers the same bytes again.
    virtual std::optional<std::size_t> TryWrite(std::span<const std::uint8_t> bytes) = 0;
    // What to wait for: the descriptor and its events (room to write when `forRoom`, input the
    // sink drops). A hang-up is watched besides.
    virtual pollfd Wait(bool forRoom) const = 0;
    // After a wait that reported input: reads and drops some of it; false when the peer is gone.
    virtual bool DropInput() { return true; }
};

// A socket or terminal descriptor, written without blocking while the descriptor's own mode stays
// as it is. With `dropInput` what the peer sends meanwhile is read and dropped, as a device that
// babbles does not listen; a peer that closes is then seen at once.
class FdFloodSink final : public FloodSink {
  public:
    FdFloodSink(int fd, bool dropInput);
    std::optional<std::size_t> TryWrite(std::span<const std::uint8_t> bytes) override;
    pollfd Wait(bool forRoom) const override;
    bool DropInput() override;

  private:
    const int fd_;
    const bool dropInput_;
    const bool socket_;
};

// The stream: which byte of the garbage comes next and, when paced, when it is due.
class Flood {
  public:
    // `byteTime` zero: as fast as the peer takes it; otherwise one byte each `byteTime`, the first
    // at the first Pump, and never faster: time the peer took nothing is not made up for.
    explicit Flood(FloodClock::duration byteTime = FloodClock::duration::zero());

    // Writes what is due by `now` and fits without waiting (a bounded amount per call); false
    // when the peer is gone.
    bool Pump(FloodSink& sink, FloodClock::time_point now);
    // True when the sink took less than it was offered: the next Pump waits for room.
    bool Blocked() const { return blocked_; }
    // When the next Pump has bytes to write: at once, in about 10 ms of line time when paced, or
    // never while Blocked() (then room decides).
    FloodClock::time_point NextDue(FloodClock::time_point now) const;
    std::uint64_t Sent() const { return sent_; }

  private:
    const FloodClock::duration byteTime_;
    const std::uint64_t piece_;  // bytes a paced Pump waits for
    FloodClock::time_point start_{};
    bool started_ = false;
    bool blocked_ = false;
    std::uint64_t sent_ = 0;
    std::size_t at_ = 0;       // where in the garbage the next byte is
    std::size_t offered_ = 0;  // bytes offered and not taken: offered again as they were
};

enum class FloodEnd { PeerGone, Ended };

// How a flood ended, for the transcript: "peer" (gone), "stop" (the simulator stops) or
// "restart" (the device restarted).
const char* FloodEndReason(FloodEnd end, bool stopping);

// Pumps `flood` into `sink` until the peer is gone or `ended` (asked at least every kFloodWait)
// returns true.
FloodEnd RunFlood(Flood& flood, FloodSink& sink, const std::function<bool()>& ended);

}  // namespace kviron::sim
