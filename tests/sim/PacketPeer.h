// The updater's side of a packet link in the simulator's tests: frames with their CRC in the
// device's order, texts as bytes, the far end of a simulator's pseudo-terminal opened as the
// updater opens its port, and a text read until its expected ending. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Crc16.h"
#include "sim/Sockets.h"

namespace kviron::sim::testing {

inline std::vector<std::uint8_t> Text(std::string_view text) {
    return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> frame) {
    std::uint8_t crc[2];
    PutCrc(Crc16Modbus(frame), CrcOrder::Device, crc);
    frame.insert(frame.end(), crc, crc + 2);
    return frame;
}

// The far end of a simulator's pseudo-terminal, set up as the updater sets its port.
inline Fd OpenLine(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (fd.Valid() && ::tcgetattr(fd.Get(), &settings) == 0) {
        ::cfmakeraw(&settings);
        ::cfsetspeed(&settings, B9600);
        ::tcsetattr(fd.Get(), TCSANOW, &settings);
    }
    return fd;
}

// The bytes of a text the modem sends, until `ending` has come (at most 5 s).
inline std::string ReadUntil(int fd, std::string_view ending) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find(ending) == std::string::npos && std::chrono::steady_clock::now() < end) {
        if (!WaitReadable(fd, 50)) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace kviron::sim::testing
