/*
 * Writes and reads whole files over raw descriptors. Writing goes to a temporary file that takes
 * the target's name only once its data is flushed; reading checks type and size on the open
 * descriptor, then collects the bytes up to a cap. Failures of the write path travel through errno
 * until WriteFileWhole throws, while the readers return theirs in the result.
 */
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Error.h"

namespace kviron {

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Clears a stale errno, so that callers can tell "nothing accepted" from a real error.
            if (n == 0) errno = 0;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool WriteAll(int fd, std::string_view text) {
    return WriteAll(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void WriteFileWhole(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // In the target's own folder, because rename cannot cross file systems: "/a/b.txt" gives
    // "/a/.b.txt.XXXXXX", whose X's mkostemp replaces in place.
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) throw Error(ErrorKind::Io, std::strerror(errno));
    // The order matters: mkostemp creates the file with mode 0600, so the mode is widened first,
    // and fsync precedes rename so that the final name never refers to unflushed data.
    const bool written = ::fchmod(fd.get(), 0644) == 0 && WriteAll(fd.get(), text) &&
                         ::fsync(fd.get()) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        // Taken before unlink, which may change errno.
        const std::string problem = errno != 0 ? std::strerror(errno) : "файл не записан";
        ::unlink(temporary.c_str());
        throw Error(ErrorKind::Io, problem);
    }
    // Makes the rename itself durable; a failure here is ignored, as the new file is already in
    // place.
    const FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.valid()) ::fsync(folderFd.get());
}

}  // namespace kviron

namespace kviron {

std::string SizeLimitText(std::size_t bytes) {
    // 16777216 gives "16 МиБ", 1000 gives "1000 байт".
    return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " МиБ"
                                   : std::to_string(bytes) + " байт";
}

ReadFileResult ReadRegularFd(int fd, std::size_t cap) {
    ReadFileResult result;
    const auto fail = [&](ReadFileProblem problem, std::string message) {
        result.problem = problem;
        result.message = std::move(message);
        // Drops what was read so far, so a failure never carries partial text.
        result.text.clear();
        return result;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(ReadFileProblem::Io, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(ReadFileProblem::NotRegular, "не обычный файл");
    const std::string tooLarge = "файл больше " + SizeLimitText(cap);
    if (static_cast<std::uint64_t>(st.st_size) > cap) {
        return fail(ReadFileProblem::TooLarge, tooLarge);
    }
    result.text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    // One byte past the size the file had: a file that grew meanwhile is read to the cap's end.
    for (;;) {
        if (have == result.text.size()) {
            if (have > cap) return fail(ReadFileProblem::TooLarge, tooLarge);
            // At most cap + 1 bytes: the extra one proves the file too large without reading
            // further. A 10-byte file fills its 10 bytes, grows to 65546 (under a larger cap),
            // reads 0 and is cut back to 10.
            result.text.resize(std::min(have + 65536, cap + 1));
        }
        const ssize_t got = ::pread(fd, result.text.data() + have, result.text.size() - have,
                                    static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(ReadFileProblem::Io, std::strerror(errno));
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    if (have > cap) return fail(ReadFileProblem::TooLarge, tooLarge);
    result.text.resize(have);
    return result;
}

ReadFileResult ReadRegularFile(const std::filesystem::path& path, std::size_t cap) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        ReadFileResult result;
        result.problem = errno == ENOENT ? ReadFileProblem::NotFound : ReadFileProblem::Io;
        result.message = errno == ENOENT ? "файл не найден" : std::strerror(errno);
        return result;
    }
    return ReadRegularFd(fd.get(), cap);
}

}  // namespace kviron
