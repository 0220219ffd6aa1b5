// Unpacking of the stored signed package for devices that take its files one by one (part of the
// files-to-send list). Called on the session thread.
#pragma once

#include <filesystem>

namespace kviron {

// Unpacks `packageFile` (an outer tar with a member named "package.tgz" in any letter case, which
// is gzip data holding an inner tar) into `workFolder`:
//   - an existing `workFolder` is removed first (stale files never reach the list), then created
//     with mode 0700; its parent folder must exist;
//   - every regular file of the inner tar lands in `workFolder` under its base name (folders are
//     dropped; of two files with the same base name the later wins);
//   - directory members, links, devices, names that are empty, "." or ".." yield nothing, and
//     nothing is ever written outside `workFolder`;
//   - of several members named "package.tgz" the last one counts.
// Returns true when the inner tar held at least one member (of any type), false when it was
// empty. Throws Error(NotFound) when `packageFile` does not exist or has no "package.tgz" member,
// Error(Format) or Error(Checksum) for damaged data (the gzip trailer is checked after the files
// are written; after an error `workFolder` may hold some of them), Error(Io) when files cannot be
// read or written. No intermediate files are made: the package is streamed through.
bool UnpackPackage(const std::filesystem::path& packageFile,
                   const std::filesystem::path& workFolder);

}  // namespace kviron
