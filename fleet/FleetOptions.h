// kviron-fleet's command line:
//   kviron-fleet INVENTORY --out DIR [--jobs N] [--deadline SECONDS] [--program PATH]
//                [--canary N] [--max-failed COUNT|PERCENT%] [--relay NAME] [--check] [--force]
//                [--clear-stop] [--quiet]
//   kviron-fleet --help
// (kviron-fleet merge has its own command line: fleet/MergeCommand.h.)
// Each option with a value takes it as the next argument or after "=". Given twice, the later
// one counts. A wrong command line is an error text (Russian) and exit code 1. Pure: touches no
// file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fleet/Scheduler.h"

namespace kviron::fleet {

// kviron-fleet's exit codes.
enum FleetExitCode : int {
    kFleetDone = 0,         // every device updated or already current (--check: surveyed)
    kFleetUsage = 1,        // a wrong command line or inventory, or the folder cannot be used:
                            // nothing started
    kFleetStopped = 2,      // SIGINT, SIGTERM or SIGHUP: the running devices were cancelled;
                            // SIGUSR1: drained (nothing more started, the running ones ended)
    kFleetFailures = 3,     // some devices failed
    kFleetEmergency = 4,    // the canary failed or --max-failed was exceeded: the rest not started;
                            // or such a stop still stands (--clear-stop lifts it)
    kFleetWriteFailed = 5,  // the journal or the results could not be written during the run:
                            // nothing more started, the running devices ended by themselves
};

struct FleetOptions {
    std::string inventory;
    std::string out;
    long jobs = 8;
    long deadlineSeconds = 3600;
    std::optional<std::string> program;
    long canary = 0;
    std::optional<FailureLimit> maxFailed;
    std::optional<std::string> relay;  // run only the rows of this relay
    bool check = false;
    bool force = false;
    bool clearStop = false;  // lift an emergency stop the journal records
    bool quiet = false;
    bool help = false;
};

struct FleetArguments {
    FleetOptions options;
    std::optional<std::string> error;  // the first fault, the operator's text
};

FleetArguments ParseFleetArguments(std::span<const std::string> arguments);

// The usage text of --help, the exit codes included.
std::string_view FleetUsage();

}  // namespace kviron::fleet
