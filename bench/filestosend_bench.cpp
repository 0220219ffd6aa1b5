// Building the files-to-send list for a 12.140 device (the package unpacked and its files read
// back) from an ~18 MB package, against `tar -xzf` of the same inner package in the same run.
// Prints the time ratio and the peak memory of both; nothing is asserted.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "package/filestosend.h"
#include "platform/ProgramResources.h"
#include "platform/Stream.h"
#include "tools/PackageWriter.h"

namespace {

namespace fs = std::filesystem;
using kviron::tools::TarMember;

// Host that only needs to exist: the bench payload is valid.
class QuietHost : public kviron::PackageHost {
  public:
    void LogError(std::string_view) override {}
    void ShowError(std::string_view, std::string_view) override {}
    // The override promises not to return, and _Exit keeps that promise by ending the process at
    // once, without running destructors or exit handlers.
    [[noreturn]] void TerminateProcess(int code) override { std::_Exit(code); }
    void EndProgram() override {}
};

// Moderately compressible bytes: words from a small vocabulary with random numbers.
std::vector<std::uint8_t> DeviceData(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        const std::uint32_t word = random();
        for (int i = 0; i < 4 && bytes.size() < size; ++i) {
            // Each 32-bit draw yields four bytes: its two low bytes, then one letter from 'a' to
            // 'g' twice. The word 0x00010203 gives 03 02 'g' 'g', as 66051 % 7 is 6. The repeated
            // letters are what leaves gzip something to compress.
            bytes.push_back(static_cast<std::uint8_t>(i < 2 ? (word >> (8 * i)) : 'a' + word % 7));
        }
    }
    return bytes;
}

double Seconds(const std::function<void()>& work) {
    // steady_clock never jumps when the system time is adjusted, so the difference is a true
    // duration.
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; for the
// seven runs in main this picks index 3, the fourth smallest.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A small helper process, forked while this process is still small, that runs commands for us:
// a peak-memory reading of a command started from here would include this process's own peak.
class Launcher {
  public:
    Launcher() {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            // The child drops its copy of the write end; while it held one, its read in Serve
            // would never see end of file and the loop would not finish.
            close(toChild[1]);
            close(fromChild[0]);
            Serve(toChild[0], fromChild[1]);
            std::_Exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        out_ = toChild[1];
        in_ = fromChild[0];
    }
    ~Launcher() {
        // Closing the pipe comes before waitpid: end of file on its input is what makes the helper
        // leave Serve, so waiting first would hang.
        close(out_);
        close(in_);
        waitpid(pid_, nullptr, 0);
    }
    // Runs `command` through /bin/sh; returns its peak resident memory in bytes.
    long PeakMemoryOf(const std::string& command) {
        // The newline ends the request, so a command must not contain one itself.
        const std::string line = command + "\n";
        if (write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
        long peak = -1;
        if (read(in_, &peak, sizeof peak) != sizeof peak) return -1;
        return peak;
    }

  private:
    // Loop of the helper process: collects bytes up to a newline, runs them as one command, and
    // answers with one raw long. It ends when the other side closes the pipe.
    static void Serve(int in, int out) {
        std::string command;
        char c = 0;
        while (read(in, &c, 1) == 1) {
            if (c != '\n') {
                command += c;
                continue;
            }
            const pid_t child = fork();
            if (child == 0) {
                // "exec" makes the shell turn into the command instead of starting it as a further
                // child, so wait4 reports on the command's own process.
                execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(),
                      static_cast<char*>(nullptr));
                std::_Exit(127);
            }
            int status = 0;
            rusage usage{};
            // wait4 returns the usage of this one child, whereas getrusage with RUSAGE_CHILDREN
            // would keep the highest peak of all earlier commands.
            wait4(child, &status, 0, &usage);
            // Linux gives ru_maxrss in KiB: 20480 becomes 20,971,520 bytes.
            const long peak = usage.ru_maxrss * 1024L;
            if (write(out, &peak, sizeof peak) != sizeof peak) return;
            command.clear();
        }
    }
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};

}  // namespace

// Builds the list once from the program file given; run by the launcher for the memory reading.
int BuildListFrom(const char* programFile) {
    // The list's constructor is given no file, so the resources have to be in place before it
    // runs.
    kviron::UseProgramResources(kviron::ProgramResources::Open(programFile));
    QuietHost host;
    const kviron::TFilesToSendList list(kviron::ukFirmware, 786572, host);
    // Seven matches the package main builds: boot/test.gz and six modules, with the directory
    // entry not counted.
    return list.Count() == 7 ? 0 : 3;
}

int main(int argc, char** argv) {
    // Checked first, so the measured process builds only the list and none of the test data below,
    // which would raise its peak.
    if (argc == 3 && std::string(argv[1]) == "--build-list") return BuildListFrom(argv[2]);
    // The link is resolved here because /proc/self/exe, used inside the launched command, would
    // name the shell.
    const std::string self = fs::canonical("/proc/self/exe").string();
    // Has to come before the test data is created, as the fork copies the process at its current
    // size.
    Launcher launcher;
    // The process id keeps benches running at the same time out of each other's folder.
    const fs::path folder =
        fs::temp_directory_path() / ("kviron-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

    std::vector<TarMember> members = {TarMember::Directory("boot/"),
                                      TarMember::File("boot/test.gz", DeviceData(200 * 1024, 1))};
    // Seeds 10 to 15 give each module its own bytes. With test.gz the content comes to 6 × 4 MiB +
    // 200 KiB, about 24.2 MiB.
    for (unsigned i = 0; i < 6; ++i) {
        members.push_back(TarMember::File("boot/module" + std::to_string(i) + ".so",
                                          DeviceData(4 * 1024 * 1024, 10 + i)));
    }
    const std::vector<std::uint8_t> innerTar = kviron::tools::MakeTar(members);
    const std::vector<std::uint8_t> tgz = kviron::tools::GzipBytes(innerTar, "package.tar");
    const std::vector<std::uint8_t> package =
        kviron::tools::MakePackage(tgz, std::vector<std::uint8_t>(256, 0x5A));

    kviron::ResourceBlockContent content;
    content.strings[1] = "package.tar";
    content.rawData.emplace_back("RD1", package);
    // Filler in place of program code; the resource block follows at offset 4096.
    std::vector<std::uint8_t> program(4096, 0x90);
    const std::vector<std::uint8_t> block = kviron::EncodeResourceBlock(content);
    program.insert(program.end(), block.begin(), block.end());
    const fs::path programFile = folder / "program";
    kviron::WriteWholeFile(programFile, program);
    // Opened once here, so this call is outside the timed runs.
    kviron::UseProgramResources(kviron::ProgramResources::Open(programFile));
    const fs::path tgzFile = folder / "package.tgz";
    // The same bytes that went into MakePackage, so tar and the list unpack identical data.
    kviron::WriteWholeFile(tgzFile, tgz);
    const std::string tarCommand =
        "tar -xzf '" + tgzFile.string() + "' -C '" + (folder / "tar-out").string() + "'";

    // The list is local, so its destruction is timed along with its construction. A wrong count
    // ends the bench instead of timing a failed build.
    const auto buildList = [] {
        QuietHost host;
        const kviron::TFilesToSendList list(kviron::ukFirmware, 786572, host);
        if (list.Count() != 7) std::_Exit(3);
    };
    const auto runTar = [&] {
        fs::remove_all(folder / "tar-out");
        // tar does not create the directory named by -C, so it must exist before each run.
        fs::create_directories(folder / "tar-out");
        if (std::system(tarCommand.c_str()) != 0) std::_Exit(4);
    };

    std::vector<double> ours, tars;
    // Alternating the two spreads slow changes in machine load over both sets of times.
    for (int run = 0; run < 7; ++run) {
        ours.push_back(Seconds(buildList));
        tars.push_back(Seconds(runTar));
    }
    // A fresh process is needed because this one already holds the tar, the archive and the
    // package in memory.
    const long ourPeak =
        launcher.PeakMemoryOf("'" + self + "' --build-list '" + programFile.string() + "'");
    fs::remove_all(folder / "tar-out");
    fs::create_directories(folder / "tar-out");
    const long tarPeak = launcher.PeakMemoryOf(tarCommand);
    // Only now is the folder free to go: both launched commands read their input from it.
    fs::remove_all(folder);

    const double mb = 1024.0 * 1024.0;
    std::printf("package %.1f MB (content %.1f MB)\n", package.size() / mb, innerTar.size() / mb);
    std::printf("files-to-send list: %.1f ms   tar -xzf: %.1f ms   (medians of 7)\n",
                Median(ours) * 1000, Median(tars) * 1000);
    // Lower is better: 120 ms against 100 ms prints 1.20, just within the goal.
    std::printf("time ratio vs tar -xzf: %.2f (goal <= 1.2)\n", Median(ours) / Median(tars));
    std::printf(
        "peak memory of a process building the list: %.1f MB (goal <= package + 32 MB = "
        "%.1f MB); tar -xzf peak: %.1f MB\n",
        ourPeak / mb, package.size() / mb + 32, tarPeak / mb);
    return 0;
}
