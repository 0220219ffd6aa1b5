#include "package/UnpackPackage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/gzipfile.h"
#include "package/strfunc.h"
#include "platform/Error.h"
#include "platform/FileDescriptor.h"
#include "platform/TempFolder.h"

namespace kviron {

namespace {

constexpr std::size_t kBlock = 1 << 16;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string SystemMessage(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Turns the failure of a libarchive call into an Error. An exception raised inside one of our
// read callbacks is the real cause and is passed on as it is.
[[noreturn]] void ThrowArchiveError(archive* a, const std::string& what,
                                    const std::exception_ptr& cause = nullptr) {
    if (cause) std::rethrow_exception(cause);
    const int code = archive_errno(a);
    const char* text = archive_error_string(a);
    // libarchive reports damaged data with its own codes and a failed read with the system's.
    const bool readFailed = code == EIO || code == EISDIR;
    throw Error(readFailed ? ErrorKind::Io : ErrorKind::Format,
                what + ": " + (text != nullptr ? text : "ошибка архива"));
}

FileDescriptor OpenPackage(const std::filesystem::path& packageFile) {
    FileDescriptor fd(::open(packageFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const ErrorKind kind = errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Io;
        throw Error(kind, SystemMessage("Не удалось открыть пакет", packageFile));
    }
    return fd;
}

ArchivePtr OpenTar(int fd, const std::filesystem::path& packageFile) {
    ArchivePtr a(archive_read_new());
    if (!a) throw std::bad_alloc();
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), fd, kBlock) != ARCHIVE_OK) {
        ThrowArchiveError(a.get(), "Пакет " + packageFile.string() + " не читается как архив tar");
    }
    return a;
}

// Moves to the next member; false at the archive's end.
bool NextMember(archive* a, archive_entry** entry, const std::string& what,
                const std::exception_ptr& cause = nullptr) {
    const int result = archive_read_next_header(a, entry);
    if (result == ARCHIVE_EOF) return false;
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN) ThrowArchiveError(a, what, cause);
    return true;
}

bool IsPackageMemberName(const char* name) {
    return name != nullptr && EqualsIgnoringCase(name, "package.tgz");
}

// The index of the last outer member named "package.tgz", if any.
std::optional<int> FindPackageMember(const std::filesystem::path& packageFile) {
    const FileDescriptor fd = OpenPackage(packageFile);
    const ArchivePtr outer = OpenTar(fd.get(), packageFile);
    const std::string what = "Пакет " + packageFile.string() + " повреждён";
    std::optional<int> found;
    archive_entry* entry = nullptr;
    for (int index = 0; NextMember(outer.get(), &entry, what); ++index) {
        if (IsPackageMemberName(archive_entry_pathname(entry))) found = index;
    }
    return found;
}

// The name a member of the inner tar gets in the work folder: its base name, or empty when it
// has none that stays inside the folder.
std::string FlatName(const char* path) {
    if (path == nullptr) return {};
    const std::string_view name(path);
    const std::size_t slash = name.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (base == "." || base == "..") return {};
    return std::string(base);
}

bool IsPlainFile(archive_entry* entry) {
    // A hard link has a link target, whatever type it shows.
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

// A block-sized buffer left uninitialised: only what was just written into it is ever read.
class Block {
  public:
    std::uint8_t* data() { return bytes_.get(); }
    std::size_t size() const { return kBlock; }
    operator std::span<std::uint8_t>() { return {bytes_.get(), kBlock}; }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
};

// The gunzipped outer member, handed to the inner tar reader. Errors cannot cross libarchive, so
// they are kept here and raised again once libarchive reports the failure.
struct InnerSource {
    GzipReader& gzip;
    Block buffer;
    std::exception_ptr error;
};

la_ssize_t ReadInner(archive* a, void* client, const void** data) {
    auto* source = static_cast<InnerSource*>(client);
    try {
        *data = source->buffer.data();
        return static_cast<la_ssize_t>(source->gzip.Read(source->buffer));
    } catch (...) {
        source->error = std::current_exception();
        archive_set_error(a, -1, "ошибка распаковки gzip");
        return ARCHIVE_FATAL;
    }
}

class PackageUnpacker {
  public:
    PackageUnpacker(const std::filesystem::path& packageFile,
                    const std::filesystem::path& workFolder)
        : packageFile_(packageFile),
          workFolder_(workFolder),
          damaged_("Пакет " + packageFile.string() + " повреждён") {}

    bool Run() {
        const FileDescriptor folder = CreateWorkFolder();
        const std::optional<int> index = FindPackageMember(packageFile_);
        if (!index) {
            throw Error(ErrorKind::NotFound,
                        "В пакете " + packageFile_.string() + " нет файла package.tgz");
        }
        const FileDescriptor package = OpenPackage(packageFile_);
        const ArchivePtr outer = OpenTar(package.get(), packageFile_);
        archive_entry* entry = nullptr;
        for (int i = 0; i <= *index; ++i) {
            if (!NextMember(outer.get(), &entry, damaged_)) {
                throw Error(ErrorKind::Format, damaged_ + ": архив изменился при чтении");
            }
        }

        GzipReader gzip([this, &outer] { return ReadOuter(outer.get()); });
        InnerSource source{gzip, Block(), nullptr};
        const ArchivePtr inner(archive_read_new());
        if (!inner) throw std::bad_alloc();
        archive_read_support_format_tar(inner.get());
        if (archive_read_open(inner.get(), &source, nullptr, ReadInner, nullptr) != ARCHIVE_OK) {
            ThrowArchiveError(inner.get(), damaged_, source.error);
        }
        bool any = false;
        while (NextMember(inner.get(), &entry, damaged_, source.error)) {
            any = true;
            const std::string name = FlatName(archive_entry_pathname(entry));
            if (IsPlainFile(entry) && !name.empty()) {
                WriteMember(inner.get(), folder.get(), name, source.error);
            }
        }
        // The tar reader stops at the end marker; the rest of the gzip data still has to be read
        // so that its trailer is checked.
        while (gzip.Read(source.buffer) > 0) {
        }
        return any;
    }

  private:
    FileDescriptor CreateWorkFolder() {
        RemoveTree(workFolder_);
        if (::mkdir(workFolder_.c_str(), 0700) != 0) {
            throw Error(ErrorKind::Io, SystemMessage("Не удалось создать папку", workFolder_));
        }
        FileDescriptor folder(
            ::open(workFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) {
            throw Error(ErrorKind::Io, SystemMessage("Не удалось открыть папку", workFolder_));
        }
        return folder;
    }

    std::span<const std::uint8_t> ReadOuter(archive* outer) {
        const la_ssize_t n = archive_read_data(outer, outerBuffer_.data(), outerBuffer_.size());
        if (n < 0) ThrowArchiveError(outer, damaged_);
        return std::span<const std::uint8_t>(outerBuffer_.data(), static_cast<std::size_t>(n));
    }

    void WriteMember(archive* inner, int folder, const std::string& name,
                     const std::exception_ptr& cause) {
        const std::filesystem::path file = workFolder_ / name;
        const FileDescriptor out(::openat(
            folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() < 0) {
            throw Error(ErrorKind::Io, SystemMessage("Не удалось создать файл", file));
        }
        for (;;) {
            // archive_read_data fills the holes of sparse members with zeros.
            const la_ssize_t n = archive_read_data(inner, writeBuffer_.data(), writeBuffer_.size());
            if (n == 0) break;
            if (n < 0) ThrowArchiveError(inner, damaged_, cause);
            if (!WriteAll(out.get(), {writeBuffer_.data(), static_cast<std::size_t>(n)})) {
                throw Error(ErrorKind::Io, SystemMessage("Ошибка записи файла", file));
            }
        }
    }

    const std::filesystem::path& packageFile_;
    const std::filesystem::path& workFolder_;
    const std::string damaged_;
    Block outerBuffer_;
    Block writeBuffer_;
};

}  // namespace

bool UnpackPackage(const std::filesystem::path& packageFile,
                   const std::filesystem::path& workFolder) {
    return PackageUnpacker(packageFile, workFolder).Run();
}

}  // namespace kviron
