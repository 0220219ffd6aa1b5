// Files the program writes by name in a folder that may not be its own: the session log
// comlog.txt and the report file of an unattended run, in the operator's current folder. The
// program writes only into a regular file of its own user with a single name: a symbolic link,
// another user's file, a file with a second (hard) link or anything else found at the name is
// never written through; the name is taken over by a new file instead (the entry only, never
// what it points to). Callable from any thread; no state of their own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/FileDescriptor.h"

namespace kviron {

// Which file a name was opened as, so a later open can tell that the name still names it.
struct OwnFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool stream = false;  // a stream the name leads to (see CreateOwnFile), written as it is
};

// Opens `path` for writing, emptied: a new file (mode 0644 before the umask), or the present one
// when it is this user's own regular file with one link. A stream the operator named is written
// as it is, neither removed nor emptied: a character device or a FIFO at the name, a symbolic
// link to a FIFO, a terminal or the null device, or the system's links under /dev and /proc
// (/dev/stdout). A block device is refused. Anything else at the name is removed (the entry
// itself) and a new file created. On failure returns an
// invalid descriptor and sets `problem` to a short text (Russian) of why, such as "это
// символическая ссылка, и она не заменена: Operation not permitted" or the system's text for a
// read-only or full disk.
FileDescriptor CreateOwnFile(const std::filesystem::path& path, std::string& problem,
                             OwnFileIdentity* identity = nullptr);

// Opens `path` for appending when it still names the file `identity` describes (opened by
// CreateOwnFile): no link followed, same device and inode. Otherwise an invalid descriptor and
// `problem` set; errno-like texts as above. ENOENT leaves `problem` as "нет файла".
FileDescriptor AppendToOwnFile(const std::filesystem::path& path, const OwnFileIdentity& identity,
                               std::string& problem);

}  // namespace kviron
