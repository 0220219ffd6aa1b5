// The built kviron-sim as a child process for the simulator's process-level tests: started with a
// transcript in a fresh folder and --exit-after-seconds as a safety net, ready once it printed
// "Готов", always stopped (SIGTERM, then SIGKILL after 5 s) when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Stream.h"

namespace kviron::sim::testing {

class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> args) {
        folder_ =
            std::filesystem::temp_directory_path() /
            ("kviron-sim-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
        std::filesystem::create_directories(folder_);
        args.insert(args.begin(),
                    {KVIRON_SIM_PROGRAM, "--transcript", (folder_ / "transcript.jsonl").string(),
                     "--exit-after-seconds", "60"});
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
        if (result != 0) throw std::runtime_error("cannot start " + args[0]);
        // Wait (at most 10 s) for the line "Готов"; the lines before it name the links.
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find("Готов\n") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char buffer[512];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t blank = line.find(' ');
            if (blank != std::string::npos)
                printed_[line.substr(0, blank)] = line.substr(blank + 1);
        }
        ready_ = text.find("Готов\n") != std::string::npos;
    }
    ~SimProcess() {
        Stop();
        ::close(output_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Ready() const { return ready_; }
    // The value of the printed line "KEY VALUE".
    std::string Printed(const std::string& key) const {
        const auto it = printed_.find(key);
        return it == printed_.end() ? std::string() : it->second;
    }
    int Port(const std::string& key) const {
        const std::string value = Printed(key);
        return value.empty() ? 0 : std::stoi(value.substr(value.rfind(':') + 1));
    }
    // Waits up to `seconds` for the process to end by itself; true when it did with code 0.
    bool EndsWithin(int seconds) {
        for (int i = 0; i < seconds * 20 && pid_ > 0; ++i) {
            if (Reap(WNOHANG)) return exitCode_ == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pid_ <= 0 && exitCode_ == 0;
    }
    // SIGTERM, then SIGKILL if it has not ended after 5 s. Returns the exit code.
    int Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && !Reap(WNOHANG); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                Reap(0);
            }
        }
        return exitCode_;
    }
    std::string Transcript() const {
        try {
            const auto bytes = ReadWholeFile(folder_ / "transcript.jsonl");
            return std::string(bytes.begin(), bytes.end());
        } catch (const std::exception&) {
            return {};
        }
    }

  private:
    bool Reap(int flags) {
        int status = 0;
        if (::waitpid(pid_, &status, flags) != pid_) return false;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }
    static inline int count_ = 0;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int output_ = -1;
    int exitCode_ = -1;
    bool ready_ = false;
    std::map<std::string, std::string> printed_;
};

}  // namespace kviron::sim::testing
