#include "platform/TempFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/Error.h"

namespace kviron {

namespace {

[[noreturn]] void ThrowFolderError(const std::filesystem::path& folder, const std::string& why) {
    throw Error(ErrorKind::Io, "Временная папка " + folder.string() + " непригодна: " + why);
}

// An absolute path from the environment, or empty.
std::filesystem::path AbsoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

bool IsFolder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks that the open folder belongs to `uid` and narrows its mode to 0700. Returns what is
// wrong, or an empty text.
std::string MakePrivate(int fd, uid_t uid) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (st.st_uid != uid) return "она принадлежит другому пользователю";
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        return std::string("не удалось закрыть доступ другим: ") + std::strerror(errno);
    }
    return {};
}

}  // namespace

std::filesystem::path PrivateTempFolder() {
    const uid_t uid = ::geteuid();
    std::filesystem::path folder;
    const std::filesystem::path runtime = AbsoluteFromEnvironment("XDG_RUNTIME_DIR");
    if (!runtime.empty() && IsFolder(runtime)) {
        folder = runtime / "kviron-update";
    } else {
        std::filesystem::path base = AbsoluteFromEnvironment("TMPDIR");
        if (base.empty()) base = "/tmp";
        folder = base / ("kviron-update-" + std::to_string(uid));
    }

    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        ThrowFolderError(folder, std::strerror(errno));
    }
    // Checked through a descriptor opened without following links, so what is checked is what is
    // used.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const bool notFolder = errno == ELOOP || errno == ENOTDIR;
        ThrowFolderError(folder, notFolder ? "это не папка" : std::strerror(errno));
    }
    const std::string problem = MakePrivate(fd, uid);
    ::close(fd);
    if (!problem.empty()) ThrowFolderError(folder, problem);
    return folder;
}

WorkFolder::WorkFolder() {
    std::string pattern = (PrivateTempFolder() / "run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw Error(ErrorKind::Io,
                    "Не удалось создать рабочую папку " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

WorkFolder::~WorkFolder() {
    RemoveTree(path_);
}

void RemoveTree(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace kviron
