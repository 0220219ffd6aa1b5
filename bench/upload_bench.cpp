// An 18 MB firmware package uploaded to kviron-sim over loopback HTTP: the whole unattended run of
// kviron-update (start, version and device requests, the upload with its MD5, the end) against
// `curl -T` of the same package to the same request path with the same login, each against a
// fresh simulated 12.150 device, in the same run. Prints the medians, the wall-time ratio and the
// updater's peak memory; nothing is asserted.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchProcess.h"
#include "package/md5.h"
#include "platform/Stream.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kviron::bench::ChildEnvironment;
using kviron::bench::Finished;
using kviron::bench::Median;
using kviron::bench::ReadText;
using kviron::bench::Run;
using kviron::bench::SimulatedDevice;
using kviron::bench::StampOf;

constexpr std::int64_t kPackageTarget = 18LL * 1024 * 1024;
constexpr int kRuns = 9;
// Demo values of the simulated device only.
constexpr const char* kAdmin = "admin:bench-admin-4412";
constexpr const char* kService = "service:bench-service-9035";

// A fresh simulated 12.150 device taking the benchmark's logins.
std::vector<std::string> DeviceOptions() {
    return {"--version", "12.150", "--credential", kService, "--credential", kAdmin};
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

long Max(const std::vector<long>& values) {
    return *std::max_element(values.begin(), values.end());
}

[[noreturn]] void Fail(const std::string& what, const fs::path& folder,
                       const fs::path& output = {}) {
    kviron::bench::Fail("upload_bench", what, folder, output);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const fs::path build = KVIRON_BINARY_DIR;
    const fs::path folder = kviron::bench::BenchFolder("upload-bench");
    const std::vector<std::string> env = ChildEnvironment(folder);

    const fs::path package =
        kviron::bench::MakePackageNear("upload_bench", build, folder, kPackageTarget, env).path;
    const std::int64_t packageSize = static_cast<std::int64_t>(fs::file_size(package));
    kviron::FileStream packageStream(package, kviron::FileStream::Mode::Read);
    const std::string md5 = kviron::Md5DigestToHex(kviron::Md5OfStream(packageStream));

    const fs::path program = folder / "kviron-update";
    if (!kviron::bench::StampProgram(build, package, program, folder, env)) {
        Fail("kviron-stamp failed", folder, folder / "stamp.out");
    }

    // The installation's credentials; each run writes the entries of an operator who chose HTTP.
    const fs::path settings =
        kviron::bench::ProvisionInstallation("upload_bench", build, folder, kAdmin, kService, env);

    const fs::path sim = build / "kviron-sim";
    // One unattended update of a fresh device by `updater`.
    const auto update = [&](const fs::path& updater) {
        const SimulatedDevice device(sim, folder, env, DeviceOptions());
        if (device.Address().empty()) Fail("kviron-sim did not start", folder, folder / "sim.out");
        kviron::bench::ChooseHttpDevice(settings, device.Address());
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
            const SimulatedDevice device(sim, folder, env, DeviceOptions());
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
