// One run of kviron-fleet over a checked inventory: the journal read back (devices done before
// are skipped), the scheduler's decisions carried out with one child process per device, every
// start and end written to the journal, the view kept up to date, the results written at the
// end. The main loop is poll() on the children's pidfds and the stop signals' pipe, on the
// thread that started the children (their death signal follows it).
//
//   A run's deadline is the row's or --deadline; the child cancels itself then. Should it still
//   run kGuardGraceSeconds later, the runner sends SIGTERM to its process group, and SIGKILL
//   kKillGraceSeconds after that; the device has failed.
//   SIGINT or SIGTERM: nothing more starts, every running child gets SIGTERM, the runner waits for
//   them (SIGKILL after kStopWaitSeconds) and records them as cancelled: exit code 2. A second
//   signal sends SIGKILL at once.
#pragma once

#include <filesystem>

#include "fleet/FleetOptions.h"
#include "fleet/FleetView.h"
#include "fleet/Inventory.h"

namespace kviron::fleet {

inline constexpr long kGuardGraceSeconds = 15;
inline constexpr long kKillGraceSeconds = 5;
inline constexpr long kStopWaitSeconds = 10;

// Runs the fleet and returns kviron-fleet's exit code. `program` is the updater to start, `out`
// the run's folder (absolute, existing). Throws Error(Io) with the operator's text when the
// journal or the results cannot be written; the children still running are then stopped.
int RunFleet(const FleetOptions& options, const Inventory& inventory,
             const std::filesystem::path& program, const std::filesystem::path& out,
             FleetView& view);

}  // namespace kviron::fleet
