// kviron-sim: a simulated КВИРОН-7 on loopback and pseudo-terminals. See HelpText() and the README.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/Fleet.h"
#include "sim/Links.h"
#include "sim/SimOptions.h"
#include "sim/Transcript.h"

namespace {

using namespace kviron::sim;
using Clock = std::chrono::steady_clock;

// The demo release's public key: the installed copy (PREFIX/share/kviron-sim/ beside
// PREFIX/bin/kviron-sim) when there is one, otherwise the key of the build this program is from.
std::filesystem::path DemoPublicKey() {
    // The error_code overloads used here report failure instead of throwing, so an unreadable link
    // or a missing installed key falls through to the build's key.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // The first parent_path() drops the program name, the second drops "bin":
        // /opt/sim/bin/kviron-sim leads to /opt/sim/share/kviron-sim/demo-public.pem.
        const std::filesystem::path installed =
            self.parent_path().parent_path() / "share" / "kviron-sim" / "demo-public.pem";
        if (std::filesystem::is_regular_file(installed, error)) return installed;
    }
    return KVIRON_SIM_DEMO_PUBLIC_KEY;
}

// The key named in the options wins over the demo key. A key that fails to load with kviron::Error
// costs only a warning and gives nullopt, so the simulator still starts.
std::optional<PackageKey> ReadKey(const SimOptions& options) {
    const std::filesystem::path keyPath =
        options.publicKey.empty() ? DemoPublicKey() : std::filesystem::path(options.publicKey);
    try {
        return PackageKey::FromPemFile(keyPath);
    } catch (const kviron::Error& e) {
        // Without a key every package fails its check, as on a device without the maker's key.
        std::cerr << "kviron-sim: " << e.what() << "; подпись пакетов не будет подтверждаться\n";
        return std::nullopt;
    }
}

// Waits for SIGINT or SIGTERM, --exit-after-seconds, or `ended` (checked every 50 ms; called
// with nothing to do meanwhile as well); the reason for the transcript.
std::string WaitForStop(const SimOptions& options, const std::function<std::string()>& ended) {
    // sigtimedwait takes these signals only while they are blocked, which main does before any
    // thread starts. The set here must match the one in main: a signal blocked there but absent
    // here would stay pending and stop nothing.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Zero or a negative number of seconds means no deadline; time_point::max() keeps the
    // comparison below valid without a separate flag.
    const Clock::time_point deadline =
        options.exitAfterSeconds > 0 ? Clock::now() + std::chrono::seconds(options.exitAfterSeconds)
                                     : Clock::time_point::max();
    std::string reason;
    while (reason.empty()) {
        const timespec wait = {0, 50'000'000};
        // A timeout or an interruption returns -1, which matches neither signal, so the round goes
        // on to the deadline and then to `ended`. With 50 ms a round, a deadline is noticed up to
        // about 50 ms late.
        const int signal = sigtimedwait(&stopSignals, nullptr, &wait);
        if (signal == SIGINT || signal == SIGTERM) {
            reason = signal == SIGINT ? "SIGINT" : "SIGTERM";
        } else if (Clock::now() >= deadline) {
            reason = "exit-after-seconds";
        } else {
            // An empty string means "keep waiting".
            reason = ended();
        }
    }
    return reason;
}

// Returns 2 when no link is given and 0 after a stop; exceptions pass to main, which turns them
// into 1.
int Run(const SimOptions& options) {
    if (!options.links.Any()) {
        std::cerr << "kviron-sim: не задана ни одна связь (--http, --https, --tcp-listen, "
                     "--tcp-connect, --pgc-listen, --pgc-connect, --serial-pty, --modem-pty)\n";
        return 2;
    }
    const std::optional<PackageKey> key = ReadKey(options);

    Transcript transcript(options.transcript);
    // Declared before the device, whose callback holds a reference to it, so that it is destroyed
    // after the device. Atomic because the callback may run on another thread than the loop that
    // reads it.
    std::atomic<bool> restarted{false};
    Device device(options.profile, key, transcript, [&](bool) { restarted = true; });
    Faults faults(options.faults);
    faults.SetReport(&transcript, true);
    transcript.Write({{"role", "device"},
                      {"event", "start"},
                      {"version", options.profile.version.Text()},
                      {"address", options.profile.address}});

    // Declared last, so it is destroyed before the device, faults and transcript it was given.
    Links links(device, faults, transcript, options.links);
    for (const std::string& line : links.Start()) std::cout << line << "\n";
    // Printed only once Start has returned; std::endl also flushes the link lines above, so a
    // program reading through a pipe gets them at once.
    std::cout << "Готов" << std::endl;

    // A restart alone does not end the run: a full second without device activity must follow.
    // With the last activity at 10.4 s, the loop ends at about 11.4 s.
    const std::string reason = WaitForStop(options, [&]() -> std::string {
        if (options.exitAfterRestart && restarted &&
            Clock::now() - device.LastActivity() >= std::chrono::seconds(1)) {
            return "exit-after-restart";
        }
        return {};
    });
    links.Stop();
    transcript.Write({{"role", "device"}, {"event", "stop"}, {"reason", reason}});
    transcript.Write(device.Summary());
    return 0;
}

// --fleet: the inventory rows, "READY", and serving until the stop.
int RunFleet(const SimOptions& options, std::vector<FleetDevice> devices) {
    RaiseOpenFileLimit();
    const std::optional<PackageKey> key = ReadKey(options);
    Transcript transcript(options.transcript);
    Fleet fleet(std::move(devices), options.links, key, transcript);
    const std::vector<std::string> rows = fleet.Start();
    // Goes to stderr, so that stdout carries just the inventory rows and the final "READY".
    if (!fleet.CaFile().empty()) std::cerr << "CA " << fleet.CaFile().string() << "\n";
    for (const std::string& row : rows) std::cout << row << "\n";
    std::cout << "READY" << std::endl;
    Clock::time_point reaped = Clock::now();
    // The callback runs about every 50 ms, but `reaped` limits the cleanup to once a second. Reap
    // and Stop are both called from this thread, so they cannot overlap here.
    const std::string reason = WaitForStop(options, [&]() -> std::string {
        if (Clock::now() - reaped >= std::chrono::seconds(1)) {
            fleet.Reap();
            reaped = Clock::now();
        }
        return {};
    });
    fleet.Stop(reason);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The stop signals are taken by the main loop; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args(argv + 1, argv + argc);
    SimOptions options;
    std::vector<FleetDevice> fleet;
    try {
        options = ParseCommandLine(args);
        // Loaded inside this try so that a bad fleet file exits with 2, like a bad option. Skipped
        // for help, which therefore works whatever the fleet file holds.
        if (!options.help && !options.fleet.empty()) fleet = LoadFleet(options.fleet);
    } catch (const std::exception& e) {
        std::cerr << "kviron-sim: " << e.what() << "\nСправка: kviron-sim --help\n";
        return 2;
    }
    if (options.help) {
        std::cout << HelpText();
        return 0;
    }
    try {
        return options.fleet.empty() ? Run(options) : RunFleet(options, std::move(fleet));
    } catch (const std::exception& e) {
        // By now unwinding has destroyed the locals of Run or RunFleet. Code 1 marks a failure
        // while starting or running, as opposed to 2 for bad input.
        std::cerr << "kviron-sim: " << e.what() << "\n";
        return 1;
    }
}
