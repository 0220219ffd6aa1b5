// The process exit code: one value, set by the last event (3 when the window is created, 1 for a
// failure or refusal, 2 for a cancel, 0 when an update completed, 4 to 6 for the outcomes of
// --skip-current and --check); the program returns it when it ends. Thread-safe.
#pragma once

#include <string_view>

namespace kviron {

enum ExitCodeValue : int {
    kExitUpdated = 0,
    kExitFailed = 1,
    kExitCancelled = 2,
    kExitNothingDone = 3,
    kExitCurrent = 4,       // nothing written: the device already runs the payload's version
    kExitWouldUpdate = 5,   // --check: an update would go on
    kExitCheckRefused = 6,  // --check: the update decision refuses
};

// Every exit code, in the order --help lists them.
inline constexpr int kExitCodes[] = {kExitUpdated,     kExitFailed,  kExitCancelled,
                                     kExitNothingDone, kExitCurrent, kExitWouldUpdate,
                                     kExitCheckRefused};

// The operator's text of a cancelled session (button, signal or time limit).
inline constexpr std::string_view kCancelText = "Процедура прервана пользователем";

void SetExitCode(int code);
int ExitCode();

// What an exit code means, as --help lists it ("обновление выполнено", …); empty for another code.
std::string_view ExitCodeMeaning(int code);

}  // namespace kviron
