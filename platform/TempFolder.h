// The private per-user temporary folder and per-process work folders inside it, so parallel runs
// never collide and nothing is written to a shared or root folder. Callable from any thread; the
// functions keep no state of their own.
#pragma once

#include <filesystem>

namespace kviron {

// "$XDG_RUNTIME_DIR/kviron-update" when XDG_RUNTIME_DIR is an absolute path naming a folder,
// otherwise "$TMPDIR/kviron-update-<uid>" (TMPDIR defaulting to /tmp when unset, empty or
// relative). Created with mode 0700 when missing; a looser mode is narrowed to 0700. Throws
// Error(Io) naming the path when it cannot be created, is not a folder (a symbolic link counts as
// not one), belongs to another user or cannot be made private.
std::filesystem::path PrivateTempFolder();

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
