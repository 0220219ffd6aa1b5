// Start-up time: an unattended run of the program that ends at once (a build with an unknown
// update kind: the session reports and the program ends), in the terminal front end (no display)
// against a program that only starts and exits (/bin/true, the floor), and in the window on the
// offscreen platform (window created and shown, start timer) against a minimal Qt Widgets program
// that shows a window and ends after the same 100 ms timer. Medians of repeated runs, the time
// above the floor, the ratios and the peak memory are printed; nothing is asserted.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Ran {
    double ms = -1;  // wall time; -1 when it could not run
    double peakMb = 0;
};

// One run of the command with `environment`.
Ran RunOnce(std::vector<std::string> arguments, const fs::path& folder, char** environment) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return {};
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    return {
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        usage.ru_maxrss / 1024.0};
}

// The environment without a display: the program runs in its terminal front end.
std::vector<std::string> WithoutDisplay() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM") {
            env.push_back(entry);
        }
    }
    return env;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Series {
    std::vector<double> ms, peakMb;
    void Add(const Ran& ran) {
        ms.push_back(ran.ms);
        peakMb.push_back(ran.peakMb);
    }
    double Ms() const { return Median(ms); }
    double PeakMb() const { return Median(peakMb); }
};

}  // namespace

int main() {
    const fs::path build = KVIRON_BINARY_DIR;
    const fs::path folder =
        fs::temp_directory_path() / ("kviron-startup-" + std::to_string(getpid()));
    fs::create_directories(folder / "config");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    const fs::path program = folder / "kviron-update-unknown-kind";
    const std::string stamp = (build / "kviron-stamp").string() + " --in " +
                              (build / "kviron-update").string() + " --out " + program.string() +
                              " --string 32767 unknown --version 13.997.0.0 >/dev/null";
    if (std::system(stamp.c_str()) != 0) {
        std::fprintf(stderr, "kviron-stamp failed\n");
        return 1;
    }
    std::vector<std::string> headless = WithoutDisplay();
    std::vector<char*> headlessEnv;
    for (std::string& entry : headless) headlessEnv.push_back(entry.data());
    headlessEnv.push_back(nullptr);
    Series terminal, floor, window, minimal;
    for (int run = 0; run < 15; ++run) {
        terminal.Add(RunOnce({program.string(), "auto"}, folder, headlessEnv.data()));
        floor.Add(RunOnce({"/bin/true"}, folder, headlessEnv.data()));
        window.Add(RunOnce({program.string(), "auto"}, folder, environ));
        minimal.Add(RunOnce({(build / "bench" / "minimal_qt").string()}, folder, environ));
    }
    fs::remove_all(folder);
    std::printf("unattended run ending at once, medians of 15:\n");
    std::printf("  terminal front end (no display): %6.1f ms  %5.1f MB peak\n", terminal.Ms(),
                terminal.PeakMb());
    std::printf("  /bin/true (the floor):           %6.1f ms  %5.1f MB peak\n", floor.Ms(),
                floor.PeakMb());
    std::printf("  window, offscreen:               %6.1f ms  %5.1f MB peak\n", window.Ms(),
                window.PeakMb());
    std::printf("  minimal Qt program (100 ms):     %6.1f ms  %5.1f MB peak\n", minimal.Ms(),
                minimal.PeakMb());
    std::printf("terminal run above the floor: %.1f ms (goal <= 50)\n", terminal.Ms() - floor.Ms());
    std::printf("terminal run vs minimal Qt program: %.2f of its time, %.2f of its memory\n",
                terminal.Ms() / minimal.Ms(), terminal.PeakMb() / minimal.PeakMb());
    std::printf("window run vs minimal Qt program: %.2f (goal <= 1.3)\n",
                window.Ms() / minimal.Ms());
    return 0;
}
