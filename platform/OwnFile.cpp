#include "platform/OwnFile.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    FileDescriptor fd(::open(path.c_str(), kWriteFlags | O_APPEND));
    if (!fd.valid()) {
        problem = errno == ENOENT  ? "нет файла"
                  : errno == ELOOP ? "это символическая ссылка"
                                   : std::strerror(errno);
        return FileDescriptor();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != identity.device ||
        st.st_ino != identity.inode || !ForeignEntry(st).empty()) {
        problem = "имя называет теперь другой файл";
        return FileDescriptor();
    }
    Blocking(fd.get());
    return fd;
}

}  // namespace kviron
