// An 18 MB firmware package uploaded to kviron-sim over loopback HTTP: the whole unattended run of
// kviron-update (start, version and device requests, the upload with its MD5, the end) against
// `curl -T` of the same package to the same request path with the same login, each against a
// fresh simulated 12.150 device, in the same run. Prints the medians, the wall-time ratio and the
// updater's peak memory; nothing is asserted.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "package/md5.h"
#include "platform/SettingsStore.h"
#include "platform/Stream.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPackageTarget = 18LL * 1024 * 1024;
constexpr int kRuns = 5;
// Demo values of the simulated device only.
constexpr const char* kAdmin = "admin:bench-admin-4412";
constexpr const char* kService = "service:bench-service-9035";

struct Finished {
    int code = -1;  // exit code, or -1 when killed or not started
    double seconds = 0;
    long peakBytes = 0;
};

// The environment of the children: the caller's, with the folders of `home` and no display.
std::vector<std::string> ChildEnvironment(const fs::path& home) {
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
pid_t Spawn(std::vector<std::string> args, const fs::path& folder, const fs::path& output,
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

// Runs `args` to its end (at most 120 s): exit code, wall time and peak resident memory.
Finished Run(const std::vector<std::string>& args, const fs::path& folder, const fs::path& output,
             const std::vector<std::string>& env) {
    Finished result;
    const auto start = Clock::now();
    const pid_t child = Spawn(args, folder, output, env);
    if (child < 0) return result;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child) break;
        if (Clock::now() - start > std::chrono::seconds(120)) kill(child, SIGKILL);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peakBytes = usage.ru_maxrss * 1024L;
    return result;
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A simulated 12.150 device on a free loopback port, stopped (SIGTERM) when destroyed.
class Device {
  public:
    Device(const fs::path& sim, const fs::path& folder, const std::vector<std::string>& env) {
        const fs::path output = folder / "sim.out";
        pid_ = Spawn({sim.string(), "--http", "0", "--version", "12.150", "--credential", kService,
                      "--credential", kAdmin, "--exit-after-seconds", "300"},
                     folder, output, env);
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            const std::string text = ReadText(output);
            if (text.find("Готов\n") != std::string::npos) {
                const std::size_t at = text.find("HTTP 127.0.0.1:");
                if (at != std::string::npos) {
                    address_ = text.substr(at + 5, text.find('\n', at) - at - 5);
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Device() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // "127.0.0.1:PORT", or empty when the simulator did not get ready.
    const std::string& Address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// Seconds of the day of a log line's time stamp ("HH:MM:SS.micro" before the first tab).
std::optional<double> StampOf(const std::string& line) {
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%lf\t", &hours, &minutes, &seconds) != 3) return {};
    return hours * 3600.0 + minutes * 60 + seconds;
}

// The upload request's time in the updater's log (comlog.txt): from the line that starts the
// upload to the device's answer; empty when the log has no such pair.
std::optional<double> UploadSecondsInLog(const fs::path& log) {
    std::ifstream in(log);
    std::optional<double> start;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\t=>\tЗапись файла в ") != std::string::npos) {
            start = StampOf(line);
        } else if (start && line.find("\t<=\tOK ") != std::string::npos) {
            const std::optional<double> end = StampOf(line);
            if (end) return *end - *start;
        }
    }
    return {};
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long Max(const std::vector<long>& values) {
    return *std::max_element(values.begin(), values.end());
}

[[noreturn]] void Fail(const std::string& what, const fs::path& folder,
                       const fs::path& output = {}) {
    std::fprintf(stderr, "upload_bench: %s\n", what.c_str());
    if (!output.empty()) std::fprintf(stderr, "%s\n", ReadText(output).c_str());
    fs::remove_all(folder);
    std::exit(1);
}

// The signed package with one extra file of `extra` bytes, made by kviron-mkpayload with the
// build's demo key (the simulator verifies with its public half).
fs::path MakePackage(const fs::path& build, const fs::path& folder, std::int64_t extra,
                     const std::vector<std::string>& env) {
    const fs::path out = folder / "payload";
    fs::create_directories(out);
    fs::copy_file(build / "demo-payload" / "demo-private.pem", out / "demo-private.pem",
                  fs::copy_options::overwrite_existing);
    const Finished made =
        Run({KVIRON_MKPAYLOAD, "--out", out.string(), "--lib", KVIRON_DEMO_LIBRARY, "--test",
             KVIRON_DEMO_TEST, "--extra-file", "firmware.bin", std::to_string(extra)},
            folder, folder / "mkpayload.out", env);
    if (made.code != 0) Fail("kviron-mkpayload failed", folder, folder / "mkpayload.out");
    return out / "package.tar";
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const fs::path build = KVIRON_BINARY_DIR;
    const fs::path folder =
        fs::temp_directory_path() / ("kviron-upload-bench-" + std::to_string(getpid()));
    fs::create_directories(folder / "config" / "Norvik-E");
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> env = ChildEnvironment(folder);

    // The demo data packs to about half; one correction brings the package near the target.
    fs::path package = MakePackage(build, folder, 2 * kPackageTarget, env);
    const double packed = static_cast<double>(fs::file_size(package)) / (2 * kPackageTarget);
    package = MakePackage(build, folder, static_cast<std::int64_t>(kPackageTarget / packed), env);
    const std::int64_t packageSize = static_cast<std::int64_t>(fs::file_size(package));
    kviron::FileStream packageStream(package, kviron::FileStream::Mode::Read);
    const std::string md5 = kviron::Md5DigestToHex(kviron::Md5OfStream(packageStream));

    const fs::path program = folder / "kviron-update";
    const Finished stamped =
        Run({(build / "kviron-stamp").string(), "--in", (build / "bare/kviron-update").string(),
             "--out", program.string(), "--file", "1", "package.tar", package.string(), "--string",
             "32767", "AUF", "--version", "13.997.0.0", "--version-string",
             "FileDescription=Обновление встроенного ПО (firmware) УСПД КВИРОН-7",
             "--version-string", "ProductVersion=AUF 13.997.00.9999.5560"},
            folder, folder / "stamp.out", env);
    if (stamped.code != 0) Fail("kviron-stamp failed", folder, folder / "stamp.out");

    // The installation's credentials and the entries of an operator who chose HTTP.
    const fs::path settings = folder / "config" / "Norvik-E" / "VodeVadiva4000.json";
    const auto pair = [](std::string text) {
        const std::size_t colon = text.find(':');
        return "{\"login\": \"" + text.substr(0, colon) + "\", \"password\": \"" +
               text.substr(colon + 1) + "\"}";
    };
    {
        std::ofstream provision(folder / "provision.json");
        provision << "{\"auto\": " << pair(kAdmin) << ", \"table\": [" << pair(kService) << "]}";
    }
    const Finished provisioned =
        Run({(build / "kviron-credentials").string(), "--settings", settings.string(), "--import",
             (folder / "provision.json").string()},
            folder, folder / "credentials.out", env);
    if (provisioned.code != 0)
        Fail("kviron-credentials failed", folder, folder / "credentials.out");

    const fs::path sim = build / "kviron-sim";
    // One unattended update of a fresh device by `updater`.
    const auto update = [&](const fs::path& updater) {
        const Device device(sim, folder, env);
        if (device.Address().empty()) Fail("kviron-sim did not start", folder, folder / "sim.out");
        {
            kviron::SettingsStore store(settings);
            store.WriteString(kviron::kProgramSettingsKey, "cbCOM_Text", "HTTP");
            store.WriteString(kviron::kProgramSettingsKey, "edIP_Text", device.Address());
            store.Save();
        }
        const Finished result = Run({updater.string(), "auto:report.txt", "comlog"}, folder,
                                    folder / "update.out", env);
        if (result.code != 0) {
            Fail("kviron-update exit code " + std::to_string(result.code), folder,
                 folder / "report.txt");
        }
        return result;
    };

    // The updater's own footprint: the same run with the build's small demo package.
    const long smallPeak = update(build / "kviron-update").peakBytes;

    std::vector<double> ours, ourUploads, curls;
    std::vector<long> ourPeaks, curlPeaks;
    for (int run = 0; run < kRuns; ++run) {
        {
            const Finished result = update(program);
            ours.push_back(result.seconds);
            ourPeaks.push_back(result.peakBytes);
            const std::optional<double> upload = UploadSecondsInLog(folder / "comlog.txt");
            if (!upload) Fail("no upload in the updater's log", folder, folder / "comlog.txt");
            ourUploads.push_back(*upload);
        }
        {
            const Device device(sim, folder, env);
            if (device.Address().empty())
                Fail("kviron-sim did not start", folder, folder / "sim.out");
            const Finished curl =
                Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:", "-u",
                     kAdmin, "-T", package.string(),
                     "http://" + device.Address() + "/crq?req=putfile&name=package.tar&md5=" + md5},
                    folder, folder / "curl.out", env);
            if (curl.code != 0 || ReadText(folder / "curl.out") != "200") {
                Fail("curl -T failed", folder, folder / "curl.out");
            }
            curls.push_back(curl.seconds);
            curlPeaks.push_back(curl.peakBytes);
        }
    }
    fs::remove_all(folder);

    const double mb = 1024.0 * 1024.0;
    std::printf("package %.1f MB, uploaded to a simulated 12.150 over loopback HTTP\n",
                packageSize / mb);
    std::printf("kviron-update auto (whole run): %.0f ms   curl -T: %.0f ms   (medians of %d)\n",
                Median(ours) * 1000, Median(curls) * 1000, kRuns);
    std::printf("wall-time ratio vs curl -T: %.2f (goal <= 1.1)\n", Median(ours) / Median(curls));
    std::printf("the upload request alone (the updater's log): %.0f ms, ratio vs curl -T: %.2f\n",
                Median(ourUploads) * 1000, Median(ourUploads) / Median(curls));
    std::printf(
        "peak memory of kviron-update: %.1f MB (goal <= package + 32 MB = %.1f MB); with the "
        "small demo package: %.1f MB; curl -T peak: %.1f MB\n",
        Max(ourPeaks) / mb, packageSize / mb + 32, smallPeak / mb, Max(curlPeaks) / mb);
    return 0;
}
