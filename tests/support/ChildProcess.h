// Test support: a program started as a child process with an environment of the test's choosing,
// its standard output and error in a file, always stopped when the object goes away (SIGTERM, then
// SIGKILL after 5 s). Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kviron::testing {

// The current environment with `changes` applied: a value replaces or adds the variable, an
// empty optional removes it.
inline std::vector<std::string> EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!changes.contains(name)) result.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

class ChildProcess {
  public:
    // Starts `args` (args[0] is a path, or a name looked up in PATH). `output` receives standard
    // output and error. Descriptors without FD_CLOEXEC are inherited (a pipe the child reports
    // on). Throws when the program cannot be started.
    ChildProcess(std::vector<std::string> args, const std::vector<std::string>& environment,
                 const std::filesystem::path& output) {
        Actions actions;
        posix_spawn_file_actions_addopen(&actions.actions, 1, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions.actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
        Spawn(std::move(args), environment, actions);
    }
    // The same with standard output on the descriptor `output` (the write end of a pipe) and
    // standard error shared with the test.
    ChildProcess(std::vector<std::string> args, const std::vector<std::string>& environment,
                 int output) {
        Actions actions;
        posix_spawn_file_actions_adddup2(&actions.actions, output, 1);
        Spawn(std::move(args), environment, actions);
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Running() {
        if (pid_ > 0) Reap(WNOHANG);
        return pid_ > 0;
    }
    // Waits up to `limit` for the process to end by itself; its exit code (128 + signal number
    // when a signal ended it), or nothing when it is still running.
    std::optional<int> WaitFor(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && !Reap(WNOHANG) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) return std::nullopt;
        return exitCode_;
    }
    // SIGTERM, then SIGKILL if it has not ended after 5 s. Returns the exit code.
    int Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!WaitFor(std::chrono::seconds(5))) {
                ::kill(pid_, SIGKILL);
                Reap(0);
            }
        }
        return exitCode_;
    }
    pid_t Pid() const { return pid_; }

  private:
    struct Actions {
        Actions() { posix_spawn_file_actions_init(&actions); }
        ~Actions() { posix_spawn_file_actions_destroy(&actions); }
        posix_spawn_file_actions_t actions;
    };
    void Spawn(std::vector<std::string> args, std::vector<std::string> environment,
               const Actions& actions) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions.actions, nullptr, argv.data(), envp.data()) !=
            0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + args[0]);
        }
    }
    bool Reap(int flags) {
        int status = 0;
        if (::waitpid(pid_, &status, flags) != pid_) return false;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

}  // namespace kviron::testing
