// The process exit code: one value, set by the last event (3 when the window is created, 1 for a
// failure or refusal, 2 for a cancel, 0 when an update completed); the program returns it when it
// ends. Thread-safe.
#pragma once

namespace kviron {

enum ExitCodeValue : int {
    kExitUpdated = 0,
    kExitFailed = 1,
    kExitCancelled = 2,
    kExitNothingDone = 3,
};

void SetExitCode(int code);
int ExitCode();

}  // namespace kviron
