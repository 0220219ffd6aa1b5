/*
 * Turns numeric user and group ids into names through the reentrant lookups, with a buffer per
 * call, and gives nothing on any failure.
 */
#include "platform/Accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <vector>

namespace kviron {

namespace {

// Big enough for any entry of a local or directory account database.
constexpr std::size_t kEntryBuffer = 16384;

}  // namespace

std::optional<std::string> UserNameOf(uid_t id) {
    std::vector<char> buffer(kEntryBuffer);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An unknown id is no error: the call returns 0 and leaves found null, so both are tested.
    if (::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || found->pw_name[0] == '\0' ||
        std::strchr(found->pw_name, '/') != nullptr) {
        return std::nullopt;
    }
    // pw_name points into buffer, so it is copied before buffer goes.
    return std::string(found->pw_name);
}

std::optional<std::string> GroupNameOf(gid_t id) {
    std::vector<char> buffer(kEntryBuffer);
    struct group entry {};
    struct group* found = nullptr;
    // Unlike in a user name, a '/' is let through here.
    if (::getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->gr_name == nullptr || found->gr_name[0] == '\0') {
        return std::nullopt;
    }
    return std::string(found->gr_name);
}

}  // namespace kviron
