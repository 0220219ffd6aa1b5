// A 2 MB firmware package sent to kviron-sim over RawTCP Client: the whole unattended run of
// kviron-update against the floor that the protocol sets (a 20 ms pause before each frame, plus
// the same frames and acknowledgements carried by a bare socket loop in the same run). Prints the
// transfer's time (from the first portion to the last acknowledgement, from the updater's log)
// and the whole run's, their ratios to the floor, the CPU time against the wall time, and the peak
// memory; nothing is asserted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kviron::bench::ChildEnvironment;
using kviron::bench::Finished;
using kviron::bench::ReadText;
using kviron::bench::Run;
using kviron::bench::Spawn;
using kviron::bench::StampOf;

constexpr std::int64_t kPackageTarget = 2LL * 1024 * 1024;
constexpr int kPortion = 1000;
constexpr int kPauseMs = 20;
// Demo values of the simulated device only.
constexpr const char* kAdmin = "admin:bench-admin-4412";
constexpr const char* kService = "service:bench-service-9035";

[[noreturn]] void Fail(const std::string& what, const fs::path& folder,
                       const fs::path& output = {}) {
    kviron::bench::Fail("packet_bench", what, folder, output);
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
    const fs::path folder = kviron::bench::BenchFolder("packet-bench");
    const std::vector<std::string> env = ChildEnvironment(folder);

    const kviron::bench::StampedRelease release = kviron::bench::PrepareRelease(
        "packet_bench", build, folder, 2 * kPackageTarget, kAdmin, kService, env);
    const fs::path& program = release.program;
    const std::int64_t packageSize = release.packageSize;

    // The device listens for the updater.
    const fs::path simOutput = folder / "sim.out";
    const pid_t sim = Spawn(
        {(build / "kviron-sim").string(), "--tcp-listen", "0", "--version", "12.150", "--address",
         "1", "--credential", kService, "--credential", kAdmin, "--exit-after-seconds", "600"},
        folder, simOutput, env);
    const std::string address =
        sim > 0 ? kviron::bench::WaitForPrinted(simOutput, "TCP") : std::string();
    if (address.empty()) Fail("kviron-sim did not start", folder, simOutput);

    const Finished run = Run({program.string(), "auto:report.txt", "comlog", "--channel",
                              "RawTCP Client", "--address", address, "--modbus", "1"},
                             folder, folder / "update.out", env, std::chrono::seconds(600));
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
