// The session log packed for the support mail: a copy of the whole log as "comlog.txt" and a zip
// archive "comlog.zip" holding it, both in a folder the caller chooses (the private per-user
// temporary folder, PrivateTempFolder()). The support mail attaches the archive.
#pragma once

#include <filesystem>

namespace kviron {

// Writes the whole session log (the lines of ForEachLogLine, each ending with CR LF, as the log
// file has them) to `folder`/comlog.txt and packs it, deflated, as the single entry "comlog.txt"
// of `folder`/comlog.zip. Both files get mode 0600. An old comlog.zip is deleted first; both
// files are written under temporary names in `folder` and renamed into place, so a file or a
// symbolic link at either name is replaced, never followed, and no temporary file is left behind
// on failure. Neither the log nor the archive is ever held in memory as a whole.
//
// Returns the archive's path. Throws Error(Io) with the operator's text: "Не удалось записать
// файл "<folder/comlog.txt>": <reason>" when the copy of the log cannot be written, "Не удалось
// сжать файл "<folder/comlog.txt>"" when the archive cannot be made.
//
// Callable from any thread that does not hold the log's lock (not from inside ForEachLogLine);
// other threads' LogLine calls wait while the log is copied. `folder` should not be the folder
// of the log file itself: a line logged between the copy and its rename would be lost. One call
// at a time per folder.
std::filesystem::path WriteLogArchive(const std::filesystem::path& folder);

}  // namespace kviron
