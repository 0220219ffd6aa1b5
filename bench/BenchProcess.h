// What the process-level benchmarks share: children started in a folder of their own with an
// environment without the caller's display and settings, one at a time or several at once, their
// wall and CPU time and peak memory (and, on request, their memory sampled from /proc while they
// run), time stamps of the updater's log, the signed demo package and stamped program they
// measure, the installation's settings, and the simulated HTTP device.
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
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// Memory of a process as /proc shows it, in bytes. Private is Private_Clean plus Private_Dirty:
// the pages no other process maps, file pages included; its dirty pages are what the kernel cannot
// simply drop and read again from a file.
struct MemoryUse {
    long rss = 0;
    long pss = 0;  // shared pages divided among the processes that map them
    long privateBytes = 0;
    long privateDirty = 0;

    MemoryUse& operator+=(const MemoryUse& other) {
        rss += other.rss;
        pss += other.pss;
        privateBytes += other.privateBytes;
        privateDirty += other.privateDirty;
        return *this;
    }
};

// One mapping of /proc/PID/smaps: its path (empty for an anonymous one, "[heap]", "[stack]", a
// file's path with " (deleted)" after a removed file), its size and its use, and how much of its
// Rss is file pages mapped as whole huge pages (FilePmdMapped).
struct Mapping {
    std::string path;
    long size = 0;
    MemoryUse use;
    long filePmdMapped = 0;
};

// Adds the field of a /proc line to `use` when it is Rss, Pss, Private_Clean or Private_Dirty;
// false when the line is no "Name:   123 kB" field at all.
inline bool AddMemoryField(const std::string& line, MemoryUse& use) {
    char name[64] = {};
    long kib = 0;
    if (std::sscanf(line.c_str(), "%63[^:]: %ld kB", name, &kib) != 2) return false;
    const std::string field = name;
    if (field == "Rss") {
        use.rss += kib * 1024;
    } else if (field == "Pss") {
        use.pss += kib * 1024;
    } else if (field == "Private_Clean") {
        use.privateBytes += kib * 1024;
    } else if (field == "Private_Dirty") {
        use.privateBytes += kib * 1024;
        use.privateDirty += kib * 1024;
    }
    return true;
}

// The process's memory from /proc/PID/smaps_rollup; nothing once it has ended (a process that has
// exited but is not yet waited for has no memory left to read).
inline std::optional<MemoryUse> ReadMemoryUse(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    MemoryUse use;
    bool any = false;
    for (std::string line; std::getline(in, line);) any = AddMemoryField(line, use) || any;
    if (!any || use.rss == 0) return std::nullopt;
    return use;
}

// The "Name:   123 kB" fields of /proc/PID/status ("VmHWM", "RssAnon", ...) in bytes, by name;
// empty once the process has ended.
inline std::map<std::string, long> ReadStatusFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, long> fields;
    for (std::string line; std::getline(in, line);) {
        char name[64] = {};
        long kib = 0;
        if (std::sscanf(line.c_str(), "%63[^:]: %ld kB", name, &kib) == 2) {
            fields[name] = kib * 1024;
        }
    }
    return fields;
}

// Every mapping of /proc/PID/smaps; empty once the process has ended.
inline std::vector<Mapping> ReadMappings(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<Mapping> mappings;
    for (std::string line; std::getline(in, line);) {
        const std::size_t blank = line.find(' ');
        if (blank != std::string::npos && blank > 0 && line[blank - 1] != ':' &&
            line.find('-') < blank) {
            // "start-end perms offset device inode   path"
            unsigned long start = 0, end = 0;
            int consumed = 0;
            std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &consumed);
            Mapping mapping;
            mapping.size = static_cast<long>(end - start);
            if (consumed > 0 && static_cast<std::size_t>(consumed) < line.size()) {
                mapping.path = line.substr(static_cast<std::size_t>(consumed));
            }
            mappings.push_back(mapping);
        } else if (!mappings.empty()) {
            long kib = 0;
            if (std::sscanf(line.c_str(), "FilePmdMapped: %ld kB", &kib) == 1) {
                mappings.back().filePmdMapped = kib * 1024;
            } else {
                AddMemoryField(line, mappings.back().use);
            }
        }
    }
    return mappings;
}

// The memory of a child while it runs, sampled from /proc every `interval`: the peak of each
// figure, the figures of the sample with the highest Pss ("the peak"), and a full /proc/PID/smaps
// taken whenever Pss rose by at least `kSnapshotStep` over the last one, so the last of them is
// near the peak.
struct MemoryPeak {
    static constexpr std::chrono::milliseconds kInterval{20};
    static constexpr long kSnapshotStep = 256 * 1024;

    std::chrono::milliseconds interval = kInterval;  // a run of a few samples needs a shorter one

    MemoryUse atPeak;        // the sample with the highest Pss
    long peakRss = 0;        // the highest sampled Rss
    long peakPrivate = 0;    // the highest sampled Private_Clean + Private_Dirty
    long anonAtPeak = 0;     // RssAnon of /proc/PID/status at the peak
    long fileAtPeak = 0;     // RssFile of /proc/PID/status at the peak
    long kernelPeakRss = 0;  // the kernel's own peak Rss (VmHWM, or the child's ru_maxrss)
    int samples = 0;
    std::vector<Mapping> snapshot;  // the smaps taken nearest the peak
    MemoryUse snapshotUse;          // its figures added up

    void Sample(pid_t pid) {
        const std::optional<MemoryUse> use = ReadMemoryUse(pid);
        if (!use) return;
        ++samples;
        const std::map<std::string, long> status = ReadStatusFields(pid);
        const auto field = [&status](const char* name) {
            const auto found = status.find(name);
            return found == status.end() ? 0L : found->second;
        };
        peakRss = std::max(peakRss, use->rss);
        peakPrivate = std::max(peakPrivate, use->privateBytes);
        kernelPeakRss = std::max(kernelPeakRss, field("VmHWM"));
        if (use->pss > atPeak.pss) {
            atPeak = *use;
            anonAtPeak = field("RssAnon");
            fileAtPeak = field("RssFile");
        }
        if (use->pss >= snapshotUse.pss + kSnapshotStep) {
            std::vector<Mapping> mappings = ReadMappings(pid);
            MemoryUse total;
            for (const Mapping& m : mappings) total += m.use;
            if (!mappings.empty()) {
                snapshot = std::move(mappings);
                snapshotUse = total;
            }
        }
    }
};

// What a child that was waited for with `status` and `usage`, `seconds` after its start, did.
inline Finished Ended(int status, const rusage& usage, double seconds) {
    Finished result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.seconds = seconds;
    result.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                        usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    result.peakBytes = usage.ru_maxrss * 1024L;
    return result;
}

// Runs `args` to its end (killed after `limit`): exit code, wall and CPU time, peak memory; with
// `memory`, samples the child's memory every memory->interval while it runs.
inline Finished Run(const std::vector<std::string>& args, const fs::path& folder,
                    const fs::path& output, const std::vector<std::string>& env,
                    std::chrono::seconds limit = std::chrono::seconds(120),
                    MemoryPeak* memory = nullptr) {
    using Clock = std::chrono::steady_clock;
    Finished result;
    const auto start = Clock::now();
    const pid_t child = Spawn(args, folder, output, env);
    if (child < 0) return result;
    int status = 0;
    rusage usage{};
    auto nextSample = start;
    for (;;) {
        // Sampled before the wait: the child's /proc entry stays its own until it is waited for.
        if (memory != nullptr && Clock::now() >= nextSample) {
            memory->Sample(child);
            nextSample = Clock::now() + memory->interval;
        }
        if (wait4(child, &status, WNOHANG, &usage) == child) break;
        if (Clock::now() - start > limit) kill(child, SIGKILL);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    result = Ended(status, usage, std::chrono::duration<double>(Clock::now() - start).count());
    if (memory != nullptr) {
        memory->kernelPeakRss = std::max(memory->kernelPeakRss, result.peakBytes);
    }
    return result;
}

// One child of RunTogether: its arguments, folder, the file of its standard output and error,
// and its environment.
struct ChildSpec {
    std::vector<std::string> args;
    fs::path folder;
    fs::path output;
    std::vector<std::string> env;
};

// Starts every child at once and runs them all to their end (each killed `limit` after the
// start): exit code, wall and CPU time, peak memory of each, in the order given. Every `interval`
// while any of them runs, `sample` gets the pids of all of them, -1 for those that have ended;
// a child that has ended but is not yet waited for has no memory left to read.
template <typename Sample>
std::vector<Finished> RunTogether(const std::vector<ChildSpec>& children,
                                  std::chrono::milliseconds interval, Sample&& sample,
                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    using Clock = std::chrono::steady_clock;
    std::vector<Finished> results(children.size());
    std::vector<pid_t> pids;
    const auto start = Clock::now();
    for (const ChildSpec& child : children) {
        pids.push_back(Spawn(child.args, child.folder, child.output, child.env));
    }
    auto nextSample = start;
    for (;;) {
        if (Clock::now() >= nextSample) {
            sample(std::as_const(pids));
            nextSample = Clock::now() + interval;
        }
        bool running = false;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            if (pids[i] < 0) continue;
            int status = 0;
            rusage usage{};
            if (wait4(pids[i], &status, WNOHANG, &usage) != pids[i]) {
                running = true;
                if (Clock::now() - start > limit) kill(pids[i], SIGKILL);
                continue;
            }
            results[i] =
                Ended(status, usage, std::chrono::duration<double>(Clock::now() - start).count());
            pids[i] = -1;
        }
        if (!running) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return results;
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

// `folder`, created with the settings and runtime folders that children whose home it is use
// (the runtime folder private).
inline fs::path HomeFolder(const fs::path& folder) {
    fs::create_directories(folder / "config" / "Norvik-E");
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    return folder;
}

// A throw-away home folder (HomeFolder) for benchmark `name`.
inline fs::path BenchFolder(const std::string& name) {
    return HomeFolder(fs::temp_directory_path() /
                      ("kviron-" + name + "-" + std::to_string(getpid())));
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
