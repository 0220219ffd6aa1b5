/*
 * Reads a file through one descriptor: the type check and the reads act on the same open file, so
 * replacing the path in between changes nothing. The failures all leave through one helper.
 */
#include "fleet/CappedRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/FileDescriptor.h"

namespace kviron::fleet {

CappedRead ReadFileCapped(const std::filesystem::path& path, std::size_t cap) {
    CappedRead read;
    const auto fail = [&](CappedReadError error, const std::string& message) {
        // A read that fails after some blocks gives back no partial text.
        read.text.clear();
        read.error = error;
        read.message = "Файл " + path.string() + " " + message;
        return read;
    };
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return fail(CappedReadError::Open, "не открыт: " + std::string(std::strerror(errno)));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return fail(CappedReadError::Read, "не прочитан: " + std::string(std::strerror(errno)));
    }
    if (!S_ISREG(status.st_mode)) return fail(CappedReadError::NotRegular, "не обычный файл");
    char buffer[65536];
    // With a cap of 10 a 25-byte file ends at 11 bytes: the append is cut to cap + 1 - size, and
    // size 11 ends the loop.
    while (read.text.size() <= cap) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            return fail(CappedReadError::Read, "не прочитан: " + std::string(std::strerror(errno)));
        }
        if (got == 0) break;
        read.text.append(buffer,
                         std::min(static_cast<std::size_t>(got), cap + 1 - read.text.size()));
    }
    return read;
}

}  // namespace kviron::fleet
