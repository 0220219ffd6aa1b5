// MD5 and CRC-32 throughput against OpenSSL's MD5 and zlib's crc32 over one 18 MB buffer. After
// the runs the ratios (ours / peer) are printed; they are reported, not checked.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "package/CRC32.h"
#include "package/md5.h"

namespace {

// 18 × 1024 × 1024 = 18,874,368 bytes, which fits in 32 bits, so the length cast in Md5Ours loses
// nothing.
constexpr std::size_t kBufferSize = 18 * 1024 * 1024;

// The first call fills the buffer and later calls return the same one. Each benchmark calls this
// before its timing loop, so the fill is never timed. The fixed seed gives every run the same
// bytes.
const std::vector<std::uint8_t>& Buffer() {
    static const std::vector<std::uint8_t> buffer = [] {
        std::vector<std::uint8_t> bytes(kBufferSize);
        std::mt19937 random(20260);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        return bytes;
    }();
    return buffer;
}

void Md5Ours(benchmark::State& state) {
    const auto& buffer = Buffer();
    for (auto _ : state) {
        // The context is set up anew in each iteration, so every pass hashes exactly one buffer
        // from the start state.
        kviron::Md5Context context;
        kviron::Md5Init(context);
        kviron::Md5Update(context, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        benchmark::DoNotOptimize(kviron::Md5Final(context));
    }
    // The library divides this total by the elapsed time and stores it as the "bytes_per_second"
    // counter that ThroughputReporter reads. 40 iterations, for example, count as 754,974,720
    // bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void Md5OpenSsl(benchmark::State& state) {
    const auto& buffer = Buffer();
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_Digest(buffer.data(), buffer.size(), digest, &size, EVP_md5(), nullptr) != 1) {
            // SkipWithError does not leave the loop by itself, hence the break. The run is then
            // marked as failed and ReportRuns leaves it out of the mean.
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void Crc32Ours(benchmark::State& state) {
    const auto& buffer = Buffer();
    for (auto _ : state) {
        // CRC-32 starts from all ones. zlib applies that inversion internally, which is why
        // Crc32Zlib passes 0 instead.
        std::uint32_t crc = 0xFFFFFFFF;
        kviron::Crc32UpdateBuffer(crc, buffer.data(), buffer.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void Crc32Zlib(benchmark::State& state) {
    const auto& buffer = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_z(0, buffer.data(), buffer.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// The function names registered here are the keys main passes to PrintRatio, so a rename has to be
// made in both places.
BENCHMARK(Md5Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Md5OpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(Crc32Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Crc32Zlib)->Unit(benchmark::kMillisecond);

// Shows the usual console output and keeps the mean throughput of each benchmark.
class ThroughputReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and median;
            // counting those would mix derived values into the samples.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) continue;
            // Repetitions of one benchmark share an entry: rates of 600e6 and 640e6 give sum
            // 1240e6, count 2 and mean 620e6. An entry gets its first count right after it is
            // created, so Throughput never divides by zero.
            Sample& sample = samples_[run.run_name.function_name];
            sample.sum += rate->second.value;
            ++sample.count;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Mean bytes per second of the named benchmark, 0 when it did not run.
    double Throughput(const std::string& name) const {
        const auto found = samples_.find(name);
        return found == samples_.end() ? 0.0 : found->second.sum / found->second.count;
    }

  private:
    struct Sample {
        double sum = 0;
        int count = 0;
    };
    std::map<std::string, Sample> samples_;
};

void PrintRatio(const ThroughputReporter& reporter, const char* label, const char* ours,
                const char* peer, double goal) {
    const double mine = reporter.Throughput(ours);
    const double theirs = reporter.Throughput(peer);
    // Throughput gives 0 for a benchmark without samples, so this also guards the division below.
    if (mine <= 0 || theirs <= 0) {
        std::printf("%s: not measured (filtered out)\n", label);
        return;
    }
    // Higher is better: 540 MB/s against 600 MB/s prints 0.90. MB means 10^6 bytes here.
    std::printf("%s: %.2f (goal >= %.1f; %.0f MB/s vs %.0f MB/s)\n", label, mine / theirs, goal,
                mine / 1e6, theirs / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ThroughputReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    PrintRatio(reporter, "MD5 ratio vs OpenSSL", "Md5Ours", "Md5OpenSsl", 0.9);
    PrintRatio(reporter, "CRC-32 ratio vs zlib", "Crc32Ours", "Crc32Zlib", 0.5);
    return 0;
}
