/*
 * Keeps the process exit code in one atomic integer, so threads can store and read it without a
 * lock, and the last store wins. Until something is stored it reads as 0, the code of a completed
 * update.
 */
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

// The texts are string literals, so the returned view stays valid for the whole run.
std::string_view ExitCodeMeaning(int code) {
    switch (code) {
        case kExitUpdated:
            return "обновление выполнено";
        case kExitFailed:
            return "ошибка, отказ от обновления или неверная командная строка";
        case kExitCancelled:
            return "процедура прервана пользователем";
        case kExitNothingDone:
            return "ничего не сделано (например, окно закрыто до начала сеанса)";
        case kExitCurrent:
            return "уже на этой версии";
        case kExitWouldUpdate:
            return "проверка: нужно обновление";
        case kExitCheckRefused:
            return "проверка: обновление отклонено";
        default:
            return {};
    }
}

}  // namespace kviron
