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
// (the read-back run with a 64 KiB file, sampled every 2 ms: it ends within a tenth of a second).
// Eight read-back sessions at once, each against a simulated device of its own, show what one
// session costs on a host that runs many: their Pss added up and divided among them, and the
// Private of each, at the sample with the highest sum. Where the program file's mapping of its
// stored payload is resident: its Rss over one run of each 18 MB case, by phase of the run, and
// the stored file read in this process the way the updater reads it (the mapping's Rss after every
// read). The simulator's transcript confirms each run's upload, its login and whether the file was
// read back. Medians of kRuns runs; nothing is asserted.
#include <signal.h>
#include <time.h>
#include <unistd.h>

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
#include "package/gzipfile.h"
#include "package/md5.h"
#include "platform/ProgramResources.h"
#include "platform/Stream.h"

namespace {

namespace fs = std::filesystem;
using kviron::bench::ChildEnvironment;
using kviron::bench::ChildSpec;
using kviron::bench::Finished;
using kviron::bench::Mapping;
using kviron::bench::Median;
using kviron::bench::MemoryPeak;
using kviron::bench::MemoryUse;
using kviron::bench::ReadMappings;
using kviron::bench::ReadMemoryUse;
using kviron::bench::ReadText;
using kviron::bench::Run;
using kviron::bench::RunTogether;
using kviron::bench::SimulatedDevice;
using kviron::bench::StampOf;

constexpr const char* kName = "memory_bench";
constexpr std::int64_t kPackageTarget = 18LL * 1024 * 1024;
constexpr std::int64_t kSmallFile = 64 * 1024;
constexpr int kRuns = 5;
constexpr int kSessions = 8;  // read-back sessions at once
constexpr std::chrono::milliseconds kShortRunInterval{2};
constexpr std::chrono::milliseconds kCurveInterval{5};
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

void PrintBreakdown(const Runs& runs,
                    const char* what = "the updater's resident memory near the peak") {
    std::printf("  where %s lies (/proc/PID/smaps, medians):\n", what);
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
    if (runs.otherFiles.empty()) return;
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

// Ends the benchmark unless the device's `transcript` shows the upload of `name` whole
// (`fileSize` bytes) by the user of `login` ("user:password"), read back whole exactly when
// `readsBack`.
void CheckTranscript(const fs::path& transcript, const std::string& name, std::int64_t fileSize,
                     const std::string& login, bool readsBack, const fs::path& folder) {
    const std::string put = TranscriptLine(transcript, "req=putfile&name=" + name);
    const std::string user = login.substr(0, login.find(':'));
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
}

// The mapping of place kPayload in `mappings`, or an empty one when there is none.
Mapping PayloadMapping(const std::vector<Mapping>& mappings, const Places& places) {
    for (const Mapping& m : mappings) {
        if (places.Of(m) == kPayload) return m;
    }
    return {};
}

// Now as seconds of the day by the local clock, which the updater's log stamps show.
double SecondsOfDay() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return static_cast<double>((now.tv_sec + local.tm_gmtoff) % 86400) + now.tv_nsec / 1e9;
}

// The phases of a run, each from the first log line that marks its start: the start-up, the
// device's queries and the files-to-send list with its digest check (and, for a device up to
// 12.140, the unpacking) until the first upload; the uploads; the read-backs with their
// comparison to the end.
enum Phase : std::size_t { kBeforeUpload, kUpload, kReadBack, kPhases };
constexpr std::array<const char*, kPhases> kPhaseNames = {
    "start, queries, list and digest check",
    "upload (PUT)",
    "read-back and comparison (GET)",
};
constexpr std::array<const char*, kPhases> kPhaseMarks = {"", "Запись файла в", "req=getfile"};

// The payload mapping of one run over time, sampled every kCurveInterval, by phase: the highest
// Rss of the mapping and how much of it was mapped as huge pages then, its Rss at the end of the
// phase (the last sample that found it mapped), and the process's highest Pss.
class PayloadCurve {
  public:
    explicit PayloadCurve(const Places& places) : places_(places) {}

    void Sample(pid_t pid) {
        const double at = SecondsOfDay();
        const std::vector<Mapping> mappings = ReadMappings(pid);
        if (mappings.empty()) return;
        long pss = 0;
        for (const Mapping& m : mappings) pss += m.use.pss;
        points_.push_back({at, PayloadMapping(mappings, places_), pss});
    }
    // Prints the phases of the run whose log is `log`.
    void Print(const char* what, const fs::path& log) const {
        std::array<double, kPhases> starts{};
        std::array<bool, kPhases> found{};
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            const std::optional<double> stamp = StampOf(line);
            for (std::size_t phase = 0; stamp && phase < kPhases; ++phase) {
                if (!found[phase] && Contains(line, kPhaseMarks[phase])) {
                    starts[phase] = *stamp;
                    found[phase] = true;
                }
            }
        }
        struct Figures {
            int samples = 0;
            long most = 0, pmdAtMost = 0, atEnd = 0, pss = 0;
        };
        std::array<Figures, kPhases> phases{};
        for (const Point& point : points_) {
            std::size_t phase = 0;  // the start-up before the log's first line too
            for (std::size_t p = 1; p < kPhases; ++p) {
                if (found[p] && point.at >= starts[p]) phase = p;
            }
            Figures& f = phases[phase];
            ++f.samples;
            if (point.payload.use.rss >= f.most) {
                f.most = point.payload.use.rss;
                f.pmdAtMost = point.payload.filePmdMapped;
            }
            if (point.payload.size > 0) f.atEnd = point.payload.use.rss;  // not once unmapped
            f.pss = std::max(f.pss, point.pss);
        }
        std::printf("  %s:\n", what);
        for (std::size_t phase = 0; phase < kPhases; ++phase) {
            const Figures& f = phases[phase];
            if (f.samples == 0) continue;
            std::printf("    %-40s %7d %9.1f %10.1f %9.1f %9.1f\n", kPhaseNames[phase], f.samples,
                        f.most / kMb, f.pmdAtMost / kMb, f.atEnd / kMb, f.pss / kMb);
        }
    }
    static void PrintHeader() {
        std::printf("    %-40s %7s %9s %10s %9s %9s\n", "(MB; phase)", "samples", "most Rss",
                    "huge pages", "at end", "Pss most");
    }

  private:
    struct Point {
        double at;  // seconds of the day
        Mapping payload;
        long pss;  // the whole process's
    };
    const Places& places_;
    std::vector<Point> points_;
};

// The stored file "rd1" of `program` read in this process as the updater reads it, through
// ProgramResources::RawDataStream: the gzip check and the digest when the list is built (4 KiB
// pieces), the upload (64 KiB pieces), the comparison with the device's copy as it arrives (a
// seek and a read of 16 KiB for each piece). After every read, the Rss of this process's mapping
// of the file: its most in each pass, how much of it was mapped as huge pages then, and what stays
// after the pass.
void PrintReadPasses(const fs::path& program, const fs::path& folder) {
    const Places places(program, folder);
    const auto resources = kviron::ProgramResources::Open(program);
    const std::unique_ptr<kviron::Stream> stream = resources->RawDataStream("rd1");
    if (!stream) Fail("no stored file rd1 in " + program.string(), folder);
    std::printf(
        "\nthe stored file read in this process as the updater reads it (RawDataStream; the "
        "mapping's Rss after every read)\n");
    std::printf("    %-40s %9s %10s %11s\n", "(MB; pass)", "most Rss", "huge pages", "after pass");
    std::printf("    %-40s %9s %10s %11.1f\n", "(mapped, before any read)", "", "",
                PayloadMapping(ReadMappings(getpid()), places).use.rss / kMb);
    const auto pass = [&](const char* name, bool gzipCheck, std::size_t piece, bool seekEach) {
        long most = 0, pmd = 0;
        const auto look = [&] {
            const Mapping m = PayloadMapping(ReadMappings(getpid()), places);
            if (m.use.rss >= most) {
                most = m.use.rss;
                pmd = m.filePmdMapped;
            }
        };
        if (gzipCheck) kviron::IsGzipData(*stream);
        std::vector<std::uint8_t> buffer(piece);
        std::int64_t at = 0;
        stream->SetPosition(0);
        for (;;) {
            if (seekEach) stream->SetPosition(at);
            const std::size_t n = stream->Read(buffer);
            if (n == 0) break;
            at += static_cast<std::int64_t>(n);
            look();
        }
        stream->SetPosition(0);
        std::printf("    %-40s %9.1f %10.1f %11.1f\n", name, most / kMb, pmd / kMb,
                    PayloadMapping(ReadMappings(getpid()), places).use.rss / kMb);
    };
    pass("list: gzip check, digest (4 KiB reads)", true, 4096, false);
    pass("upload (64 KiB reads)", false, 64 * 1024, false);
    pass("comparison (seek, 16 KiB read)", false, 16 * 1024, true);
}

// The memory of sessions that run at once, at their common peak: the sample, taken while every
// one of them runs, with the highest sum of Pss; each session's figures then; and the smaps of all
// of them, added up by place, taken whenever the sum rose by MemoryPeak::kSnapshotStep per
// session over the last one.
struct CommonPeak {
    long sumPss = 0;
    std::vector<MemoryUse> each;
    Breakdown places{};
    long snapshotSum = 0;
    int samples = 0;  // samples with every session running

    void Sample(const std::vector<pid_t>& pids, const Places& where) {
        std::vector<MemoryUse> now;
        long sum = 0;
        for (const pid_t pid : pids) {
            const std::optional<MemoryUse> use = pid < 0 ? std::nullopt : ReadMemoryUse(pid);
            if (!use) return;
            now.push_back(*use);
            sum += use->pss;
        }
        ++samples;
        if (sum > sumPss) {
            sumPss = sum;
            each = now;
        }
        const long step = MemoryPeak::kSnapshotStep * static_cast<long>(pids.size());
        if (sum < snapshotSum + step) return;
        Breakdown added{};
        for (const pid_t pid : pids) {
            const std::vector<Mapping> mappings = ReadMappings(pid);
            if (mappings.empty()) return;
            const Breakdown one = BreakDown(mappings, where);
            for (std::size_t place = 0; place < kPlaces; ++place) added[place] += one[place];
        }
        places = added;
        snapshotSum = sum;
    }
};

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
    // A fresh simulated device of `version` that writes its transcript into `where`.
    const auto device = [&](const char* version, const fs::path& where,
                            const std::vector<std::string>& environment) {
        auto simulated = std::make_unique<SimulatedDevice>(
            sim, where, environment,
            std::vector<std::string>{"--version", version, "--credential", kService, "--credential",
                                     kAdmin, "--transcript",
                                     (where / "transcript.jsonl").string()});
        if (simulated->Address().empty()) {
            Fail("kviron-sim did not start", folder, where / "sim.out");
        }
        return simulated;
    };
    const auto updateOf = [](const fs::path& program) {
        return std::vector<std::string>{program.string(), "auto:report.txt", "comlog"};
    };
    const auto checkExit = [&](const Finished& result, const fs::path& where) {
        if (result.code != 0) {
            Fail("kviron-update exit code " + std::to_string(result.code), folder,
                 where / "report.txt");
        }
    };

    // One unattended update of a fresh device of `version` by `program`, in which a file of
    // `fileSize` bytes goes to the device as `name` with the login `login`, read back or not;
    // its memory sampled every `interval`.
    const auto updateOnce = [&](Runs& runs, const fs::path& program, std::int64_t fileSize,
                                const char* version, const std::string& name, const char* login,
                                bool readsBack,
                                std::chrono::milliseconds interval = MemoryPeak::kInterval) {
        const auto simulated = device(version, folder, env);
        kviron::bench::ChooseHttpDevice(settings, simulated->Address());
        MemoryPeak memory;
        memory.interval = interval;
        const Finished result = Run(updateOf(program), folder, folder / "update.out", env,
                                    std::chrono::seconds(120), &memory);
        checkExit(result, folder);
        CheckTranscript(folder / "transcript.jsonl", name, fileSize, login, readsBack, folder);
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
        const auto simulated = device(version, folder, env);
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

    // kSessions read-back updates at once, each in a folder of its own (its settings, the
    // device's address, the report and log) against a fresh simulated 100.40 of its own; all run
    // the same program file.
    struct Session {
        fs::path folder;
        std::vector<std::string> env;
        fs::path settings;
    };
    std::vector<Session> sessions;
    for (int i = 0; i < kSessions; ++i) {
        const fs::path where =
            kviron::bench::HomeFolder(folder / ("session-" + std::to_string(i + 1)));
        const std::vector<std::string> environment = ChildEnvironment(where);
        sessions.push_back({where, environment,
                            kviron::bench::ProvisionInstallation(kName, build, where, kAdmin,
                                                                 kService, environment)});
    }
    Runs together;  // per session: the sum over the sessions divided among them
    std::vector<std::vector<MemoryUse>> togetherEach;
    const auto updateTogether = [&] {
        std::vector<std::unique_ptr<SimulatedDevice>> devices;
        std::vector<ChildSpec> children;
        for (const Session& session : sessions) {
            devices.push_back(device("100.40", session.folder, session.env));
            kviron::bench::ChooseHttpDevice(session.settings, devices.back()->Address());
            children.push_back(
                {updateOf(readBack), session.folder, session.folder / "update.out", session.env});
        }
        const Places places(readBack, folder);
        CommonPeak peak;
        const std::vector<Finished> results =
            RunTogether(children, MemoryPeak::kInterval,
                        [&](const std::vector<pid_t>& pids) { peak.Sample(pids, places); });
        double seconds = 0;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            checkExit(results[i], sessions[i].folder);
            CheckTranscript(sessions[i].folder / "transcript.jsonl", "rootfs.img", packageSize,
                            kService, true, folder);
            seconds = std::max(seconds, results[i].seconds);
        }
        if (peak.each.empty()) Fail("no sample found every session running", folder);
        const long n = kSessions;
        long privateBytes = 0, privateDirty = 0;
        for (const MemoryUse& use : peak.each) {
            privateBytes += use.privateBytes;
            privateDirty += use.privateDirty;
        }
        together.pss.push_back(peak.sumPss / n);
        together.privateBytes.push_back(privateBytes / n);
        together.privateDirty.push_back(privateDirty / n);
        together.seconds.push_back(seconds);
        together.samples =
            together.samples == 0 ? peak.samples : std::min(together.samples, peak.samples);
        Breakdown perSession = peak.places;
        for (MemoryUse& use : perSession) {
            use = {use.rss / n, use.pss / n, use.privateBytes / n, use.privateDirty / n};
        }
        together.places.push_back(perSession);
        std::sort(peak.each.begin(), peak.each.end(),
                  [](const auto& a, const auto& b) { return a.privateBytes < b.privateBytes; });
        togetherEach.push_back(peak.each);
    };

    // One more run of each 18 MB case, its payload mapping sampled every kCurveInterval.
    const auto curve = [&](const char* what, const fs::path& program, const char* version) {
        const auto simulated = device(version, folder, env);
        kviron::bench::ChooseHttpDevice(settings, simulated->Address());
        fs::remove(folder / "comlog.txt");
        const Places places(program, folder);
        PayloadCurve payload(places);
        const std::vector<Finished> result =
            RunTogether({{updateOf(program), folder, folder / "update.out", env}}, kCurveInterval,
                        [&](const std::vector<pid_t>& pids) {
                            if (pids[0] > 0) payload.Sample(pids[0]);
                        });
        checkExit(result[0], folder);
        payload.Print(what, folder / "comlog.txt");
    };

    kviron::FileStream packageStream(package, kviron::FileStream::Mode::Read);
    const std::string md5 = "&md5=" + kviron::Md5DigestToHex(kviron::Md5OfStream(packageStream));
    Runs readBackRuns, readBackPeer, unpackedRuns, uploadRuns, uploadPeer, smallRuns;
    for (int run = 0; run < kRuns; ++run) {
        updateOnce(readBackRuns, readBack, packageSize, "100.40", "rootfs.img", kService, true);
        peer(readBackPeer, package, "100.40", "rootfs.img", "", kService, true);
        updateOnce(unpackedRuns, firmware, made.extraBytes, "12.140", "/flash/boot/firmware.bin",
                   kService, true);
        updateOnce(uploadRuns, firmware, packageSize, "12.150", "package.tar", kAdmin, false);
        peer(uploadPeer, package, "12.150", "package.tar", md5, kAdmin, false);
        updateOnce(smallRuns, small, kSmallFile, "100.40", "rootfs.img", kService, true,
                   kShortRunInterval);
        updateTogether();
    }

    std::printf(
        "memory_bench: package %.1f MB over loopback HTTP; medians of %d runs, sampled "
        "every %lld ms (the 64 KiB case every %lld ms; at least %d samples a run); 1 MB = 2^20 "
        "bytes\n",
        packageSize / kMb, kRuns, static_cast<long long>(MemoryPeak::kInterval.count()),
        static_cast<long long>(kShortRunInterval.count()),
        std::min({readBackRuns.samples, unpackedRuns.samples, uploadRuns.samples, smallRuns.samples,
                  together.samples}));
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

    std::printf(
        "\n%d sessions at once: the read-back case, each updater against a simulated 100.40 of "
        "its own, all started together from the same program file; the common peak is the "
        "sample with the highest sum of Pss while all %d run\n",
        kSessions, kSessions);
    const std::vector<MemoryUse>& middle = togetherEach[static_cast<std::size_t>(
        std::find(together.pss.begin(), together.pss.end(), Median(together.pss)) -
        together.pss.begin())];
    std::vector<long> lowest, highest;
    for (const auto& each : togetherEach) {
        lowest.push_back(each.front().privateBytes);
        highest.push_back(each.back().privateBytes);
    }
    std::printf(
        ">>> %d SESSIONS AT ONCE: PSS PER SESSION %.1f MB (sum of Pss / %d at the common peak); "
        "fleet goal <= %.0f MB per session: %s %.1f MB\n",
        kSessions, Mb(together.pss), kSessions, kPrivateGoalMb,
        Mb(together.pss) > kPrivateGoalMb ? "OVER by" : "under by",
        std::abs(Mb(together.pss) - kPrivateGoalMb));
    std::printf(
        ">>> %d SESSIONS AT ONCE: PRIVATE PER SESSION %.1f MB on average (lowest %.1f, highest "
        "%.1f; dirty %.1f); each session's Private in the median run:",
        kSessions, Mb(together.privateBytes), Mb(lowest), Mb(highest), Mb(together.privateDirty));
    for (const MemoryUse& use : middle) std::printf(" %.1f", use.privateBytes / kMb);
    std::printf(" MB; all %d ended after %.2f s\n", kSessions, Median(together.seconds));
    PrintBreakdown(together,
                   "one session's share of the memory at the common peak (all "
                   "sessions' smaps added up and divided among them)");

    std::printf(
        "\nthe program file's payload mapping over one more run of each 18 MB case, sampled "
        "every %lld ms; phases by the updater's log (most Rss of the mapping in the phase, the "
        "share of it mapped as whole huge pages then, its Rss at the phase's end, and the "
        "process's most Pss)\n",
        static_cast<long long>(kCurveInterval.count()));
    PayloadCurve::PrintHeader();
    curve("upload with read-back", readBack, "100.40");
    curve("firmware unpacked for a 12.140", firmware, "12.140");
    curve("upload only", firmware, "12.150");
    PrintReadPasses(readBack, folder);
    fs::remove_all(folder);
    return 0;
}
