// The names of users and groups, from the system's account database (getpwuid_r, getgrgid_r),
// for texts and folder names. Each lookup is thread-safe and touches no file of ours.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kviron {

// The name of user `id`; nothing when the system knows none, or when it is empty or holds a
// '/' (so it can be used in a file name).
std::optional<std::string> UserNameOf(uid_t id);

// The name of group `id`; nothing when the system knows none.
std::optional<std::string> GroupNameOf(gid_t id);

}  // namespace kviron
