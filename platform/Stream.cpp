/*
 * Implements the in-memory and on-disk streams together with the helpers built on their virtual
 * Read, Write, Seek and Size. Seeks in the three stream classes go through one range check, so
 * they accept and reject the same positions. The memory streams keep their position as an index
 * into the bytes, while the file stream leaves it to the kernel's file offset. Failures leave as
 * Error exceptions, with the system's reason added where a system call failed.
 */
#include "platform/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"

namespace kviron {

namespace {

// New position for a seek over a stream of `size` bytes now at `position`.
std::int64_t SeekTarget(std::int64_t position, std::int64_t size, std::int64_t offset,
                        SeekOrigin origin) {
    // With 100 bytes and the position at 5, End with -10 gives 90, while Current with -6 gives -1
    // and throws.
    std::int64_t base = origin == SeekOrigin::Begin     ? 0
                        : origin == SeekOrigin::Current ? position
                                                        : size;
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        throw Error(ErrorKind::OutOfRange, "Позиция потока вне допустимых пределов");
    }
    return target;
}

// Reads errno, so it has to be called before another system call can change it.
std::string SystemMessage(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

// A single Read may return fewer bytes than asked, so the rest is requested until the span is
// full. An empty span returns without a Read.
void Stream::ReadExact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t n = Read(out.subspan(done));
        if (n == 0) throw Error(ErrorKind::Io, "Ошибка чтения потока: данные кончились раньше");
        done += n;
    }
}

// The size is taken once at the start. The position is restored on the failure path too, so a
// caller that catches the error finds the stream where it was.
std::vector<std::uint8_t> Stream::ReadAll() {
    const std::int64_t saved = Position();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(Size()));
    SetPosition(0);
    try {
        ReadExact(bytes);
    } catch (...) {
        SetPosition(saved);
        throw;
    }
    SetPosition(saved);
    return bytes;
}

void Stream::CopyFrom(Stream& source) {
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        std::size_t n = source.Read(buffer);
        if (n == 0) break;
        Write(std::span<const std::uint8_t>(buffer.data(), n));
    }
}

std::size_t MemoryStream::Read(std::span<std::uint8_t> out) {
    // This check also covers positions past the end, where the subtraction below would wrap around
    // to a huge count.
    if (position_ >= bytes_.size()) return 0;
    std::size_t n = std::min(out.size(), bytes_.size() - position_);
    std::memcpy(out.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
}

void MemoryStream::Write(std::span<const std::uint8_t> data) {
    // An empty write returns before the resize, so it does not grow the stream even when the
    // position is past the end.
    if (data.empty()) return;
    // Writing past the end fills the gap with zeros: 4 bytes, position 6 and 2 bytes of data give
    // 8 bytes, with bytes 4 and 5 zero.
    if (position_ + data.size() > bytes_.size()) bytes_.resize(position_ + data.size());
    std::memcpy(bytes_.data() + position_, data.data(), data.size());
    position_ += data.size();
}

std::int64_t MemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    position_ = static_cast<std::size_t>(
        SeekTarget(static_cast<std::int64_t>(position_), Size(), offset, origin));
    return static_cast<std::int64_t>(position_);
}

std::size_t ReadOnlyMemoryStream::Read(std::span<std::uint8_t> out) {
    if (position_ >= bytes_.size()) return 0;
    std::size_t n = std::min(out.size(), bytes_.size() - position_);
    std::memcpy(out.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
}

void ReadOnlyMemoryStream::Write(std::span<const std::uint8_t>) {
    throw Error(ErrorKind::Io, "Поток только для чтения");
}

std::int64_t ReadOnlyMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    position_ = static_cast<std::size_t>(
        SeekTarget(static_cast<std::int64_t>(position_), Size(), offset, origin));
    return static_cast<std::int64_t>(position_);
}

FileStream::FileStream(const std::filesystem::path& path, Mode mode) : path_(path.string()) {
    // A created file is opened for reading as well, so its content can be read back through the
    // same stream.
    int flags = mode == Mode::Read ? O_RDONLY : (O_RDWR | O_CREAT | O_TRUNC);
    fd_ = ::open(path_.c_str(), flags | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        ErrorKind kind = errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Io;
        throw Error(kind, SystemMessage("Не удалось открыть файл", path_));
    }
}

FileStream::~FileStream() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FileStream::Read(std::span<std::uint8_t> out) {
    for (;;) {
        // A read interrupted by a signal is repeated; a result of 0 is the end of the file and is
        // passed on.
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw Error(ErrorKind::Io, SystemMessage("Ошибка чтения файла", path_));
    }
}

void FileStream::Write(std::span<const std::uint8_t> data) {
    if (!WriteAll(fd_, data)) {
        throw Error(ErrorKind::Io, SystemMessage("Ошибка записи файла", path_));
    }
}

std::int64_t FileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    off_t current = ::lseek(fd_, 0, SEEK_CUR);
    // The target is checked before the offset moves, so a seek that is out of range leaves the
    // position alone.
    std::int64_t target = SeekTarget(current, Size(), offset, origin);
    if (::lseek(fd_, target, SEEK_SET) < 0) {
        throw Error(ErrorKind::Io, SystemMessage("Ошибка позиционирования в файле", path_));
    }
    return target;
}

std::int64_t FileStream::Size() const {
    // The size is asked of the system at each call, so it follows a file that grows or shrinks
    // while open.
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw Error(ErrorKind::Io, SystemMessage("Ошибка чтения файла", path_));
    return st.st_size;
}

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
    FileStream file(path, FileStream::Mode::Read);
    // Sized from the file up front, so the content is held once, without spare capacity; a file
    // that grows while being read is still read whole.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.Size()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t n = file.Read(std::span<std::uint8_t>(bytes).subspan(done));
        if (n == 0) break;
        done += n;
    }
    // Drops the unfilled tail when the file became shorter after its size was taken.
    bytes.resize(done);
    std::uint8_t more[4096];
    for (std::size_t n; (n = file.Read(more)) > 0;) bytes.insert(bytes.end(), more, more + n);
    return bytes;
}

void WriteWholeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    FileStream file(path, FileStream::Mode::Create);
    file.Write(bytes);
}

}  // namespace kviron
