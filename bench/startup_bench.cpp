// Start-up time: an unattended run of the program that ends at once (a build with an unknown
// update kind: window created and shown, start timer, the session reports and the program ends)
// against a minimal Qt Widgets program that shows a window and ends after the same 100 ms timer.
// Both run on the offscreen platform; medians of repeated runs and their ratio are printed.
#include <fcntl.h>
#include <spawn.h>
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

// Wall time of one run of the command, in milliseconds; -1 when it could not run.
double RunMs(std::vector<std::string> arguments, const fs::path& folder) {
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
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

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
    std::vector<double> ours, minimal;
    for (int run = 0; run < 9; ++run) {
        ours.push_back(RunMs({program.string(), "auto"}, folder));
        minimal.push_back(RunMs({(build / "bench" / "minimal_qt").string()}, folder));
    }
    fs::remove_all(folder);
    std::printf(
        "unattended run ending at once: %.1f ms   minimal Qt program: %.1f ms (medians of 9)\n",
        Median(ours), Median(minimal));
    std::printf("start-up ratio vs minimal Qt program: %.2f (goal <= 1.3)\n",
                Median(ours) / Median(minimal));
    return 0;
}
