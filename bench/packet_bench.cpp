// A 2 MB firmware package sent to kviron-sim over RawTCP Client: the whole unattended run of
// kviron-update against the floor that the protocol sets (a 20 ms pause before each frame, plus
// the same frames and acknowledgements carried by a bare socket loop in the same run). Prints the
// transfer's time (from the first portion to the last acknowledgement, from the updater's log)
// and the whole run's, their ratios to the floor, the CPU time against the wall time, and the peak
// memory; nothing is asserted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPackageTarget = 2LL * 1024 * 1024;
constexpr int kPortion = 1000;
constexpr int kPauseMs = 20;
// Demo values of the simulated device only.
constexpr const char* kAdmin = "admin:bench-admin-4412";
constexpr const char* kService = "service:bench-service-9035";

struct Finished {
    int code = -1;
    double seconds = 0;
    double cpuSeconds = 0;
    long peakBytes = 0;
};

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

// Runs `args` to its end (at most 600 s): exit code, wall and CPU time, peak resident memory.
Finished Run(const std::vector<std::string>& args, const fs::path& folder, const fs::path& output,
             const std::vector<std::string>& env) {
    Finished result;
    const auto start = Clock::now();
    const pid_t child = Spawn(args, folder, output, env);
    if (child < 0) return result;
    int status = 0;
    rusage usage{};
    for (;;) {
        if (wait4(child, &status, WNOHANG, &usage) == child) break;
        if (Clock::now() - start > std::chrono::seconds(600)) kill(child, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                        usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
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

[[noreturn]] void Fail(const std::string& what, const fs::path& folder,
                       const fs::path& output = {}) {
    std::fprintf(stderr, "packet_bench: %s\n", what.c_str());
    if (!output.empty()) std::fprintf(stderr, "%s\n", ReadText(output).c_str());
    fs::remove_all(folder);
    std::exit(1);
}

std::optional<double> StampOf(const std::string& line) {
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%lf\t", &hours, &minutes, &seconds) != 3) return {};
    return hours * 3600.0 + minutes * 60 + seconds;
}

// The transfer in the updater's log: from the first sized portion sent to the answer to the last
// one; and the number of portions.
std::optional<std::pair<double, int>> TransferInLog(const fs::path& log) {
    std::ifstream in(log);
    std::optional<double> first, last;
    int portions = 0;
    bool afterPortion = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\t->\t 01 6b ") != std::string::npos) {
            if (!first) first = StampOf(line);
            ++portions;
            afterPortion = true;
        } else if (afterPortion && line.find("\t<-\t 01 6b ") != std::string::npos) {
            last = StampOf(line);
            afterPortion = false;
        }
    }
    if (!first || !last) return {};
    return std::make_pair(*last - *first, portions);
}

// The frames of the transfer over a bare socket pair on loopback: `count` frames of
// `frameSize` bytes, each acknowledged with 5 bytes by an echo thread. Seconds.
double BareLoop(int count, int frameSize) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::thread peer([&] {
        const int fd = accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> frame(static_cast<std::size_t>(frameSize));
        const char ack[5] = {1, 0x6B, 0, 0, 0};
        for (int i = 0; i < count; ++i) {
            int got = 0;
            while (got < frameSize) {
                const ssize_t n = read(fd, frame.data() + got, frameSize - got);
                if (n <= 0) break;
                got += static_cast<int>(n);
            }
            if (write(fd, ack, sizeof ack) != sizeof ack) break;
        }
        close(fd);
    });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::vector<char> frame(static_cast<std::size_t>(frameSize), 0x42);
    char ack[5];
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
        int got = 0;
        while (got < 5) {
            const ssize_t n = read(fd, ack + got, 5 - got);
            if (n <= 0) break;
            got += static_cast<int>(n);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    peer.join();
    close(listener);
    return seconds;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const fs::path build = KVIRON_BINARY_DIR;
    const fs::path folder =
        fs::temp_directory_path() / ("kviron-packet-bench-" + std::to_string(getpid()));
    fs::create_directories(folder / "config" / "Norvik-E");
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> env = ChildEnvironment(folder);

    // The signed package with an extra file; the demo data packs to about half.
    const fs::path out = folder / "payload";
    fs::create_directories(out);
    fs::copy_file(build / "demo-payload" / "demo-private.pem", out / "demo-private.pem",
                  fs::copy_options::overwrite_existing);
    const Finished made =
        Run({KVIRON_MKPAYLOAD, "--out", out.string(), "--lib", KVIRON_DEMO_LIBRARY, "--test",
             KVIRON_DEMO_TEST, "--extra-file", "firmware.bin", std::to_string(2 * kPackageTarget)},
            folder, folder / "mkpayload.out", env);
    if (made.code != 0) Fail("kviron-mkpayload failed", folder, folder / "mkpayload.out");
    const fs::path package = out / "package.tar";
    const std::int64_t packageSize = static_cast<std::int64_t>(fs::file_size(package));

    const fs::path program = folder / "kviron-update";
    const Finished stamped =
        Run({(build / "kviron-stamp").string(), "--in", (build / "bare/kviron-update").string(),
             "--out", program.string(), "--file", "1", "package.tar", package.string(), "--string",
             "32767", "AUF", "--version", "13.997.0.0", "--version-string",
             "FileDescription=Обновление встроенного ПО (firmware) УСПД КВИРОН-7",
             "--version-string", "ProductVersion=AUF 13.997.00.9999.5560"},
            folder, folder / "stamp.out", env);
    if (stamped.code != 0) Fail("kviron-stamp failed", folder, folder / "stamp.out");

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

    // The device listens for the updater.
    const fs::path simOutput = folder / "sim.out";
    const pid_t sim = Spawn(
        {(build / "kviron-sim").string(), "--tcp-listen", "0", "--version", "12.150", "--address",
         "1", "--credential", kService, "--credential", kAdmin, "--exit-after-seconds", "600"},
        folder, simOutput, env);
    std::string address;
    for (int i = 0; i < 200 && sim > 0 && address.empty(); ++i) {
        const std::string text = ReadText(simOutput);
        const std::size_t at = text.find("TCP 127.0.0.1:");
        if (text.find("Готов\n") != std::string::npos && at != std::string::npos) {
            address = text.substr(at + 4, text.find('\n', at) - at - 4);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (address.empty()) Fail("kviron-sim did not start", folder, simOutput);

    const Finished run = Run({program.string(), "auto:report.txt", "comlog", "--channel",
                              "RawTCP Client", "--address", address, "--modbus", "1"},
                             folder, folder / "update.out", env);
    if (run.code != 0) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
        Fail("kviron-update exit code " + std::to_string(run.code), folder, folder / "report.txt");
    }
    const std::optional<std::pair<double, int>> transfer = TransferInLog(folder / "comlog.txt");
    if (!transfer) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
        Fail("no portions in the updater's log", folder);
    }
    const auto [transferSeconds, portions] = *transfer;
    // The program's own footprint: the build's program with the small demo package against the
    // same device, which now runs the payload's version (the run ends with the refusal).
    const Finished small =
        Run({(build / "kviron-update").string(), "auto:report.txt", "comlog", "--channel",
             "RawTCP Client", "--address", address, "--modbus", "1"},
            folder, folder / "small.out", env);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);

    const int frameSize = kPortion + 7;
    const double bare = BareLoop(portions, frameSize);
    const double floor = portions * kPauseMs / 1000.0 + bare;
    fs::remove_all(folder);

    const double mb = 1024.0 * 1024.0;
    std::printf(
        "package %.2f MB in %d portions to a simulated 12.150 over loopback RawTCP Client\n",
        packageSize / mb, portions);
    std::printf(
        "floor: %d x %d ms pause + %.0f ms of the same frames over a bare socket = %.0f ms\n",
        portions, kPauseMs, bare * 1000, floor * 1000);
    std::printf(
        "transfer (first portion to last acknowledgement): %.0f ms, ratio to the floor: "
        "%.3f (goal <= 1.05)\n",
        transferSeconds * 1000, transferSeconds / floor);
    std::printf(
        "whole run: %.0f ms, ratio to the floor: %.3f (it adds identification, login, "
        "device information and serial number, whose answers end by 3 s of silence, the "
        "completion poll and the restart)\n",
        run.seconds * 1000, run.seconds / floor);
    std::printf("CPU time of kviron-update: %.0f ms = %.1f%% of its wall time (goal <= 5%%)\n",
                run.cpuSeconds * 1000, 100.0 * run.cpuSeconds / run.seconds);
    std::printf(
        "peak memory of kviron-update: %.1f MB (goal <= package + 32 MB = %.1f MB); the "
        "program with the small demo package: %.1f MB\n",
        run.peakBytes / mb, packageSize / mb + 32, small.peakBytes / mb);
    return 0;
}
