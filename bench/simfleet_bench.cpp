// A simulated fleet in one process: `kviron-sim --fleet` with 1000 HTTP devices, and with 1000
// RawTCP Client devices. For each: the time from the start to its READY line, its threads,
// resident memory and open descriptors once ready; for the web fleet also one version request
// to every device, 16 at a time over fresh connections (the rate, the median and slowest
// answer, and the process's peak threads and memory meanwhile), its threads after the
// connections ended, and the time SIGTERM takes to end it. Printed; nothing is asserted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Each fleet is a child process measured from outside, through its output pipe and its /proc
// entries. main writes a small JSON file for each link kind, and Start spawns the simulator on it
// and returns a Fleet holding the pid, the pipe and the rows read. PrintReady and WebLoad then use
// that Fleet while the child is alive, WebLoad taking the ports to ask from the rows. Stop comes
// last, since it reaps the child and closes the pipe, and the next fleet starts only after it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 1000;
constexpr int kAtOnce = 16;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A field of /proc/PID/status in kB or as a count ("VmRSS", "Threads").
long Status(pid_t pid, const std::string& field) {
    // A process that is gone or a field that is absent gives -1 rather than an error.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon makes the whole field name match, not just a prefix of a longer one. stol
        // skips the blanks before the number and stops at the unit, so "VmRSS:   2048 kB" gives
        // 2048.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

long OpenDescriptors(pid_t pid) {
    long n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Owns the child and the read end of its output until Stop. A pid of -1 means nothing was started,
// and a negative readySeconds means no READY line was seen.
struct Fleet {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::vector<std::string> rows;
    double readySeconds = -1;
};

// Starts the simulator on `file` and reads its rows up to READY (at most 60 s).
Fleet Start(const fs::path& sim, const fs::path& file) {
    Fleet fleet;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return fleet;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe; its standard error stays that
    // of the benchmark.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> args = {sim.string(), "--fleet", file.string(), "--exit-after-seconds",
                                     "300"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn is done.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    const int failed = ::posix_spawn(&fleet.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (failed != 0) {
        ::close(pipeFds[0]);
        // After a failed spawn the content of pid is unspecified, so it is set back to the value
        // that callers test.
        fleet.pid = -1;
        return fleet;
    }
    // The parent's write end is closed by now, so the loop below meets end of file if the child
    // exits before READY.
    fleet.out = ::fdopen(pipeFds[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, fleet.out) != nullptr) {
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (text == "READY") {
            fleet.readySeconds = Seconds(Clock::now() - start);
            break;
        }
        fleet.rows.push_back(text);
        if (Clock::now() - start > std::chrono::seconds(60)) break;
    }
    return fleet;
}

// SIGTERM and the wait for the exit; the seconds it took.
double Stop(Fleet& fleet) {
    const Clock::time_point start = Clock::now();
    ::kill(fleet.pid, SIGTERM);
    int status = 0;
    ::waitpid(fleet.pid, &status, 0);
    // Closed only after the exit, so that a last write by the simulator still finds a reader.
    if (fleet.out != nullptr) std::fclose(fleet.out);
    return Seconds(Clock::now() - start);
}

// The first row is not counted as a device: 1001 rows print as 1000. The test for an empty list
// keeps the unsigned subtraction from wrapping.
void PrintReady(const char* what, const Fleet& fleet) {
    std::printf(
        "%s: READY after %.3f s with %zu rows; %ld threads, %.1f MB resident, %ld open "
        "descriptors\n",
        what, fleet.readySeconds, fleet.rows.empty() ? 0 : fleet.rows.size() - 1,
        Status(fleet.pid, "Threads"), Status(fleet.pid, "VmRSS") / 1024.0,
        OpenDescriptors(fleet.pid));
}

// One version request on a fresh connection to 127.0.0.1:`port`; its seconds, -1 on failure.
double AskVersion(int port) {
    // The clock starts before the socket is made, so the time includes the connection set-up.
    const Clock::time_point start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit of 10 s holds for each wait for data, not for the answer as a whole.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request =
        "GET /crq?req=version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // A short send counts as a failure, as an error does.
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while (ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    ::close(fd);
    // Only the start of the status line is judged, not the body. The request asks for the
    // connection to be closed, so the server's close is what ends the reading.
    return ok && answer.rfind("HTTP/1.1 200", 0) == 0 ? Seconds(Clock::now() - start) : -1;
}

void WebLoad(Fleet& fleet) {
    std::vector<int> ports;
    // Starts at 1 to pass over the first row, as PrintReady does. The port is the number after the
    // row's first colon, and stoi ignores what follows it.
    for (std::size_t i = 1; i < fleet.rows.size(); ++i) {
        const std::string& row = fleet.rows[i];
        const std::size_t colon = row.find(':');
        ports.push_back(std::stoi(row.substr(colon + 1)));
    }
    // Shared by the clients: each next++ hands out a different index, so no device is asked twice.
    // A client stops at its first index past the end, so with 1000 ports and 16 clients the
    // counter ends at 1016.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<double> times;
    int failures = 0;
    // Written by the sampler alone and read after it is joined, so they need no lock. Starting
    // from 0, they ignore the -1 of a failed reading.
    long peakThreads = 0, peakRss = 0;
    std::thread sampler([&] {
        while (!done) {
            peakThreads = std::max(peakThreads, Status(fleet.pid, "Threads"));
            peakRss = std::max(peakRss, Status(fleet.pid, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kAtOnce; ++c) {
        clients.emplace_back([&] {
            for (std::size_t i; (i = next++) < ports.size();) {
                const double t = AskVersion(ports[i]);
                // Taken after the request, so the clients wait for each other only while noting a
                // result.
                const std::lock_guard lock(mutex);
                if (t < 0) {
                    ++failures;
                } else {
                    times.push_back(t);
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    // Taken before the sampler is joined, so its last sleep does not count in the rate.
    const double wall = Seconds(Clock::now() - start);
    done = true;
    sampler.join();
    std::sort(times.begin(), times.end());
    // For an even count this is the upper of the two middle values: index 500 of 1000.
    const double median = times.empty() ? 0 : times[times.size() / 2];
    const double slowest = times.empty() ? 0 : times.back();
    std::printf(
        "  one version request to each device, %d at once: %.3f s (%.0f a second), "
        "%d failed; answer median %.2f ms, slowest %.2f ms; meanwhile at most %ld "
        "threads, %.1f MB resident\n",
        kAtOnce, wall, static_cast<double>(times.size()) / wall, failures, median * 1000,
        slowest * 1000, peakThreads, peakRss / 1024.0);
    // The threads of ended connections are joined within about a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::printf("  1.5 s later: %ld threads, %.1f MB resident\n", Status(fleet.pid, "Threads"),
                Status(fleet.pid, "VmRSS") / 1024.0);
}

}  // namespace

int main() {
    const fs::path sim = fs::path(KVIRON_BINARY_DIR) / "kviron-sim";
    if (!fs::exists(sim)) {
        std::fprintf(stderr, "%s is not built\n", sim.c_str());
        return 1;
    }
    const fs::path folder =
        fs::temp_directory_path() / ("kviron-simfleet-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const char* link : {"http", "tcp"}) {
        const fs::path file = folder / (std::string(link) + ".json");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the simulator opens it.
        std::ofstream(file) << R"({"devices": [{"name": "d", "link": ")" << link
                            << R"(", "count": )" << kDevices << "}]}";
        Fleet fleet = Start(sim, file);
        if (fleet.readySeconds < 0) {
            std::fprintf(stderr, "kviron-sim --fleet (%s) did not get ready\n", link);
            // The test matters because kill with a pid of -1 would signal every process the user
            // may signal.
            if (fleet.pid > 0) Stop(fleet);
            continue;
        }
        const std::string what =
            std::to_string(kDevices) +
            (link == std::string("http") ? " HTTP devices" : " RawTCP Client devices");
        PrintReady(what.c_str(), fleet);
        // link is a plain pointer, so it is compared through std::string to compare the text and
        // not the address.
        if (link == std::string("http")) WebLoad(fleet);
        std::printf("  SIGTERM to exit: %.3f s\n", Stop(fleet));
    }
    fs::remove_all(folder);
    return 0;
}
