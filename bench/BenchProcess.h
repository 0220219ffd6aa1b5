// What the process-level benchmarks share: children started in a folder of their own with an
// environment without the caller's display and settings, their wall and CPU time and peak memory,
// time stamps of the updater's log, the signed demo package and stamped program they measure, the
// installation's settings, and the simulated HTTP device.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SettingsStore.h"

extern char** environ;

namespace kviron::bench {

namespace fs = std::filesystem;

struct Finished {
    int code = -1;  // exit code, or -1 when killed or not started
    double seconds = 0;
    double cpuSeconds = 0;
    long peakBytes = 0;
};

// The environment of the children: the caller's, with the folders of `home` and no display.
inline std::vector<std::string> ChildEnvironment(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" ||
            name == "XDG_CONFIG_HOME" || name == "XDG_RUNTIME_DIR" || name == "HOME") {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    env.push_back("HOME=" + home.string());
    return env;
}

// Starts `args` in `folder` with standard output and error to `output`; -1 when it failed.
inline pid_t Spawn(std::vector<std::string> args, const fs::path& folder, const fs::path& output,
                   std::vector<std::string> env) {
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? child : -1;
}

// Runs `args` to its end (killed after `limit`): exit code, wall and CPU time, peak memory.
inline Finished Run(const std::vector<std::string>& args, const fs::path& folder,
                    const fs::path& output, const std::vector<std::string>& env,
                    std::chrono::seconds limit = std::chrono::seconds(120)) {
    using Clock = std::chrono::steady_clock;
    Finished result;
    const auto start = Clock::now();
    const pid_t child = Spawn(args, folder, output, env);
    if (child < 0) return result;
    int status = 0;
    rusage usage{};
    for (;;) {
        if (wait4(child, &status, WNOHANG, &usage) == child) break;
        if (Clock::now() - start > limit) kill(child, SIGKILL);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                        usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peakBytes = usage.ru_maxrss * 1024L;
    return result;
}

// The middle value of `values` (the upper one of an even count); `values` must not be empty.
template <typename T>
T Median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A throw-away folder for benchmark `name` with the settings and runtime folders the children
// use (created; the runtime folder private).
inline fs::path BenchFolder(const std::string& name) {
    const fs::path folder =
        fs::temp_directory_path() / ("kviron-" + name + "-" + std::to_string(getpid()));
    fs::create_directories(folder / "config" / "Norvik-E");
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    return folder;
}

// The value kviron-sim printed after `key` and a blank (such as "TCP 127.0.0.1:5001"), once it
// is ready; empty when it did not get ready within 10 s.
inline std::string WaitForPrinted(const fs::path& output, const std::string& key) {
    for (int i = 0; i < 200; ++i) {
        const std::string text = ReadText(output);
        const std::size_t at = text.find(key + " ");
        if (text.find("Готов\n") != std::string::npos && at != std::string::npos) {
            const std::size_t from = at + key.size() + 1;
            return text.substr(from, text.find('\n', from) - from);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// Prints `what` (and the text of `output`) as the benchmark `name`'s failure, removes `folder`
// and ends the process.
[[noreturn]] inline void Fail(const char* name, const std::string& what, const fs::path& folder,
                              const fs::path& output = {}) {
    std::fprintf(stderr, "%s: %s\n", name, what.c_str());
    if (!output.empty()) std::fprintf(stderr, "%s\n", ReadText(output).c_str());
    fs::remove_all(folder);
    std::exit(1);
}

// Seconds of the day of a log line's time stamp ("HH:MM:SS.micro" before the first tab).
inline std::optional<double> StampOf(const std::string& line) {
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%lf\t", &hours, &minutes, &seconds) != 3) return {};
    return hours * 3600.0 + minutes * 60 + seconds;
}

// The signed package with one extra file of `extra` bytes, made by kviron-mkpayload with the
// build's demo key (the simulator verifies with its public half); empty when that failed (its
// output is in folder/mkpayload.out).
inline std::optional<fs::path> MakePackage(const fs::path& build, const fs::path& folder,
                                           std::int64_t extra,
                                           const std::vector<std::string>& env) {
    const fs::path out = folder / "payload";
    fs::create_directories(out);
    fs::copy_file(build / "demo-payload" / "demo-private.pem", out / "demo-private.pem",
                  fs::copy_options::overwrite_existing);
    const Finished made =
        Run({KVIRON_MKPAYLOAD, "--out", out.string(), "--lib", KVIRON_DEMO_LIBRARY, "--test",
             KVIRON_DEMO_TEST, "--extra-file", "firmware.bin", std::to_string(extra)},
            folder, folder / "mkpayload.out", env);
    if (made.code != 0) return std::nullopt;
    return out / "package.tar";
}

// The signed package made as near to `target` bytes as one correction gets it (the demo data
// packs to about half, so a first package with 2 * target extra bytes tells the ratio), and the
// size of its extra file "firmware.bin". A failure ends benchmark `name`.
struct NearPackage {
    fs::path path;
    std::int64_t extraBytes = 0;
};
inline NearPackage MakePackageNear(const char* name, const fs::path& build, const fs::path& folder,
                                   std::int64_t target, const std::vector<std::string>& env) {
    const auto make = [&](std::int64_t extra) {
        const std::optional<fs::path> made = MakePackage(build, folder, extra, env);
        if (!made) Fail(name, "kviron-mkpayload failed", folder, folder / "mkpayload.out");
        return NearPackage{*made, extra};
    };
    const fs::path first = make(2 * target).path;
    const double packed =
        static_cast<double>(fs::file_size(first)) / static_cast<double>(2 * target);
    return make(static_cast<std::int64_t>(static_cast<double>(target) / packed));
}

// The release's program stamped as an update of `kind` ("AUF" firmware, "AUL.<machine>" system
// image, "AUJ" applets) described as `description`, carrying `file` as its stored file 1 named
// `name`, at `program`; false when kviron-stamp failed (its output is in folder/stamp.out).
inline bool StampProgramAs(const fs::path& build, const std::string& kind,
                           const std::string& description, const std::string& name,
                           const fs::path& file, const fs::path& program, const fs::path& folder,
                           const std::vector<std::string>& env) {
    return Run({(build / "kviron-stamp").string(), "--in", (build / "bare/kviron-update").string(),
                "--out", program.string(), "--file", "1", name, file.string(), "--string", "32767",
                kind, "--version", "13.997.0.0", "--version-string",
                "FileDescription=" + description, "--version-string",
                "ProductVersion=" + kind + " 13.997.00.9999.5560"},
               folder, folder / "stamp.out", env)
               .code == 0;
}

// The release's firmware program stamped with `package` as its firmware payload, at `program`;
// false when kviron-stamp failed (its output is in folder/stamp.out).
inline bool StampProgram(const fs::path& build, const fs::path& package, const fs::path& program,
                         const fs::path& folder, const std::vector<std::string>& env) {
    return StampProgramAs(build, "AUF", "Обновление встроенного ПО (firmware) УСПД КВИРОН-7",
                          "package.tar", package, program, folder, env);
}

// Provisions the installation's credentials into `settings` with kviron-credentials: the
// administrator's pair for unattended runs and one table set ("login:password" each); false when
// it failed (its output is in folder/credentials.out).
inline bool Provision(const fs::path& build, const fs::path& settings, const std::string& admin,
                      const std::string& service, const fs::path& folder,
                      const std::vector<std::string>& env) {
    const auto pair = [](const std::string& text) {
        const std::size_t colon = text.find(':');
        return "{\"login\": \"" + text.substr(0, colon) + "\", \"password\": \"" +
               text.substr(colon + 1) + "\"}";
    };
    {
        std::ofstream provision(folder / "provision.json");
        provision << "{\"auto\": " << pair(admin) << ", \"table\": [" << pair(service) << "]}";
    }
    return Run({(build / "kviron-credentials").string(), "--settings", settings.string(),
                "--import", (folder / "provision.json").string()},
               folder, folder / "credentials.out", env)
               .code == 0;
}

// The installation's settings file in `folder`, with the credentials provisioned into it as
// Provision does; a failure ends benchmark `name`.
inline fs::path ProvisionInstallation(const char* name, const fs::path& build,
                                      const fs::path& folder, const std::string& admin,
                                      const std::string& service,
                                      const std::vector<std::string>& env) {
    const fs::path settings = folder / "config" / "Norvik-E" / "VodeVadiva4000.json";
    if (!Provision(build, settings, admin, service, folder, env)) {
        Fail(name, "kviron-credentials failed", folder, folder / "credentials.out");
    }
    return settings;
}

// What a packet-link benchmark measures: the signed package with an extra file (the demo data
// packs to about half, so `extra` bytes give about extra / 2 more), the release's program stamped
// with it at folder/kviron-update, and the installation's credentials provisioned in the folder's
// settings. A failure ends benchmark `name`.
struct StampedRelease {
    fs::path program;
    std::int64_t packageSize = 0;
};
inline StampedRelease PrepareRelease(const char* name, const fs::path& build,
                                     const fs::path& folder, std::int64_t extra,
                                     const std::string& admin, const std::string& service,
                                     const std::vector<std::string>& env) {
    const std::optional<fs::path> package = MakePackage(build, folder, extra, env);
    if (!package) Fail(name, "kviron-mkpayload failed", folder, folder / "mkpayload.out");
    StampedRelease release{folder / "kviron-update",
                           static_cast<std::int64_t>(fs::file_size(*package))};
    if (!StampProgram(build, *package, release.program, folder, env)) {
        Fail(name, "kviron-stamp failed", folder, folder / "stamp.out");
    }
    ProvisionInstallation(name, build, folder, admin, service, env);
    return release;
}

// A simulated device: kviron-sim with `options` (version, credentials, transcript...) on a free
// loopback HTTP port, stopped (SIGTERM) and waited for when destroyed.
class SimulatedDevice {
  public:
    SimulatedDevice(const fs::path& sim, const fs::path& folder,
                    const std::vector<std::string>& env, const std::vector<std::string>& options) {
        const fs::path output = folder / "sim.out";
        std::vector<std::string> args = {sim.string(), "--http", "0", "--exit-after-seconds",
                                         "300"};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = Spawn(args, folder, output, env);
        if (pid_ > 0) address_ = WaitForPrinted(output, "HTTP");
    }
    ~SimulatedDevice() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;
    // "127.0.0.1:PORT", or empty when the simulator did not get ready.
    const std::string& Address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// The entries of an operator who chose HTTP to the device at `address` ("127.0.0.1:PORT"),
// written into the installation's `settings`.
inline void ChooseHttpDevice(const fs::path& settings, const std::string& address) {
    SettingsStore store(settings);
    store.WriteString(kProgramSettingsKey, "cbCOM_Text", "HTTP");
    store.WriteString(kProgramSettingsKey, "edIP_Text", address);
    store.Save();
}

}  // namespace kviron::bench
