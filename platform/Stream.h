// Byte streams: the one way package files, archives and checksums see content. A stream has a
// size and a position; reads return fewer bytes only at its end. Streams are not thread-safe;
// each is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kviron {

enum class SeekOrigin { Begin, Current, End };

class Stream {
  public:
    virtual ~Stream() = default;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Reads up to out.size() bytes at the position and advances it. Returns the count read,
    // 0 at the end. Throws Error(Io) when the underlying medium fails.
    virtual std::size_t Read(std::span<std::uint8_t> out) = 0;
    // Writes all bytes at the position and advances it. Throws Error(Io) on failure or when the
    // stream is read-only.
    virtual void Write(std::span<const std::uint8_t> data) = 0;
    // Moves the position; a position before the start throws Error(OutOfRange). Positions past
    // the end are allowed (reads there return 0). Returns the new position.
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
    virtual std::int64_t Size() const = 0;

    std::int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(std::int64_t position) { Seek(position, SeekOrigin::Begin); }
    // Reads exactly out.size() bytes; throws Error(Io) when the stream ends first.
    void ReadExact(std::span<std::uint8_t> out);
    // The whole content from the start; the position is left as it was.
    std::vector<std::uint8_t> ReadAll();
    // Copies everything from the position of `source` to its end into this stream.
    void CopyFrom(Stream& source);
};

// A growable stream in memory that owns its bytes.
class MemoryStream : public Stream {
  public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::size_t Read(std::span<std::uint8_t> out) override;
    void Write(std::span<const std::uint8_t> data) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }

    std::span<const std::uint8_t> Bytes() const { return bytes_; }
    void Reserve(std::size_t n) { bytes_.reserve(n); }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// A read-only view over bytes owned elsewhere (for example the program's mapped payload). The
// owner must outlive the stream.
class ReadOnlyMemoryStream : public Stream {
  public:
    explicit ReadOnlyMemoryStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t Read(std::span<std::uint8_t> out) override;
    void Write(std::span<const std::uint8_t> data) override;  // always throws Error(Io)
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }

    std::span<const std::uint8_t> Bytes() const { return bytes_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// A file on disk. Open modes: read an existing file, or create/empty one for writing.
class FileStream : public Stream {
  public:
    enum class Mode { Read, Create };
    // Throws Error(NotFound) when a file to read does not exist, Error(Io) on other failures.
    FileStream(const std::filesystem::path& path, Mode mode);
    ~FileStream() override;
    std::size_t Read(std::span<std::uint8_t> out) override;
    void Write(std::span<const std::uint8_t> data) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() const override;

  private:
    int fd_ = -1;
    std::string path_;
};

// Reads a whole file; throws like FileStream.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path);
// Writes a whole file (created or emptied); throws Error(Io).
void WriteWholeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace kviron
