// The device's side of the packet protocol: frames of address, function, data and CRC-16, the
// thirteen functions the updater uses, and the packet faults. One PacketDevice serves one link
// connection (its upload and read state lives as long as the connection); the links feed it
// whole frames. Not thread-safe: one link thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/Crc16.h"
#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/Transcript.h"

namespace kviron::sim {

// Function codes of the device's packet protocol.
enum PacketFunction : std::uint8_t {
    kIdentify = 0x60,
    kSerialNumber = 0x65,
    kSerialNumberEx = 0x6D,
    kLogin = 0x4E,
    kDeviceInfo = 0x7C,
    kOpenRead = 0x55,
    kReadPortion = 0x7A,
    kFileHeader = 0x53,
    kFileHeaderMd5 = 0x46,
    kPortion = 0x54,
    kPortionSized = 0x6B,
    kWaitReady = 0x57,
    kRestart = 0x75,
};

// Codes the device gives with a refusal (function + 0x80).
enum RefusalCode : std::uint8_t {
    kRefuseUnknownFunction = 0x01,
    kRefusePassword = 0x02,
    kRefuseRequest = 0x03,  // data not understood, or out of order
    kRefuseCheck = 0x04,    // a received file failed its check, or the portion fault
};

class PacketDevice {
  public:
    // `link` names the link in the transcript ("tcp", "pgc", "serial", "modem").
    PacketDevice(Device& device, Faults& faults, Transcript& transcript, std::string link);

    // The length of the frame that starts `buffered`, once enough of it is there to tell;
    // nullopt while it cannot be told (too few bytes, an unknown function, a portion out of
    // order), in which case only a pause on the line ends the frame.
    std::optional<std::size_t> FrameLength(std::span<const std::uint8_t> buffered) const;

    // Handles one request frame and returns the answer to send (empty: the device stays silent,
    // as for a wrong CRC, another device's address or the silence fault).
    std::vector<std::uint8_t> Handle(std::span<const std::uint8_t> frame);

    // On a serial or modem line: the drop-line fault may end the line as a portion arrives.
    void EnableLineDrop() { lineDrop_ = true; }
    // True once a frame was lost with the line; the link then hangs up or closes the line.
    bool LineDropped() const { return lineDropped_; }
    // A new call over the modem: the device's state (a file being received) carries on.
    void LineRestored() { lineDropped_ = false; }
    // True once (and reset by the call) when the answer just returned is to be held back for
    // kHoldTime (the "hold" phase fault).
    bool TakeHold() { return std::exchange(hold_, false); }
    // True once (and reset by the call) when the frame just handled is answered by an endless
    // stream of garbage instead (the "endless" phase fault; Handle returned nothing).
    bool TakeFlood() { return std::exchange(flood_, false); }

  private:
    struct Upload {
        std::string name;
        std::uint32_t size = 0;
        std::optional<std::string> md5;
        std::vector<std::uint8_t> bytes;
        int portions = 0;     // distinct portions taken
        int lastNumber = -1;  // number of the last portion taken
        std::size_t lastLength = 0;
        std::optional<StoreResult> result;  // once the file is whole
    };
    struct Reading {
        std::vector<std::uint8_t> bytes;
        std::size_t position = 0;  // start of the current portion
        std::size_t length = 0;    // its length
        int lastNumber = -1;
    };
    struct Answer {
        std::vector<std::uint8_t> payload;  // function byte and data
        nlohmann::json fields = nlohmann::json::object();
        PortionFault fault = PortionFault::None;
    };

    Answer Dispatch(std::uint8_t function, std::span<const std::uint8_t> data);
    // The phase fault aimed at this request frame, if one strikes (not yet announced).
    std::optional<Strike> TakePhaseFault(std::span<const std::uint8_t> frame);
    Answer Portion(std::uint8_t function, std::span<const std::uint8_t> data);
    std::size_t PortionSize() const;

    Device& device_;
    Faults& faults_;
    Transcript& transcript_;
    const std::string link_;
    std::optional<Upload> upload_;
    std::optional<Reading> reading_;
    bool lineDrop_ = false;
    bool lineDropped_ = false;
    bool hold_ = false;
    bool flood_ = false;
    int restartCount_ = 0;  // the device's restarts this state belongs to
};

// Collects the bytes of a line into frames: a frame ends when its length is known and reached,
// or else at a pause of `gap` on the line. With a `byteTime` above zero the bytes count as
// arriving no faster than a line at that speed carries them: the first byte of a burst when it
// was read, each later one `byteTime` after the one before (or when it was read, if later), and a
// frame is complete once its last byte has arrived so. Not thread-safe.
class FrameAssembler {
  public:
    using Clock = std::chrono::steady_clock;
    FrameAssembler(const PacketDevice& device, std::chrono::milliseconds gap,
                   Clock::duration byteTime = Clock::duration::zero())
        : device_(device), gap_(gap), byteTime_(byteTime) {}

    // Bytes read from the line at `now`.
    void Add(std::span<const std::uint8_t> bytes, Clock::time_point now);
    // The next whole frame, if one is complete at `now`.
    std::optional<std::vector<std::uint8_t>> Next(Clock::time_point now);
    // When Next() gives the next frame unless more bytes come first; nullopt when empty.
    std::optional<Clock::time_point> Due() const;
    bool Empty() const { return buffer_.empty(); }

  private:
    // How many bytes the next frame takes and when it is complete.
    std::optional<std::pair<std::size_t, Clock::time_point>> Pending() const;

    const PacketDevice& device_;
    const std::chrono::milliseconds gap_;
    const Clock::duration byteTime_;
    std::vector<std::uint8_t> buffer_;
    std::vector<Clock::time_point> arrived_;  // per byte of buffer_
    Clock::time_point last_{};                // arrival of the last byte added
};

// "01 60 08 00": the bytes as lower-case hexadecimal pairs separated by blanks.
std::string HexBytes(std::span<const std::uint8_t> bytes);

}  // namespace kviron::sim
