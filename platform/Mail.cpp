#include "platform/Mail.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kviron {

namespace {

using Clock = std::chrono::steady_clock;

// How long a tool is given to report a failure; one still running then has done its part (a mail
// client's compose window is open).
constexpr auto kToolWait = std::chrono::seconds(5);

struct ToolRun {
    int spawnError = 0;  // the system's error when it could not be started
    bool finished = false;
    int exitCode = 0;  // when finished: its exit code, or 128 + the signal that ended it
};

ToolRun RunTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    ToolRun run;
    run.spawnError = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (run.spawnError != 0) return run;
    const auto end = Clock::now() + kToolWait;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.finished = true;
            run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return run;
        }
        if (done < 0 || Clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running: its end is collected in the background, so it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return run;
}

}  // namespace

ComposeOutcome ComposeMail(const MailDraft& draft) {
    std::vector<std::string> args{"xdg-email", "--utf8", "--subject", draft.subject, "--body",
                                  draft.body};
    for (const std::string& address : draft.cc) args.insert(args.end(), {"--cc", address});
    for (const std::string& address : draft.bcc) args.insert(args.end(), {"--bcc", address});
    for (const auto& file : draft.attachments) args.insert(args.end(), {"--attach", file.string()});
    args.insert(args.end(), draft.to.begin(), draft.to.end());
    const ToolRun run = RunTool(args);
    if (run.spawnError != 0) {
        return {ComposeResult::NotAvailable, run.spawnError,
                "xdg-email: " + std::string(std::strerror(run.spawnError))};
    }
    if (!run.finished || run.exitCode == 0) return {ComposeResult::Composed, 0, ""};
    // The shell's codes for a command that was found but could not be run, or not found.
    if (run.exitCode == 126 || run.exitCode == 127) {
        return {ComposeResult::NotAvailable, run.exitCode,
                "xdg-email: код завершения " + std::to_string(run.exitCode)};
    }
    return {ComposeResult::Failed, run.exitCode,
            "xdg-email: код завершения " + std::to_string(run.exitCode)};
}

bool OpenUrl(const std::string& url) {
    const ToolRun run = RunTool({"xdg-open", url});
    return run.spawnError == 0 && (!run.finished || run.exitCode == 0);
}

std::string PercentEncode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kDigits[byte >> 4];
            encoded += kDigits[byte & 0x0F];
        }
    }
    return encoded;
}

}  // namespace kviron
