#include "platform/OwnFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kviron {

namespace {

constexpr int kWriteFlags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Why the entry at a name cannot be written into; empty when it is this user's own regular file
// with one name.
std::string ForeignEntry(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "это символическая ссылка";
    if (!S_ISREG(st.st_mode)) return "это не обычный файл";
    if (st.st_uid != ::geteuid()) return "файл принадлежит другому пользователю";
    if (st.st_nlink != 1) return "у файла есть другие имена (жёсткие ссылки)";
    return {};
}

void Remember(const struct stat& st, OwnFileIdentity* identity) {
    if (identity != nullptr) *identity = {st.st_dev, st.st_ino};
}

// A stream the operator may name as the file (see CreateOwnFile): `st` from lstat of the name,
// `target` from stat through it. The system's own names (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N) lead wherever the run's output goes, a file included.
bool IsStream(const std::filesystem::path& path, const struct stat& st, const struct stat& target) {
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return true;
    if (!S_ISLNK(st.st_mode) || S_ISBLK(target.st_mode) || S_ISDIR(target.st_mode)) return false;
    const std::string name = path.lexically_normal().string();
    if (name.starts_with("/dev/") || name.starts_with("/proc/")) return true;
    if (S_ISFIFO(target.st_mode)) return true;
    if (!S_ISCHR(target.st_mode)) return false;
    // The null device (1, 3) and terminals (pseudo-terminals 136-143, consoles and serial
    // terminals 4, the controlling terminal 5); never another device a link may point to.
    const unsigned major = ::major(target.st_rdev), minor = ::minor(target.st_rdev);
    return (major == 1 && minor == 3) || major == 4 || major == 5 || (major >= 136 && major <= 143);
}

// Drops O_NONBLOCK (wanted only while opening: a FIFO at the name must not block the open).
void Blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

FileDescriptor CreateOwnFile(const std::filesystem::path& path, std::string& problem,
                             OwnFileIdentity* identity) {
    problem.clear();
    std::string foreign;
    for (int attempt = 0; attempt < 3; ++attempt) {
        FileDescriptor fd(::open(path.c_str(), kWriteFlags | O_CREAT | O_EXCL, 0644));
        struct stat st {};
        if (fd.valid()) {
            if (::fstat(fd.get(), &st) != 0) break;
            Blocking(fd.get());
            Remember(st, identity);
            return fd;
        }
        if (errno != EEXIST) {
            problem = std::strerror(errno);
            return FileDescriptor();
        }
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile: create it
        struct stat target {};
        if (S_ISBLK(st.st_mode)) {
            problem = "это блочное устройство";  // never written, never removed
            return FileDescriptor();
        }
        if (::stat(path.c_str(), &target) == 0 && IsStream(path, st, target)) {
            // Written as it is: a FIFO without a reader fails the open (ENXIO), never blocks it.
            fd = FileDescriptor(::open(path.c_str(), (kWriteFlags & ~O_NOFOLLOW)));
            struct stat opened {};
            if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) {
                problem = std::strerror(errno);
                return FileDescriptor();
            }
            if (opened.st_dev != target.st_dev || opened.st_ino != target.st_ino) continue;
            Blocking(fd.get());
            if (identity != nullptr) *identity = {opened.st_dev, opened.st_ino, true};
            return fd;
        }
        foreign = ForeignEntry(st);
        if (foreign.empty()) {
            fd = FileDescriptor(::open(path.c_str(), kWriteFlags));
            struct stat opened {};
            if (fd.valid() && ::fstat(fd.get(), &opened) == 0 && opened.st_dev == st.st_dev &&
                opened.st_ino == st.st_ino && ForeignEntry(opened).empty()) {
                if (::ftruncate(fd.get(), 0) != 0) {
                    problem = std::strerror(errno);
                    return FileDescriptor();
                }
                Blocking(fd.get());
                Remember(opened, identity);
                return fd;
            }
            if (!fd.valid() && errno != ELOOP && errno != ENOENT) {
                problem = std::strerror(errno);
                return FileDescriptor();
            }
            continue;  // replaced meanwhile: look again
        }
        // Not ours to write into: the entry gives way to a new file.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            problem = foreign + " (заменить не удалось: " + std::strerror(errno) + ")";
            return FileDescriptor();
        }
    }
    problem = foreign.empty() ? "имя занято другим файлом" : foreign + " (заменить не удалось)";
    return FileDescriptor();
}

FileDescriptor AppendToOwnFile(const std::filesystem::path& path, const OwnFileIdentity& identity,
                               std::string& problem) {
    problem.clear();
    FileDescriptor fd(::open(
        path.c_str(), (identity.stream ? kWriteFlags & ~O_NOFOLLOW : kWriteFlags) | O_APPEND));
    if (!fd.valid()) {
        problem = errno == ENOENT  ? "нет файла"
                  : errno == ELOOP ? "это символическая ссылка"
                                   : std::strerror(errno);
        return FileDescriptor();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != identity.device ||
        st.st_ino != identity.inode || (!identity.stream && !ForeignEntry(st).empty())) {
        problem = "имя называет теперь другой файл";
        return FileDescriptor();
    }
    Blocking(fd.get());
    return fd;
}

}  // namespace kviron
