#include "support/LogArchive.h"

#include "platform/Error.h"
#include "platform/FileDescriptor.h"
#include "session/SpyLog.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kviron {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece =
    64 * 1024;  // the write buffer of the copy, the read piece of the zip
constexpr char kTextName[] = "comlog.txt";
constexpr char kArchiveName[] = "comlog.zip";

// A file created under a fresh temporary name beside `target` (mode 0600, never following a
// link); removed when the object goes away unless it has been renamed to `target`.
class TemporaryFile {
  public:
    explicit TemporaryFile(const fs::path& target) : target_(target) {
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = FileDescriptor(::mkostemp(pattern.data(), O_CLOEXEC));
        if (fd_.valid()) path_ = pattern;
    }
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // Makes the file 0600 and renames it to the target. False (errno set) on failure.
    bool Commit() {
        if (::fchmod(fd_.get(), 0600) != 0 || ::rename(path_.c_str(), target_.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }

  private:
    fs::path target_;
    fs::path path_;  // empty once renamed (or when creation failed)
    FileDescriptor fd_;
};

[[noreturn]] void ThrowWriteFailed(const fs::path& file, int error) {
    throw Error(ErrorKind::Io, "Не удалось записать файл \"" + file.string() +
                                   "\": " + std::generic_category().message(error));
}

[[noreturn]] void ThrowZipFailed(const fs::path& file) {
    throw Error(ErrorKind::Io, "Не удалось сжать файл \"" + file.string() + "\"");
}

// Copies the log into `out` line by line, each line ending with CR LF. Returns the bytes written;
// throws the write error naming `file`.
std::int64_t CopyLog(int out, const fs::path& file) {
    std::int64_t total = 0;
    int failure = 0;
    const auto write = [&](std::string_view data) {
        if (failure == 0 && !WriteAll(out, data)) failure = errno != 0 ? errno : EIO;
        total += static_cast<std::int64_t>(data.size());
    };
    std::string buffer;
    buffer.reserve(kPiece);
    ForEachLogLine([&](std::string_view line) {
        if (buffer.size() + line.size() + 2 > kPiece) {
            write(buffer);
            buffer.clear();
        }
        if (line.size() + 2 > kPiece) {  // a line longer than the buffer goes out directly
            write(line);
            write("\r\n");
        } else {
            buffer += line;
            buffer += "\r\n";
        }
    });
    write(buffer);
    if (failure != 0) ThrowWriteFailed(file, failure);
    return total;
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Packs `size` bytes read from `text` (from its start) as the entry "comlog.txt" of a deflated
// zip archive written to `out`. False on any failure.
bool ZipText(int text, std::int64_t size, int out) {
    if (::lseek(text, 0, SEEK_SET) != 0) return false;
    const std::unique_ptr<archive, ArchiveFree> zip(archive_write_new());
    if (!zip) return false;
    archive* const a = zip.get();
    if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open_fd(a, out) != ARCHIVE_OK) {
        return false;
    }
    const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    if (!entry) return false;
    archive_entry_set_pathname(entry.get(), kTextName);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), size);
    archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return false;
    std::vector<char> buffer(kPiece);
    std::int64_t left = size;
    while (left > 0) {
        const ssize_t n = ::read(text, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || n > left) return false;
        left -= n;
        for (ssize_t done = 0; done < n;) {
            const la_ssize_t written =
                archive_write_data(a, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (written <= 0) return false;
            done += written;
        }
    }
    return archive_write_close(a) == ARCHIVE_OK;
}

}  // namespace

fs::path WriteLogArchive(const fs::path& folder) {
    const fs::path textPath = folder / kTextName;
    const fs::path archivePath = folder / kArchiveName;
    // An archive of an earlier call must not be mailed when this one fails. A failure to delete
    // it shows when the new one is renamed into place.
    ::unlink(archivePath.c_str());

    TemporaryFile text(textPath);
    if (!text.valid()) ThrowWriteFailed(textPath, errno);
    const std::int64_t size = CopyLog(text.fd(), textPath);
    if (!text.Commit()) ThrowWriteFailed(textPath, errno);

    TemporaryFile zip(archivePath);
    if (!zip.valid() || !ZipText(text.fd(), size, zip.fd()) || !zip.Commit()) {
        ThrowZipFailed(textPath);
    }
    return archivePath;
}

}  // namespace kviron
