// One run of kviron-fleet over a checked inventory: the journal read back (devices done before
// are skipped), the scheduler's decisions carried out with one child process per device, every
// start and end written to the journal, the view kept up to date, the results written at the
// end. The main loop is poll() on the children's pidfds and the stop signals' pipe, on the
// thread that started the children (their death signal follows it).
//
//   A run's deadline is the row's or --deadline; the child cancels itself then. Should it still
//   run kGuardGraceSeconds later, the runner sends SIGTERM to its process group, and SIGKILL
//   kKillGraceSeconds after that; the device has failed.
//   SIGINT, SIGTERM or SIGHUP (unless the runner was started with it ignored, under nohup):
//   nothing more starts, every running child gets SIGTERM, the runner
//   waits for them (SIGKILL after kStopWaitSeconds) and records them as cancelled: exit code 2. A
//   second signal sends SIGKILL at once. SIGUSR1 (drain): nothing more starts, the running
//   children end by themselves; results "stopped":"drain", exit code 2.
//
//   The folder belongs to one release: a journal whose "run" lines name another is refused
//   before anything starts (exit code 1, the journal untouched); only a record of this release
//   counts as done. An emergency stop (--canary, --max-failed) is written to the journal and
//   stands: a later run starts nothing, writes the results from the journal and exits with 4,
//   until --clear-stop. At its start the runner removes DIR/results.json and results.csv, so
//   old results never pass for this run's; they are written whole at the end.
//   A journal or results write that fails: nothing more starts, the running children end by
//   themselves, the rest is written as far as it can be, exit code 5.
#pragma once

#include <filesystem>

#include "fleet/FleetOptions.h"
#include "fleet/FleetView.h"
#include "fleet/Inventory.h"
#include "fleet/Release.h"

namespace kviron::fleet {

inline constexpr long kGuardGraceSeconds = 15;
inline constexpr long kKillGraceSeconds = 5;
inline constexpr long kStopWaitSeconds = 10;
// The most a child's result.json may hold; a bigger one counts as damaged.
inline constexpr std::size_t kResultFileCap = 1u << 20;

// Runs the fleet and returns kviron-fleet's exit code. `program` is the updater to start and
// `release` what it carries, `out` the run's folder (absolute, existing). Throws Error(Io) with
// the operator's text, before anything has started, when the journal cannot be opened, read or
// begun (another runner holds it, it is no regular file or bigger than kJournalCap).
int RunFleet(const FleetOptions& options, const Inventory& inventory,
             const std::filesystem::path& program, const Release& release,
             const std::filesystem::path& out, FleetView& view);

}  // namespace kviron::fleet
