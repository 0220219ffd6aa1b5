// kviron-fleet against the standard tool and under many slow sessions, each against simulated
// HTTP devices of one `kviron-sim --fleet` process, with the release's program and its small
// demo package (build/kviron-update). Printed figures and ratios; nothing is asserted.
//
//   1. Overhead: FLEET_BENCH_DEVICES devices (1000), FLEET_BENCH_JOBS at once (16).
//      `kviron-fleet INVENTORY --out DIR --jobs J` against `parallel -jJ` (GNU parallel) running
//      the same child command lines (fleet::ChildArguments, each in its own folder, output to
//      its output.txt), each against a fresh simulated fleet, FLEET_BENCH_ROUNDS times (2) in the
//      order fleet, parallel, parallel, fleet: both wall times and the ratio of their means
//      (goal at most 1.05), the runner's own CPU time per device (its /proc/PID/stat utime +
//      stime once it has ended, before it is waited for: its children's are not in them), and
//      the end-to-end time against the ideal, max(one run alone x devices / jobs, CPU of all
//      the runs / processors).
//   2. Many slow sessions: FLEET_BENCH_SLOW_DEVICES devices (200), all at once, each session
//      kept for about FLEET_BENCH_SLOW_SECONDS (20) by the simulator's answer delay. Sampled while
//      it runs: the runner's peak resident memory (goal at most 30 MB), the sum of the Pss of
//      all updaters at the sample where it is highest, per session (goal at most 10 MB), and the
//      runner's CPU as % of one core over the run (goal at most 2%); where the memory goes when a
//      goal is missed.
//
// Without GNU parallel on PATH the comparison is left out. Every wait is bounded; every process
// started is stopped at the end.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "fleet/Child.h"
#include "fleet/Inventory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kviron::bench::Fail;
using kviron::bench::Finished;
using kviron::bench::Mapping;
using kviron::bench::MemoryUse;

constexpr const char* kName = "fleet_bench";
constexpr const char* kAdmin = "admin:bench-admin-4412";
constexpr const char* kService = "service:bench-service-9035";
// An update of a simulated 12.150 over HTTP answers four requests (version, dev_info, ident,
// putfile): a session held for S seconds delays each answer by S / 4.
constexpr int kAnswersPerSession = 4;
constexpr double kMb = 1024.0 * 1024.0;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int FromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    const int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

// The credentials pair as a fleet file takes it.
std::string CredentialJson(const std::string& pair) {
    const std::size_t colon = pair.find(':');
    return R"({"login": ")" + pair.substr(0, colon) + R"(", "password": ")" +
           pair.substr(colon + 1) + R"("})";
}

// A process started in a process group of its own, so that everything it leaves can be ended.
pid_t SpawnGroup(std::vector<std::string> args, const fs::path& folder, const fs::path& output,
                 std::vector<std::string> env, int* outputPipe = nullptr) {
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (outputPipe != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputPipe != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
    const int failed =
        posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (outputPipe != nullptr) {
        ::close(pipeFds[1]);
        if (failed != 0) {
            ::close(pipeFds[0]);
        } else {
            *outputPipe = pipeFds[0];
        }
    }
    return failed == 0 ? child : -1;
}

// CPU seconds of /proc/PID/stat: the process's own (utime + stime) and those of the children it
// has waited for (cutime + cstime). Readable after the process ended, until it is waited for.
struct CpuTimes {
    double own = 0;
    double children = 0;
};
std::optional<CpuTimes> ReadCpuTimes(pid_t pid) {
    const std::string text = kviron::bench::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // After the name: state is field 3; utime, stime, cutime, cstime are fields 14 to 17.
    if (values.size() < 15) return std::nullopt;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    CpuTimes times;
    times.own = (std::stod(values[11]) + std::stod(values[12])) / tick;
    times.children = (std::stod(values[13]) + std::stod(values[14])) / tick;
    return times;
}

// A "Name:   123 kB" field of /proc/PID/status in bytes; 0 when missing.
long StatusBytes(pid_t pid, const char* name) {
    const std::map<std::string, long> fields = kviron::bench::ReadStatusFields(pid);
    const auto found = fields.find(name);
    return found == fields.end() ? 0 : found->second;
}

// The children of `pid` (of every thread of it).
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) children.push_back(child);
    }
    return children;
}

// A runner measured to its end: exit code and wall time, its own CPU time and its children's.
struct Measured {
    int code = -1;
    double seconds = 0;
    CpuTimes cpu;
    bool timedOut = false;
};

// Runs `args` in a process group of its own to its end, calling `sample(pid)` every `interval`
// while it runs. After `limit` it gets SIGTERM, twice (GNU parallel ends its jobs at the second),
// then its group SIGKILL 20 s later.
Measured RunMeasured(const std::vector<std::string>& args, const fs::path& folder,
                     const fs::path& output, const std::vector<std::string>& env,
                     std::chrono::seconds limit, std::chrono::milliseconds interval,
                     const std::function<void(pid_t)>& sample) {
    Measured result;
    const auto start = Clock::now();
    const pid_t pid = SpawnGroup(args, folder, output, env);
    if (pid < 0) return result;
    auto nextSample = start;
    int stage = 0;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            break;
        }
        const auto now = Clock::now();
        if (now >= nextSample) {
            sample(pid);
            nextSample = Clock::now() + interval;
        }
        if (now - start > limit + std::chrono::seconds(20 * stage)) {
            result.timedOut = true;
            ::kill(stage < 2 ? pid : -pid, stage < 2 ? SIGTERM : SIGKILL);
            ++stage;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.seconds = Seconds(Clock::now() - start);
    result.cpu = ReadCpuTimes(pid).value_or(CpuTimes{});
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGKILL);  // whatever of its group is left
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A simulated fleet of `count` HTTP devices named PREFIX-NNN, with `options` (faults) for each:
// its inventory rows once READY; stopped (SIGTERM, then SIGKILL) when destroyed.
class SimulatedFleet {
  public:
    SimulatedFleet(const fs::path& build, const fs::path& folder,
                   const std::vector<std::string>& env, const std::string& prefix, int count,
                   const std::string& options = "") {
        const fs::path file = folder / (prefix + "-fleet.json");
        std::ofstream(file) << R"({"defaults": {"version": "12.150", "credentials": [)"
                            << CredentialJson(kAdmin) << ", " << CredentialJson(kService)
                            << R"(]}, "devices": [{"name": ")" << prefix
                            << R"(", "link": "http", "count": )" << count
                            << (options.empty() ? "" : R"(, "options": )" + options) << "}]}";
        int out = -1;
        pid_ = SpawnGroup({(build / "kviron-sim").string(), "--fleet", file.string(),
                           "--exit-after-seconds", "3600"},
                          folder, folder / (prefix + "-sim.err"), env, &out);
        if (pid_ < 0) return;
        // The rows up to READY, read within 60 s.
        std::string text;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until && text.find("\nREADY\n") == std::string::npos) {
            pollfd fd{out, POLLIN, 0};
            if (::poll(&fd, 1, 200) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out);
        const std::size_t ready = text.find("\nREADY\n");
        if (ready != std::string::npos) inventory_ = text.substr(0, ready + 1);
    }
    ~SimulatedFleet() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    SimulatedFleet(const SimulatedFleet&) = delete;
    SimulatedFleet& operator=(const SimulatedFleet&) = delete;

    // The inventory (header and rows) the simulator printed; empty when it did not get ready.
    const std::string& Inventory() const { return inventory_; }
    // The simulator's own CPU seconds so far.
    double CpuSeconds() const { return ReadCpuTimes(pid_).value_or(CpuTimes{}).own; }

  private:
    pid_t pid_ = -1;
    std::string inventory_;
};

// The devices of a simulator's inventory, read by the runner's own parser.
std::vector<kviron::fleet::Device> DevicesOf(const std::string& inventory, const fs::path& folder) {
    const kviron::fleet::InventoryCheck check =
        kviron::fleet::ReadInventory(inventory, "inventory.csv");
    if (!check.faults.empty()) Fail(kName, "the simulator's inventory: " + check.faults[0], folder);
    return check.inventory.devices;
}

// How many of the devices' result.json files under `out` say "updated".
int UpdatedIn(const fs::path& out, const std::vector<kviron::fleet::Device>& devices) {
    int updated = 0;
    for (const kviron::fleet::Device& device : devices) {
        const std::string text = kviron::bench::ReadText(out / device.name / "result.json");
        if (text.find(R"("outcome": "updated")") != std::string::npos) ++updated;
    }
    return updated;
}

// `text` quoted for the shell.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::optional<fs::path> OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The largest mappings of `mappings` by Pss, one line each.
void PrintLargest(const char* what, std::vector<Mapping> mappings, std::size_t count) {
    std::sort(mappings.begin(), mappings.end(),
              [](const Mapping& a, const Mapping& b) { return a.use.pss > b.use.pss; });
    MemoryUse total;
    for (const Mapping& m : mappings) total += m.use;
    std::printf(
        "  where the memory of %s goes (Pss %.1f MB, Rss %.1f MB, Private %.1f MB); "
        "largest by Pss:\n",
        what, total.pss / kMb, total.rss / kMb, total.privateBytes / kMb);
    for (std::size_t i = 0; i < std::min(count, mappings.size()); ++i) {
        const Mapping& m = mappings[i];
        std::printf("    %6.2f MB Pss, %6.2f MB Rss, %6.2f MB private  %s\n", m.use.pss / kMb,
                    m.use.rss / kMb, m.use.privateBytes / kMb,
                    m.path.empty() ? "(anonymous)" : m.path.c_str());
    }
}

struct Setup {
    fs::path build;
    fs::path folder;
    std::vector<std::string> env;
    fs::path program;  // the stamped updater beside kviron-fleet
    fs::path fleet;
};

// Writes `devices`' child command lines for GNU parallel, one a line, each run in its own
// folder with its output in output.txt, as kviron-fleet starts them.
fs::path ParallelCommands(const Setup& setup, const fs::path& out,
                          const std::vector<kviron::fleet::Device>& devices) {
    const kviron::fleet::ChildSettings settings{setup.program, out};
    const fs::path file = setup.folder / "parallel-commands.txt";
    std::ofstream commands(file);
    for (const kviron::fleet::Device& device : devices) {
        const fs::path folder = out / device.name;
        fs::create_directories(folder);
        commands << "cd " << ShellQuoted(folder.string()) << " && exec "
                 << ShellQuoted(setup.program.string());
        for (const std::string& argument : kviron::fleet::ChildArguments(device, settings)) {
            commands << ' ' << ShellQuoted(argument);
        }
        commands << " >output.txt 2>&1\n";
    }
    return file;
}

// Median wall and CPU seconds of `runs` updates alone, each against a fresh device.
std::pair<double, double> Alone(const Setup& setup, int runs) {
    const SimulatedFleet sim(setup.build, setup.folder, setup.env, "alone", runs);
    if (sim.Inventory().empty()) Fail(kName, "kviron-sim (alone) did not get ready", setup.folder);
    const fs::path out = setup.folder / "alone";
    const kviron::fleet::ChildSettings settings{setup.program, out};
    std::vector<double> walls, cpus;
    for (const kviron::fleet::Device& device : DevicesOf(sim.Inventory(), setup.folder)) {
        const fs::path folder = out / device.name;
        fs::create_directories(folder);
        std::vector<std::string> args = {setup.program.string()};
        for (const std::string& a : kviron::fleet::ChildArguments(device, settings)) {
            args.push_back(a);
        }
        const Finished run = kviron::bench::Run(args, folder, folder / "output.txt", setup.env);
        if (run.code != 0) {
            Fail(kName, "a run alone ended with " + std::to_string(run.code), setup.folder,
                 folder / "output.txt");
        }
        walls.push_back(run.seconds);
        cpus.push_back(run.cpuSeconds);
    }
    return {kviron::bench::Median(walls), kviron::bench::Median(cpus)};
}

// One run of the fleet's devices by kviron-fleet or by GNU parallel against a fresh simulated
// fleet: the runner measured, the simulator's CPU meanwhile, the devices updated.
struct FleetRun {
    Measured run;
    double simCpu = 0;
    int updated = 0;
};
FleetRun RunOnce(const Setup& setup, const std::string& prefix, int devices, int jobs,
                 const std::optional<fs::path>& parallel) {
    const SimulatedFleet sim(setup.build, setup.folder, setup.env, prefix, devices);
    if (sim.Inventory().empty()) Fail(kName, "kviron-sim did not get ready", setup.folder);
    const std::vector<kviron::fleet::Device> list = DevicesOf(sim.Inventory(), setup.folder);
    const fs::path out = setup.folder / (prefix + "-out");
    std::vector<std::string> args;
    if (parallel) {
        args = {parallel->string(),   "--will-cite", "-j",
                std::to_string(jobs), "-a",          ParallelCommands(setup, out, list).string()};
    } else {
        const fs::path inventory = setup.folder / (prefix + "-inventory.csv");
        std::ofstream(inventory) << sim.Inventory();
        args = {setup.fleet.string(), inventory.string(), "--out",
                out.string(),         "--jobs",           std::to_string(jobs)};
    }
    FleetRun result;
    const double simBefore = sim.CpuSeconds();
    result.run = RunMeasured(args, setup.folder, setup.folder / (prefix + ".out"), setup.env,
                             std::chrono::seconds(120 + devices), std::chrono::milliseconds(500),
                             [](pid_t) {});
    result.simCpu = sim.CpuSeconds() - simBefore;
    result.updated = UpdatedIn(out, list);
    fs::remove_all(out);
    return result;
}

void PrintRun(const char* what, const FleetRun& fleet, int devices) {
    std::printf(
        "  %s: %.2f s wall, exit code %d%s, %d of %d updated; its own CPU %.2f s = %.2f ms per "
        "device; CPU of the runs %.1f s, of the simulator %.1f s\n",
        what, fleet.run.seconds, fleet.run.code,
        fleet.run.timedOut ? " (stopped at the limit)" : "", fleet.updated, devices,
        fleet.run.cpu.own, 1000 * fleet.run.cpu.own / devices, fleet.run.cpu.children,
        fleet.simCpu);
}

void Overhead(const Setup& setup, int devices, int jobs, int rounds) {
    const auto [aloneWall, aloneCpu] = Alone(setup, 5);
    std::printf("%d simulated HTTP devices (one kviron-sim --fleet), %d at once\n", devices, jobs);
    std::printf("  one run alone (median of 5): %.3f s wall, %.3f s CPU\n", aloneWall, aloneCpu);
    const std::optional<fs::path> parallel = OnPath("parallel");
    if (!parallel) {
        std::printf("  GNU parallel is not on PATH (Debian package parallel): no comparison\n");
    }
    const std::string fleetName = "kviron-fleet --jobs " + std::to_string(jobs);
    const std::string parallelName =
        "parallel -j" + std::to_string(jobs) + ", the same command lines";
    // Rounds in the order fleet, parallel, parallel, fleet, ...: what the machine's other load
    // does over time falls on both alike.
    std::vector<FleetRun> fleetRuns, parallelRuns;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool byFleet = (turn == 0) == (round % 2 == 0);
            if (!byFleet && !parallel) continue;
            const std::string prefix = (byFleet ? "f" : "p") + std::to_string(round);
            const FleetRun run =
                RunOnce(setup, prefix, devices, jobs,
                        byFleet ? std::nullopt : std::optional<fs::path>(parallel));
            PrintRun((byFleet ? fleetName : parallelName).c_str(), run, devices);
            (byFleet ? fleetRuns : parallelRuns).push_back(run);
        }
    }
    const auto wall = [](const std::vector<FleetRun>& runs) {
        double sum = 0;
        for (const FleetRun& run : runs) sum += run.run.seconds;
        return sum / static_cast<double>(runs.size());
    };
    const auto ownCpu = [](const std::vector<FleetRun>& runs) {
        double sum = 0;
        for (const FleetRun& run : runs) sum += run.run.cpu.own;
        return sum / static_cast<double>(runs.size());
    };
    const double fleetWall = wall(fleetRuns);
    std::printf(">>> kviron-fleet's own CPU: %.2f ms per device (mean of %d runs)\n",
                1000 * ownCpu(fleetRuns) / devices, rounds);
    if (parallel) {
        std::printf(
            ">>> kviron-fleet / parallel wall time: %.2f s / %.2f s = %.3f (means of %d runs "
            "each; goal <= 1.05); parallel's own CPU %.2f ms per device\n",
            fleetWall, wall(parallelRuns), fleetWall / wall(parallelRuns), rounds,
            1000 * ownCpu(parallelRuns) / devices);
    }
    const FleetRun& first = fleetRuns.front();
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const double byAlone = aloneWall * devices / jobs;
    const double byCpu = first.run.cpu.children / static_cast<double>(processors);
    const double byCpuWithSim = (first.run.cpu.children + first.simCpu + first.run.cpu.own) /
                                static_cast<double>(processors);
    const double ideal = std::max(byAlone, byCpu);
    std::printf(
        ">>> end to end (first kviron-fleet run): %.2f s against the ideal %.2f s = max(alone x "
        "%d / %d = %.2f s, CPU of the runs / %ld processors = %.2f s): %.2fx (with the "
        "simulator's and the runner's CPU the processors' limit is %.2f s: %.2fx)\n",
        first.run.seconds, ideal, devices, jobs, byAlone, processors, byCpu,
        first.run.seconds / ideal, byCpuWithSim,
        first.run.seconds / std::max(byAlone, byCpuWithSim));
}

void SlowSessions(const Setup& setup, int devices, int sessionSeconds) {
    const int delayMs = sessionSeconds * 1000 / kAnswersPerSession;
    const SimulatedFleet sim(setup.build, setup.folder, setup.env, "s", devices,
                             R"(["--answer-delay-ms", ")" + std::to_string(delayMs) + R"("])");
    if (sim.Inventory().empty()) Fail(kName, "kviron-sim (slow) did not get ready", setup.folder);
    const fs::path inventory = setup.folder / "slow-inventory.csv";
    std::ofstream(inventory) << sim.Inventory();
    const fs::path out = setup.folder / "slow-out";

    long runnerPeakRss = 0, runnerHwm = 0;
    std::vector<Mapping> runnerMappings;
    long runnerMappedAt = 0;
    long peakPss = 0;
    std::size_t peakCount = 0, mostAtOnce = 0;
    std::vector<Mapping> updaterAtPeak;
    const auto sample = [&](pid_t runner) {
        const long rss = StatusBytes(runner, "VmRSS");
        runnerPeakRss = std::max(runnerPeakRss, rss);
        runnerHwm = std::max(runnerHwm, StatusBytes(runner, "VmHWM"));
        if (rss > runnerMappedAt + 512 * 1024) {
            std::vector<Mapping> mappings = kviron::bench::ReadMappings(runner);
            if (!mappings.empty()) {
                runnerMappings = std::move(mappings);
                runnerMappedAt = rss;
            }
        }
        long pss = 0;
        std::size_t count = 0;
        pid_t first = -1;
        for (const pid_t child : ChildrenOf(runner)) {
            const std::optional<MemoryUse> use = kviron::bench::ReadMemoryUse(child);
            if (!use) continue;
            pss += use->pss;
            ++count;
            if (first < 0) first = child;
        }
        mostAtOnce = std::max(mostAtOnce, count);
        if (pss > peakPss) {
            peakPss = pss;
            peakCount = count;
            std::vector<Mapping> mappings = kviron::bench::ReadMappings(first);
            if (!mappings.empty()) updaterAtPeak = std::move(mappings);
        }
    };
    const Measured run = RunMeasured({setup.fleet.string(), inventory.string(), "--out",
                                      out.string(), "--jobs", std::to_string(devices)},
                                     setup.folder, setup.folder / "slow.out", setup.env,
                                     std::chrono::seconds(180 + 4 * sessionSeconds),
                                     std::chrono::milliseconds(1000), sample);
    const int updated = UpdatedIn(out, DevicesOf(sim.Inventory(), setup.folder));

    const double perSession = peakCount > 0 ? peakPss / static_cast<double>(peakCount) : 0;
    const double cpuPercent = run.seconds > 0 ? 100 * run.cpu.own / run.seconds : 0;
    std::printf(
        "%d simulated HTTP devices at once, sessions held about %d s (answer delay %d ms): "
        "kviron-fleet --jobs %d ended after %.1f s, exit code %d%s, %d of %d updated, at most "
        "%zu updaters at one sample\n",
        devices, sessionSeconds, delayMs, devices, run.seconds, run.code,
        run.timedOut ? " (stopped at the limit)" : "", updated, devices, mostAtOnce);
    std::printf(
        ">>> runner's peak resident memory: %.1f MB (VmHWM; highest sampled VmRSS %.1f MB; "
        "goal <= 30 MB)\n",
        runnerHwm / kMb, runnerPeakRss / kMb);
    std::printf(
        ">>> updaters' Pss at its highest sample: %.1f MB over %zu sessions = %.2f MB per "
        "session (goal <= 10 MB)\n",
        peakPss / kMb, peakCount, perSession / kMb);
    std::printf(">>> runner's CPU: %.2f s over %.1f s = %.2f%% of one core (goal <= 2%%)\n",
                run.cpu.own, run.seconds, cpuPercent);
    if (runnerHwm > 30 * 1024 * 1024) PrintLargest("the runner", runnerMappings, 8);
    if (perSession > 10 * kMb) PrintLargest("one updater at the peak", updaterAtPeak, 10);
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFileLimit();
    const int devices = FromEnvironment("FLEET_BENCH_DEVICES", 1000);
    const int jobs = FromEnvironment("FLEET_BENCH_JOBS", 16);
    const int slowDevices = FromEnvironment("FLEET_BENCH_SLOW_DEVICES", 200);
    const int slowSeconds = FromEnvironment("FLEET_BENCH_SLOW_SECONDS", 20);
    const int rounds = FromEnvironment("FLEET_BENCH_ROUNDS", 2);

    Setup setup;
    setup.build = KVIRON_BINARY_DIR;
    setup.folder = kviron::bench::BenchFolder("fleet-bench");
    setup.env = kviron::bench::ChildEnvironment(setup.folder);
    setup.program = setup.build / "kviron-update";
    setup.fleet = setup.build / "kviron-fleet";
    for (const fs::path& needed : {setup.program, setup.fleet, setup.build / "kviron-sim"}) {
        if (!fs::exists(needed)) Fail(kName, needed.string() + " is not built", setup.folder);
    }
    kviron::bench::ProvisionInstallation(kName, setup.build, setup.folder, kAdmin, kService,
                                         setup.env);
    std::printf("(%ld processors; other processes of the machine run meanwhile)\n",
                ::sysconf(_SC_NPROCESSORS_ONLN));
    Overhead(setup, devices, jobs, rounds);
    SlowSessions(setup, slowDevices, slowSeconds);
    fs::remove_all(setup.folder);
    return 0;
}
