// The built kviron-sim as a child process for the simulator's process-level tests: started with a
// transcript in a fresh folder and --exit-after-seconds as a safety net, ready once it printed
// "Готов", always stopped (SIGTERM, then SIGKILL after 5 s) when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Stream.h"
#include "tests/support/ChildProcess.h"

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
        output_ = out[0];
        try {
            child_ = std::make_unique<kviron::testing::ChildProcess>(
                std::move(args), kviron::testing::EnvironmentWith({}), out[1]);
        } catch (...) {
            ::close(out[0]);
            ::close(out[1]);
            throw;
        }
        ::close(out[1]);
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
        output_text_ = text;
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
    // Waits up to `seconds` for the printed line `line` (after "Готов" too); true once it came.
    bool WaitPrinted(const std::string& line, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (output_text_.find(line + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char buffer[512];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_text_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Waits up to `seconds` for the process to end by itself; true when it did with code 0.
    bool EndsWithin(int seconds) { return child_->WaitFor(std::chrono::seconds(seconds)) == 0; }
    // SIGTERM, then SIGKILL if it has not ended after 5 s. Returns the exit code.
    int Stop() { return child_ ? child_->Stop() : -1; }
    std::string Transcript() const {
        try {
            const auto bytes = ReadWholeFile(folder_ / "transcript.jsonl");
            return std::string(bytes.begin(), bytes.end());
        } catch (const std::exception&) {
            return {};
        }
    }

  private:
    static inline int count_ = 0;
    std::filesystem::path folder_;
    std::unique_ptr<kviron::testing::ChildProcess> child_;
    int output_ = -1;
    bool ready_ = false;
    std::string output_text_;
    std::map<std::string, std::string> printed_;
};

}  // namespace kviron::sim::testing
