// Support files that travel inside the program as raw data resources and are written out to the
// private per-user temporary folder when first needed. The resource of a file is named after it
// with every full stop as an underscore ("devices-ca.pem" is "DEVICES-CA_PEM"; letter case does not
// matter). A process-wide record keeps the paths placed during this run.
//
// The file is written under a temporary name in the same folder and renamed into place, so the
// final name never holds a half-written file, and a symbolic link planted at the target is
// replaced, never followed. Callable from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace kviron {

// The full path of stored file `fileName` (no folder part) in PrivateTempFolder(), or an empty
// path when there is none to give:
//   - a path placed earlier in this run whose file still exists is returned as it is;
//   - no file at the target: the stored file is written (mode 0600); none stored gives empty;
//   - a regular file equal to the stored one in size and content is used without writing; one
//     that differs is replaced; with no stored file, the file there is used as it is;
//   - anything else at the target (a symbolic link, a folder) is replaced by the stored file, or
//     gives empty when nothing is stored or it cannot be replaced.
// Every failure (no temporary folder, a write or rename that fails) gives an empty path and leaves
// nothing behind; nothing is logged.
std::filesystem::path ExtractStoredFile(const std::string& fileName);

// The resource name of a stored file: the file name with every "." as "_".
std::string StoredFileResourceName(const std::string& fileName);

}  // namespace kviron
