#include "session/ExitCode.h"

#include <atomic>

namespace kviron {

namespace {
std::atomic<int> exitCode{kExitUpdated};
}

void SetExitCode(int code) {
    exitCode.store(code);
}

int ExitCode() {
    return exitCode.load();
}

}  // namespace kviron
