#include "platform/TempFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/Accounts.h"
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

// Creates `folder` with mode 0700 when missing, then checks it as MakePrivate does through a
// descriptor opened without following links, so what is checked is what is used. Returns what is
// wrong, or an empty text.
std::string MakePrivateFolder(const std::filesystem::path& folder, uid_t uid) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const bool notFolder = errno == ELOOP || errno == ENOTDIR;
        return notFolder ? "это не папка" : std::strerror(errno);
    }
    const std::string problem = MakePrivate(fd, uid);
    ::close(fd);
    return problem;
}

// The base of the per-user folders: TMPDIR when it is an absolute path, otherwise /tmp.
std::filesystem::path TempBase() {
    std::filesystem::path base = AbsoluteFromEnvironment("TMPDIR");
    if (base.empty()) base = "/tmp";
    return base;
}

}  // namespace

std::optional<std::filesystem::path> ProvideRuntimeFolder() {
    const char* set = std::getenv("XDG_RUNTIME_DIR");
    if (set != nullptr && set[0] != '\0') return std::nullopt;
    const uid_t uid = ::geteuid();
    const std::filesystem::path folder =
        TempBase() / ("runtime-" + UserNameOf(uid).value_or(std::to_string(uid)));
    if (!MakePrivateFolder(folder, uid).empty()) return std::nullopt;
    if (::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1) != 0) return std::nullopt;
    return folder;
}

std::filesystem::path PrivateTempFolder() {
    const uid_t uid = ::geteuid();
    std::filesystem::path folder;
    const std::filesystem::path runtime = AbsoluteFromEnvironment("XDG_RUNTIME_DIR");
    if (!runtime.empty() && IsFolder(runtime)) {
        folder = runtime / "kviron-update";
    } else {
        folder = TempBase() / ("kviron-update-" + std::to_string(uid));
    }
    const std::string problem = MakePrivateFolder(folder, uid);
    if (!problem.empty()) ThrowFolderError(folder, problem);
    return folder;
}

namespace {

// Removes the work folders ("run-PID-XXXXXX") of runs whose process has ended without removing
// its own (killed, or a crash): each holds an unpacked package, and the private folder may live
// in memory (XDG_RUNTIME_DIR). A folder whose process still exists, or may (another user's
// process id), is left alone.
void RemoveFoldersOfEndedRuns(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("run-")) continue;
        const std::size_t dash = name.find('-', 4);
        if (dash == std::string::npos || dash == 4 || name.size() != dash + 7) continue;
        pid_t pid = 0;
        bool digits = true;
        for (std::size_t i = 4; i < dash && digits; ++i) {
            digits = name[i] >= '0' && name[i] <= '9' && pid < 100000000;
            pid = pid * 10 + (name[i] - '0');
        }
        if (!digits || pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == std::filesystem::file_type::directory) {
            RemoveTree(it->path());
        }
    }
}

}  // namespace

WorkFolder::WorkFolder() {
    const std::filesystem::path folder = PrivateTempFolder();
    RemoveFoldersOfEndedRuns(folder);
    std::string pattern = (folder / ("run-" + std::to_string(::getpid()) + "-XXXXXX")).string();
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
