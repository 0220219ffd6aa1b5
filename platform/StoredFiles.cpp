/*
 * Hands out the path of a support file, placing it in the private temporary folder when needed.
 * ExtractStoredFile looks first in the record of paths placed in this run, then compares what lies
 * at the target with the program's own resource and writes the file when the two differ. One mutex
 * covers the whole call, so two threads asking for the same file cannot both be writing it. A
 * failed write comes back as an empty path.
 */
#include "platform/StoredFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/ProgramResources.h"
#include "platform/TempFolder.h"

namespace kviron {

namespace {

namespace fs = std::filesystem;

std::mutex recordLock;
// Callers hold recordLock while they use the returned reference.
std::vector<fs::path>& PlacedFiles() {
    static std::vector<fs::path> placed;
    return placed;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// True when the regular file at `path` (not followed if a link) holds exactly `content`.
bool SameContent(const fs::path& path, std::span<const std::uint8_t> content) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // The size is compared first, so a file of another length is turned down without being read.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != content.size()) {
        return false;
    }
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t offset = 0;
    while (offset < content.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // An early end, an error or an interrupted read counts as a mismatch; the cost is a
        // rewrite of the same content.
        if (n <= 0) return false;
        const auto count = static_cast<std::size_t>(n);
        if (offset + count > content.size() ||
            !std::equal(buffer.begin(), buffer.begin() + n, content.begin() + offset)) {
            return false;
        }
        offset += count;
    }
    return true;
}

// Writes `content` under a fresh temporary name beside `target` and renames it into place (which
// replaces a file or a link there without following it). False, with nothing left behind, on any
// failure.
bool WriteInPlace(const fs::path& target, std::span<const std::uint8_t> content) {
    // The temporary file shares the target's folder because rename cannot move a file between file
    // systems.
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid()) return false;
    const fs::path temporary = pattern;
    // The order matters: mode and content are complete and flushed before the rename makes them
    // visible under the final name.
    const bool written = ::fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), content) &&
                         ::fsync(fd.get()) == 0 && ::rename(pattern.c_str(), target.c_str()) == 0;
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace

std::string StoredFileResourceName(const std::string& fileName) {
    std::string name = fileName;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

fs::path ExtractStoredFile(const std::string& fileName) {
    std::lock_guard<std::mutex> guard(recordLock);
    std::vector<fs::path>& placed = PlacedFiles();
    const std::string wanted = Upper(fileName);
    for (auto it = placed.begin(); it != placed.end(); ++it) {
        // Letter case is ignored here, so a request for "A.PEM" is answered with the path placed
        // earlier as "a.pem".
        if (Upper(it->filename().string()) != wanted) continue;
        std::error_code error;
        if (fs::exists(*it, error)) return *it;
        // The erase invalidates the iterator, so the loop must end here; the file is then placed
        // afresh below.
        placed.erase(it);
        break;
    }
    if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." ||
        fileName == "..") {
        return {};
    }
    const std::optional<std::span<const std::uint8_t>> stored =
        OwnResources().RawData(StoredFileResourceName(fileName));
    fs::path target;
    try {
        target = PrivateTempFolder() / fileName;
    } catch (...) {
        return {};
    }
    // lstat describes a link itself, not what it points to, so a link counts as not regular.
    struct stat info {};
    const bool present = ::lstat(target.c_str(), &info) == 0;
    const bool regular = present && S_ISREG(info.st_mode);
    if (!stored) {
        if (!regular) return {};
    } else if (!regular || !SameContent(target, *stored)) {
        // A directory cannot be renamed over; anything else at the target is replaced.
        if (!WriteInPlace(target, *stored)) return {};
    }
    placed.push_back(target);
    return target;
}

}  // namespace kviron
