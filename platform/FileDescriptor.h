// An owned file descriptor: closed when the owner goes away. Movable, not copyable. WriteAll
// writes a whole buffer to a descriptor, owned or not; WriteFileWhole replaces a file so that a
// reader finds either the old file or the whole new one; ReadRegularFile reads a file from
// outside whole, bounded, and only when it is a regular file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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

// Why a file could not be read whole.
enum class ReadFileProblem {
    None,
    NotFound,    // no such file
    NotRegular,  // a folder, FIFO, socket or device: never read (it could block or never end)
    TooLarge,    // more bytes than the cap: nothing read
    Io,          // open or read failed
};

struct ReadFileResult {
    ReadFileProblem problem = ReadFileProblem::None;
    std::string text;     // the whole file when problem is None
    std::string message;  // Russian, without the path ("не обычный файл", "файл больше 16 МиБ", …)
};

// Reads `path` whole when it is a regular file of at most `cap` bytes. Opens it with O_NONBLOCK
// and O_CLOEXEC (a FIFO never blocks the open, no child inherits it) and decides by fstat before
// reading; a file that grows past the cap while read is TooLarge too. Never throws for the file.
ReadFileResult ReadRegularFile(const std::filesystem::path& path, std::size_t cap);
// The same for a descriptor the caller has open, read from offset 0 (pread: its offset stays).
ReadFileResult ReadRegularFd(int fd, std::size_t cap);
// "16 МиБ" for a cap of whole mebibytes, otherwise "N байт".
std::string SizeLimitText(std::size_t bytes);

}  // namespace kviron
