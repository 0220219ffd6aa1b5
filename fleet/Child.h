// One device's run as a child process: the kviron-update command line of a row, and the process
// started from it with vfork and exec (no shell) in the device's folder, standard output and
// error appended to its output.txt (each attempt opened by a header line with its time, so a
// retry keeps what the earlier ones printed), standard input from /dev/null, in a process group
// of its own, with the default handling of every signal the runner handles and no descriptor of
// the runner but those three (every other is closed at exec).
//
// The child ends with the runner: before exec it asks for SIGTERM when its parent dies
// (PR_SET_PDEATHSIG) and ends at once when the parent is already gone (the parent's death came
// between fork and that request). Only the thread that started a child may reap it, and it must
// be the thread that lives as long as the runner (the death signal follows the parent thread).
#pragma once

#include <sys/types.h>

#include <csignal>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/Inventory.h"
#include "fleet/RunRecord.h"
#include "platform/FileDescriptor.h"

namespace kviron::fleet {

// The signals the runner handles: SIGINT, SIGTERM and SIGHUP stop it, SIGUSR1 drains it.
inline constexpr int kRunnerSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};

// How the child runs: the program and what the row and the runner's options add.
struct ChildSettings {
    std::filesystem::path program;
    std::filesystem::path out;  // DIR, absolute
    long deadlineSeconds = 3600;
    bool check = false;
    bool force = false;
};

// The arguments after the program: "auto:DIR/NAME/report.txt comlog --no-window --result
// DIR/NAME/result.json --deadline S --channel CH" and the row's other link options; the address
// of a Модем row as --modem-port; --check, or --skip-current unless forced.
std::vector<std::string> ChildArguments(const Device& device, const ChildSettings& settings);

// The run's deadline: the row's, or the runner's --deadline.
long DeadlineOf(const Device& device, const ChildSettings& settings);

class Child {
  public:
    // Starts `program` with `arguments` in `folder` (created when missing), output appended to
    // folder/output.txt after the line "=== Запуск `startedAt` ===". Throws Error(Io) with the
    // operator's text when it cannot.
    Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const std::filesystem::path& folder, std::string_view startedAt);
    // A child still running is killed (its group) and reaped.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    // Readable once the child has ended (a pidfd).
    int EndFd() const { return pidfd_.get(); }
    // Reaps the child when it has ended; nothing while it runs.
    std::optional<ChildEnd> TryReap();
    // Sends `signal` to the child's process group while it is not reaped.
    void Signal(int signal) const;

  private:
    pid_t pid_ = -1;
    FileDescriptor pidfd_;
};

}  // namespace kviron::fleet
