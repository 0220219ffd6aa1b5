// Test support for the flood faults: a stream that never ends read in bounded time into a fixed
// buffer (only its first bytes kept), the time a stop request takes, and a transcript file the
// test reads while the links run.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Stream.h"
#include "sim/Sockets.h"

namespace kviron::sim::testing {

struct Stream {
    std::size_t bytes = 0;  // read in all
    std::string first;      // the first bytes read, as many as asked to keep
    bool closed = false;    // the peer closed, or a read failed
};

// Reads with `read` until `atLeast` bytes came, the peer closed or `limit` passed. `read` is
// read(2)-like and waits at most about 100 ms: the bytes it read, 0 when none came, below 0 when
// the peer closed.
template <typename Read>
Stream ReadStream(Read&& read, std::size_t atLeast, std::chrono::milliseconds limit,
                  std::size_t keep = 1024) {
    Stream stream;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + limit;
    while (stream.bytes < atLeast && std::chrono::steady_clock::now() < end) {
        const ssize_t n = read(buffer, sizeof buffer);
        if (n < 0) {
            stream.closed = true;
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        if (stream.first.size() < keep) {
            stream.first.append(buffer, std::min(got, keep - stream.first.size()));
        }
        stream.bytes += got;
    }
    return stream;
}

// The same from a socket or terminal.
inline Stream ReadStream(int fd, std::size_t atLeast, std::chrono::milliseconds limit,
                         std::size_t keep = 1024) {
    return ReadStream(
        [fd](char* buffer, std::size_t size) -> ssize_t {
            if (!WaitReadable(fd, 100)) return 0;
            const ssize_t n = ::read(fd, buffer, size);
            return n > 0 ? n : -1;
        },
        atLeast, limit, keep);
}

// How long `action` took.
template <typename Action>
std::chrono::milliseconds Took(Action&& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// A transcript file in a fresh temporary folder, removed at the end.
class TranscriptFile {
  public:
    TranscriptFile()
        : folder_(
              std::filesystem::temp_directory_path() /
              ("kviron-sim-flood-" + std::to_string(::getpid()) + "-" + std::to_string(++count_))) {
        std::filesystem::create_directories(folder_);
    }
    ~TranscriptFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TranscriptFile(const TranscriptFile&) = delete;
    TranscriptFile& operator=(const TranscriptFile&) = delete;

    std::filesystem::path Path() const { return folder_ / "transcript.jsonl"; }
    std::string Text() const {
        try {
            const auto bytes = ReadWholeFile(Path());
            return {bytes.begin(), bytes.end()};
        } catch (const std::exception&) {
            return {};
        }
    }
    // Waits up to `limit` for `text` to be written.
    bool WaitFor(std::string_view text, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (Text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

  private:
    static inline int count_ = 0;
    std::filesystem::path folder_;
};

}  // namespace kviron::sim::testing
