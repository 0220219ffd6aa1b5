// The memory of kviron-update during one unattended 18 MB HTTP upload that is read back: a system
// image (AUL.kviron7) whose one file is the 18 MB signed package, sent to a fresh simulated 100.40
// device, which takes every file whole and has it read back (GET getfile) and compared. While the
// updater runs, its /proc/PID/smaps_rollup and /proc/PID/status are read every 20 ms: the peak Rss,
// the peak Pss and Private_Clean + Private_Dirty at that peak; a /proc/PID/smaps taken near the
// peak breaks the resident memory down by mapping (the program file with its stored payload, other
// files of the work folder, libcurl, libssl and libcrypto, Qt, other libraries, the heap and
// anonymous memory, the stack). The peer is one curl process uploading the same file to the same
// request path with the same login and then reading it back (`curl -T ... --next -o /dev/null`),
// sampled the same way. The same figures, for comparison: the firmware unpacked for a 12.140
// device (its files one by one, each read back), the upload alone (12.150 firmware: the signed
// package with its MD5, never read back; against `curl -T`), and the program's fixed footprint
// (the read-back run with a 64 KiB file). The simulator's transcript confirms each run's upload,
// its login and whether the file was read back. Medians of kRuns runs; nothing is asserted.
#include <signal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchProcess.h"
#include "package/md5.h"
#include "platform/Stream.h"

namespace {

namespace fs = std::filesystem;
using kviron::bench::ChildEnvironment;
using kviron::bench::Finished;
using kviron::bench::Mapping;
using kviron::bench::Median;
using kviron::bench::MemoryPeak;
using kviron::bench::MemoryUse;
using kviron::bench::ReadText;
using kviron::bench::Run;
using kviron::bench::SimulatedDevice;

constexpr const char* kName = "memory_bench";
constexpr std::int64_t kPackageTarget = 18LL * 1024 * 1024;
constexpr std::int64_t kSmallFile = 64 * 1024;
constexpr int kRuns = 5;
constexpr double kMb = 1024.0 * 1024.0;
// The fleet's goal for the private memory of one update session.
constexpr double kPrivateGoalMb = 10;
// Demo values of the simulated device only. The system image and firmware up to 12.141 go with
// the credential table's login; firmware from 12.142 on with the administrator's.
constexpr const char* kAdmin = "admin:bench-admin-4412";
constexpr const char* kService = "service:bench-service-9035";
constexpr const char* kSystemDescription = "Обновление системного ПО УСПД КВИРОН-7";

[[noreturn]] void Fail(const std::string& what, const fs::path& folder,
                       const fs::path& output = {}) {
    kviron::bench::Fail(kName, what, folder, output);
}

// Where resident memory lies, in the order the table shows it.
enum Place : std::size_t {
    kPayload,      // the program file's mapping of itself, which holds the stored payload
    kProgramCode,  // the program file's code and data, as the loader maps them
    kWorkFiles,    // other files of the work folder
    kCurl,
    kSsl,
    kQt,
    kOtherFiles,  // other libraries and files, and the kernel's [vdso] and [vvar]
    kAnonymous,   // [heap] and anonymous mappings (thread stacks and large allocations among them)
    kStack,       // [stack], the main thread's
    kPlaces,
};
constexpr std::array<const char*, kPlaces> kPlaceNames = {
    "program file: stored payload (own mapping)",
    "program file: code and data",
    "other files of the work folder",
    "libcurl",
    "libssl + libcrypto",
    "Qt libraries",
    "other libraries and files",
    "[heap] and anonymous",
    "[stack]",
};

using Breakdown = std::array<MemoryUse, kPlaces>;

bool Contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// Where the mappings of a run of `program` from `folder` lie.
class Places {
  public:
    Places(const fs::path& program, const fs::path& folder)
        : program_(fs::canonical(program).string()),
          programSize_(static_cast<long>(fs::file_size(program))),
          folder_(fs::canonical(folder).string() + "/") {}

    Place Of(const Mapping& m) const {
        const std::string file = FileOf(m);
        const std::string name = fs::path(file).filename().string();
        if (file == program_) return m.size >= programSize_ ? kPayload : kProgramCode;
        if (file.starts_with(folder_)) return kWorkFiles;
        if (name.starts_with("libcurl")) return kCurl;
        if (name.starts_with("libssl") || name.starts_with("libcrypto")) return kSsl;
        if (name.starts_with("libQt")) return kQt;
        if (file.empty() || file == "[heap]" || file.starts_with("[anon")) return kAnonymous;
        if (file == "[stack]") return kStack;
        return kOtherFiles;
    }
    // The mapping's file (or "[heap]", "[stack]", empty), without the mark of a removed file.
    static std::string FileOf(const Mapping& m) {
        return m.path.substr(0, m.path.find(" (deleted)"));
    }

  private:
    std::string program_;
    long programSize_;
    std::string folder_;
};

// The smaps snapshot of a run, added up by place.
Breakdown BreakDown(const std::vector<Mapping>& mappings, const Places& places) {
    Breakdown use{};
    for (const Mapping& m : mappings) use[places.Of(m)] += m.use;
    return use;
}

// The files of place kOtherFiles in the snapshot, each added up over its mappings, the largest
// resident first.
std::vector<std::pair<std::string, MemoryUse>> OtherFiles(const std::vector<Mapping>& mappings,
                                                          const Places& places) {
    std::map<std::string, MemoryUse> files;
    for (const Mapping& m : mappings) {
        if (places.Of(m) == kOtherFiles) files[Places::FileOf(m)] += m.use;
    }
    std::vector<std::pair<std::string, MemoryUse>> sorted(files.begin(), files.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    return sorted;
}

// What the runs of one case measured, one entry per run.
struct Runs {
    std::vector<long> rss, pss, privateBytes, privateDirty, peakPrivate, anon, file, kernelRss;
    std::vector<double> seconds;
    std::vector<Breakdown> places;
    std::vector<std::pair<std::string, MemoryUse>> otherFiles;  // of the last run
    int samples = 0;                                            // the fewest samples any run took

    void Add(const Finished& run, const MemoryPeak& memory) {
        rss.push_back(memory.peakRss);
        pss.push_back(memory.atPeak.pss);
        privateBytes.push_back(memory.atPeak.privateBytes);
        privateDirty.push_back(memory.atPeak.privateDirty);
        peakPrivate.push_back(memory.peakPrivate);
        anon.push_back(memory.anonAtPeak);
        file.push_back(memory.fileAtPeak);
        kernelRss.push_back(memory.kernelPeakRss);
        seconds.push_back(run.seconds);
        samples = samples == 0 ? memory.samples : std::min(samples, memory.samples);
    }
    // The median of figure `of` of place `place` over the runs.
    long PlaceBytes(std::size_t place, long MemoryUse::*of) const {
        std::vector<long> values;
        for (const Breakdown& b : places) values.push_back(b[place].*of);
        return Median(values);
    }
};

double Mb(const std::vector<long>& values) {
    return Median(values) / kMb;
}

// One line of the peak table: Rss, Pss, Private and its dirty pages (at the Pss peak), RssAnon and
// RssFile at the peak, the kernel's own peak Rss, wall time.
void PrintPeakLine(const char* what, const Runs& runs) {
    std::printf("  %-38s %6.1f %6.1f %7.1f %6.1f %7.1f %7.1f %6.1f %6.2f s\n", what, Mb(runs.rss),
                Mb(runs.pss), Mb(runs.privateBytes), Mb(runs.privateDirty), Mb(runs.anon),
                Mb(runs.file), Mb(runs.kernelRss), Median(runs.seconds));
}

void PrintPeakHeader() {
    std::printf("  %-38s %6s %6s %7s %6s %7s %7s %6s %8s\n", "(MB, medians)", "Rss", "Pss",
                "Private", "Dirty", "RssAnon", "RssFile", "VmHWM", "wall");
}

void PrintRatioLine(const Runs& ours, const Runs& peer) {
    const auto ratio = [](const std::vector<long>& a, const std::vector<long>& b) {
        return Mb(a) / Mb(b);
    };
    std::printf("  %-38s %5.1fx %5.1fx %6.1fx %5.1fx\n", "ratio updater / peer",
                ratio(ours.rss, peer.rss), ratio(ours.pss, peer.pss),
                ratio(ours.privateBytes, peer.privateBytes),
                ratio(ours.privateDirty, peer.privateDirty));
}

void PrintPrivateGoal(const char* what, const Runs& runs) {
    const double privateMb = Mb(runs.privateBytes);
    std::printf(
        ">>> %s: PRIVATE MEMORY %.1f MB (Private_Clean + Private_Dirty at the peak; "
        "dirty %.1f MB; highest sample %.1f MB); fleet goal <= %.0f MB per session: %s "
        "%.1f MB\n",
        what, privateMb, Mb(runs.privateDirty), Mb(runs.peakPrivate), kPrivateGoalMb,
        privateMb > kPrivateGoalMb ? "OVER by" : "under by", std::abs(privateMb - kPrivateGoalMb));
}

void PrintBreakdown(const Runs& runs) {
    std::printf(
        "  where the updater's resident memory lies near the peak (/proc/PID/smaps, "
        "medians):\n");
    std::printf("    %-44s %6s %6s %7s %6s\n", "(MB)", "Rss", "Pss", "Private", "Dirty");
    MemoryUse sum;
    for (std::size_t place = 0; place < kPlaces; ++place) {
        const MemoryUse use = {runs.PlaceBytes(place, &MemoryUse::rss),
                               runs.PlaceBytes(place, &MemoryUse::pss),
                               runs.PlaceBytes(place, &MemoryUse::privateBytes),
                               runs.PlaceBytes(place, &MemoryUse::privateDirty)};
        sum += use;
        std::printf("    %-44s %6.1f %6.1f %7.1f %6.1f\n", kPlaceNames[place], use.rss / kMb,
                    use.pss / kMb, use.privateBytes / kMb, use.privateDirty / kMb);
    }
    std::printf("    %-44s %6.1f %6.1f %7.1f %6.1f\n", "(sum of the medians)", sum.rss / kMb,
                sum.pss / kMb, sum.privateBytes / kMb, sum.privateDirty / kMb);
    std::printf("    largest of the other libraries and files (last run; Rss/Private):");
    for (std::size_t i = 0; i < runs.otherFiles.size() && i < 6; ++i) {
        const auto& [file, use] = runs.otherFiles[i];
        std::printf("%s %s %.1f/%.1f", i == 0 ? "" : ",", fs::path(file).filename().c_str(),
                    use.rss / kMb, use.privateBytes / kMb);
    }
    std::printf("\n");
}

// The file of `bytes` pseudo-random bytes at `path` (the same on every run).
void WriteRandomFile(const fs::path& path, std::int64_t bytes) {
    std::mt19937 random(4412);
    std::vector<char> data(static_cast<std::size_t>(bytes));
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(bytes));
}

// The transcript line of the first request whose query starts with `query`, or empty when the
// device got none.
std::string TranscriptLine(const fs::path& transcript, const std::string& query) {
    std::ifstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (Contains(line, "\"query\":\"" + query)) return line;
    }
    return "";
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const fs::path build = KVIRON_BINARY_DIR;
    const fs::path folder = kviron::bench::BenchFolder("memory-bench");
    const std::vector<std::string> env = ChildEnvironment(folder);

    const kviron::bench::NearPackage made =
        kviron::bench::MakePackageNear(kName, build, folder, kPackageTarget, env);
    const fs::path& package = made.path;
    const std::int64_t packageSize = static_cast<std::int64_t>(fs::file_size(package));
    const fs::path smallFile = folder / "small.img";
    WriteRandomFile(smallFile, kSmallFile);

    // The read-back cases carry the package as the system image's file "rootfs.img"; the firmware
    // cases are the release's program with the package itself.
    const fs::path readBack = folder / "aul-18mb";
    const fs::path small = folder / "aul-small";
    const fs::path firmware = folder / "auf-18mb";
    for (const auto& [program, file] :
         {std::pair{readBack, package}, std::pair{small, smallFile}}) {
        if (!kviron::bench::StampProgramAs(build, "AUL.kviron7", kSystemDescription,
                                           "100.90.rootfs.img", file, program, folder, env)) {
            Fail("kviron-stamp failed", folder, folder / "stamp.out");
        }
    }
    if (!kviron::bench::StampProgram(build, package, firmware, folder, env)) {
        Fail("kviron-stamp failed", folder, folder / "stamp.out");
    }
    const fs::path settings =
        kviron::bench::ProvisionInstallation(kName, build, folder, kAdmin, kService, env);

    const fs::path sim = build / "kviron-sim";
    const fs::path transcript = folder / "transcript.jsonl";
    const auto device = [&](const char* version) {
        return std::make_unique<SimulatedDevice>(
            sim, folder, env,
            std::vector<std::string>{"--version", version, "--credential", kService, "--credential",
                                     kAdmin, "--transcript", transcript.string()});
    };

    // One unattended update of a fresh device of `version` by `program`, in which a file of
    // `fileSize` bytes goes to the device as `name` with the login `login`, read back or not.
    const auto update = [&](Runs& runs, const fs::path& program, std::int64_t fileSize,
                            const char* version, const std::string& name, const char* login,
                            bool readsBack) {
        const auto simulated = device(version);
        if (simulated->Address().empty()) {
            Fail("kviron-sim did not start", folder, folder / "sim.out");
        }
        kviron::bench::ChooseHttpDevice(settings, simulated->Address());
        MemoryPeak memory;
        const Finished result = Run({program.string(), "auto:report.txt", "comlog"}, folder,
                                    folder / "update.out", env, std::chrono::seconds(120), &memory);
        if (result.code != 0) {
            Fail("kviron-update exit code " + std::to_string(result.code), folder,
                 folder / "report.txt");
        }
        const std::string put = TranscriptLine(transcript, "req=putfile&name=" + name);
        const std::string user = std::string(login).substr(0, std::string(login).find(':'));
        if (!Contains(put, "\"body_length\":" + std::to_string(fileSize) + ",") ||
            !Contains(put, "\"user\":\"" + user + "\"")) {
            Fail("the device got no upload of " + name + " by " + user + ": " + put, folder,
                 transcript);
        }
        const std::string get = TranscriptLine(transcript, "req=getfile&name=" + name);
        const bool gotWhole = Contains(get, "\"status\":200") &&
                              Contains(get, "\"answer_length\":" + std::to_string(fileSize) + ",");
        if (gotWhole != readsBack) {
            Fail(std::string(readsBack ? "no" : "an unexpected") + " read-back of " + name, folder,
                 transcript);
        }
        runs.Add(result, memory);
        const Places places(program, folder);
        runs.places.push_back(BreakDown(memory.snapshot, places));
        runs.otherFiles = OtherFiles(memory.snapshot, places);
    };

    // The peer: one curl process uploading `file` as `name` with `login` (and the MD5 in the
    // request where given), then, when `readsBack`, reading it back in the same process.
    const auto peer = [&](Runs& runs, const fs::path& file, const char* version,
                          const std::string& name, const std::string& md5, const char* login,
                          bool readsBack) {
        const auto simulated = device(version);
        if (simulated->Address().empty()) {
            Fail("kviron-sim did not start", folder, folder / "sim.out");
        }
        const std::string crq = "http://" + simulated->Address() + "/crq?req=";
        std::vector<std::string> args = {"curl",
                                         "-sS",
                                         "-o",
                                         "/dev/null",
                                         "-w",
                                         "%{http_code}",
                                         "-H",
                                         "Expect:",
                                         "-u",
                                         login,
                                         "-T",
                                         file.string(),
                                         crq + "putfile&name=" + name + md5};
        if (readsBack) {
            args.insert(args.end(), {"--next", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                     login, crq + "getfile&name=" + name});
        }
        MemoryPeak memory;
        const Finished result =
            Run(args, folder, folder / "curl.out", env, std::chrono::seconds(120), &memory);
        if (result.code != 0 || ReadText(folder / "curl.out") != (readsBack ? "200200" : "200")) {
            Fail("curl failed", folder, folder / "curl.out");
        }
        runs.Add(result, memory);
    };

    kviron::FileStream packageStream(package, kviron::FileStream::Mode::Read);
    const std::string md5 = "&md5=" + kviron::Md5DigestToHex(kviron::Md5OfStream(packageStream));
    Runs readBackRuns, readBackPeer, unpackedRuns, uploadRuns, uploadPeer, smallRuns;
    for (int run = 0; run < kRuns; ++run) {
        update(readBackRuns, readBack, packageSize, "100.40", "rootfs.img", kService, true);
        peer(readBackPeer, package, "100.40", "rootfs.img", "", kService, true);
        update(unpackedRuns, firmware, made.extraBytes, "12.140", "/flash/boot/firmware.bin",
               kService, true);
        update(uploadRuns, firmware, packageSize, "12.150", "package.tar", kAdmin, false);
        peer(uploadPeer, package, "12.150", "package.tar", md5, kAdmin, false);
        update(smallRuns, small, kSmallFile, "100.40", "rootfs.img", kService, true);
    }
    fs::remove_all(folder);

    std::printf(
        "memory_bench: package %.1f MB over loopback HTTP; medians of %d runs, sampled "
        "every %lld ms (at least %d samples a run); 1 MB = 2^20 bytes\n",
        packageSize / kMb, kRuns, static_cast<long long>(MemoryPeak::kInterval.count()),
        std::min(
            {readBackRuns.samples, unpackedRuns.samples, uploadRuns.samples, smallRuns.samples}));
    std::printf(
        "Private = Private_Clean + Private_Dirty at the sample with the highest Pss, "
        "Dirty = its Private_Dirty; RssAnon and RssFile from /proc/PID/status at that "
        "sample; VmHWM = the kernel's own peak Rss\n\n");

    std::printf(
        "upload with read-back: the package as system image file rootfs.img to a "
        "simulated 100.40 (PUT whole, GET getfile, compare)\n");
    PrintPeakHeader();
    PrintPeakLine("kviron-update auto (whole run)", readBackRuns);
    PrintPeakLine("curl -T, --next getfile -o /dev/null", readBackPeer);
    PrintRatioLine(readBackRuns, readBackPeer);
    PrintPrivateGoal("upload with read-back", readBackRuns);
    PrintBreakdown(readBackRuns);

    std::printf(
        "\nfirmware unpacked for a simulated 12.140: the package's files one by one, "
        "each read back (firmware.bin %.1f MB unpacked)\n",
        made.extraBytes / kMb);
    PrintPeakHeader();
    PrintPeakLine("kviron-update auto (whole run)", unpackedRuns);
    PrintPrivateGoal("unpacked firmware read back", unpackedRuns);
    PrintBreakdown(unpackedRuns);

    std::printf(
        "\nupload only: the signed package with its MD5 to a simulated 12.150 (not read "
        "back)\n");
    PrintPeakHeader();
    PrintPeakLine("kviron-update auto (whole run)", uploadRuns);
    PrintPeakLine("curl -T", uploadPeer);
    PrintRatioLine(uploadRuns, uploadPeer);
    PrintPrivateGoal("upload only", uploadRuns);
    PrintBreakdown(uploadRuns);

    std::printf("\nthe fixed footprint: the read-back run with a %lld KiB file\n",
                static_cast<long long>(kSmallFile / 1024));
    PrintPeakHeader();
    PrintPeakLine("kviron-update auto (whole run)", smallRuns);
    PrintPrivateGoal("64 KiB read back", smallRuns);
    PrintBreakdown(smallRuns);
    return 0;
}
