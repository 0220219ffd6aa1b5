// An owned file descriptor: closed when the owner goes away. Movable, not copyable. WriteAll
// writes a whole buffer to a descriptor, owned or not; WriteFileWhole replaces a file so that a
// reader finds either the old file or the whole new one.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

namespace kviron {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Writes all of `bytes` to `fd`, going on after short writes and after EINTR. True when every
// byte was written. False when a write fails, errno then holding its error (EAGAIN included, for
// a descriptor that does not block), or when a write accepts no bytes, errno then 0. Callers
// word the failure themselves.
[[nodiscard]] bool WriteAll(int fd, std::span<const std::uint8_t> bytes);
[[nodiscard]] bool WriteAll(int fd, std::string_view text);

// Writes `text` to `path` whole: a temporary file beside it (mode 0644), flushed to disk and
// renamed over it, the folder flushed. Throws Error(Io) with the reason; nothing is left behind.
void WriteFileWhole(const std::filesystem::path& path, std::string_view text);

}  // namespace kviron
