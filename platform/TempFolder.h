// The private per-user temporary folder and per-process work folders inside it, so parallel runs
// never collide and nothing is written to a shared or root folder. Callable from any thread; the
// functions keep no state of their own.
#pragma once

#include <filesystem>
#include <optional>

namespace kviron {

// "$XDG_RUNTIME_DIR/kviron-update" when XDG_RUNTIME_DIR is an absolute path naming a folder,
// otherwise "$TMPDIR/kviron-update-<uid>" (TMPDIR defaulting to /tmp when unset, empty or
// relative). Created with mode 0700 when missing; a looser mode is narrowed to 0700. Throws
// Error(Io) naming the path when it cannot be created, is not a folder (a symbolic link counts as
// not one), belongs to another user or cannot be made private.
std::filesystem::path PrivateTempFolder();

// The runtime folder a window toolkit wants (XDG_RUNTIME_DIR), for a process that is about to
// start one. When XDG_RUNTIME_DIR is set and not empty, nothing is done. Otherwise
// "$TMPDIR/runtime-<user name>" (TMPDIR as above; the user's number when the account has no name)
// is created with mode 0700 when missing and set as XDG_RUNTIME_DIR of the process, after the
// same checks as PrivateTempFolder's (a symbolic link or another user's folder is refused, a looser
// mode of the user's own folder is narrowed to 0700); a folder that fails them is not used and
// the variable stays unset. Returns the folder set, or nothing. Not thread-safe (it sets a
// variable of the environment): call it before any thread starts.
std::optional<std::filesystem::path> ProvideRuntimeFolder();

// A fresh folder (mode 0700) inside PrivateTempFolder(), "run-PID-XXXXXX", removed with
// everything in it when the object goes away. The folders that runs which have ended left behind
// (a killed process removes nothing) are removed first. Throws Error(Io) when it cannot be
// created.
class WorkFolder {
  public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Removes a file or folder tree without following symbolic links; errors are ignored.
void RemoveTree(const std::filesystem::path& path) noexcept;

}  // namespace kviron
