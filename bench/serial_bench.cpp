// The serial link's speed, against what the line allows:
// 1. A firmware package of about 1 MB sent by an unattended kviron-update run to kviron-sim on a
//    pseudo-terminal serial line paced at 115200 baud (a 12.150 device: sized portions, answers of
//    expected length). The floor of the transfer is the wire time of every request and answer
//    byte at 10 bits a byte plus the 20 ms pause before each frame; printed are the transfer's
//    ratio to it (from the first portion sent to the last acknowledgement, from the updater's
//    log) and the program's CPU time against its wall time.
// 2. How late an answer is taken, in-process over a pseudo-terminal: the far end writes the answer
//    at once and notes when; an answer of expected length should be taken within 2 ms of its last
//    byte, one that ends by silence within 2 ms of the silence time. Median and 99th percentile
//    over many frames.
// Nothing is asserted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchProcess.h"
#include "packet/PacketProtocol.h"
#include "packet/SerialLinks.h"
#include "platform/SerialPort.h"
#include "session/SpyLog.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/PtyPeer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kviron::bench::ChildEnvironment;
using kviron::bench::Finished;
using kviron::bench::ReadText;
using kviron::bench::Run;
using kviron::bench::Spawn;
using kviron::bench::StampOf;

constexpr std::int64_t kPackageTarget = 1024 * 1024;
constexpr int kBaud = 115200;
constexpr int kPauseMs = 20;
constexpr const char* kAdmin = "admin:bench-admin-4412";
constexpr const char* kService = "service:bench-service-9035";

[[noreturn]] void Fail(const std::string& what, const fs::path& folder,
                       const fs::path& output = {}) {
    kviron::bench::Fail("serial_bench", what, folder, output);
}

// The bytes of a hex dump line of the log (" 01 6b ..." after the second tab).
std::size_t DumpBytes(const std::string& line) {
    const std::size_t at = line.rfind('\t');
    return at == std::string::npos ? 0 : (line.size() - at - 1) / 3;
}

struct Transfer {
    double seconds = 0;
    int portions = 0;
    std::size_t bytes = 0;  // every portion request and acknowledgement on the wire
};

// The transfer in the updater's log: from the first sized portion sent to the answer to the last.
std::optional<Transfer> TransferInLog(const fs::path& log) {
    std::ifstream in(log);
    std::optional<double> first, last;
    Transfer transfer;
    bool afterPortion = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\t->\t 01 6b ") != std::string::npos) {
            if (!first) first = StampOf(line);
            ++transfer.portions;
            transfer.bytes += DumpBytes(line);
            afterPortion = true;
        } else if (afterPortion && line.find("\t<-\t 01 6b ") != std::string::npos) {
            last = StampOf(line);
            transfer.bytes += DumpBytes(line);
            afterPortion = false;
        }
    }
    if (!first || !last) return {};
    transfer.seconds = *last - *first;
    return transfer;
}

double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1,
                                    static_cast<std::size_t>(share * (values.size() - 1) + 0.5));
    return values[at];
}

// How late the exchange takes answers over a pseudo-terminal: milliseconds after the moment the
// answer was complete (its last byte written; for `expected` 0, plus the silence time).
std::vector<double> AnswerLateness(int frames, int expected) {
    using namespace kviron;
    testing::FakeOperator ui;
    const std::shared_ptr<UpdateThread> session = UpdateThread::Create(ui);
    session->FMbAddress = 1;
    testing::PtyPeer line;
    SerialPacketLink link(SerialPort::Open(line.Path(), kBaud), session->CancelFlag(), false);
    PacketExchange exchange(*session, link);
    exchange.FByteTimeMs = 40000.0 / kBaud;
    exchange.FSilenceMs = 300;

    std::atomic<Clock::time_point> written{};
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        std::vector<std::uint8_t> answer{1, 0x57};
        const std::uint16_t crc = Crc16Modbus(answer);
        answer.push_back(static_cast<std::uint8_t>(crc >> 8));
        answer.push_back(static_cast<std::uint8_t>(crc));
        const std::string text(answer.begin(), answer.end());
        while (!stop) {
            if (line.Read(std::chrono::milliseconds(50)).empty()) continue;
            written = Clock::now();  // noted first, so the exchange never sees an older one
            line.Write(text);
        }
    });
    std::vector<double> late;
    for (int i = 0; i < frames; ++i) {
        PacketRequest(exchange, pfWaitReady);
        exchange.FTxBuf[0] = 1;
        exchange.AppendCrc();
        if (!exchange.ExchangeAttempt(expected)) continue;
        const auto taken = Clock::now();
        double ms = std::chrono::duration<double, std::milli>(taken - written.load()).count();
        if (expected == 0) ms -= exchange.FSilenceMs;
        late.push_back(ms);
    }
    stop = true;
    peer.join();
    return late;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const fs::path build = KVIRON_BINARY_DIR;
    const fs::path folder = kviron::bench::BenchFolder("serial-bench");
    const std::vector<std::string> env = ChildEnvironment(folder);

    // The timing of taking answers first (the process measurement takes about two minutes).
    kviron::HiResClock::Start();
    kviron::LogStart("");
    const std::vector<double> counted = AnswerLateness(300, 4);
    const std::vector<double> bySilence = AnswerLateness(30, 0);
    if (counted.empty() || bySilence.empty()) Fail("no answers over the pseudo-terminal", folder);

    const kviron::bench::StampedRelease release = kviron::bench::PrepareRelease(
        "serial_bench", build, folder, 2 * kPackageTarget, kAdmin, kService, env);
    const fs::path& program = release.program;
    const std::int64_t packageSize = release.packageSize;

    const fs::path simOutput = folder / "sim.out";
    const pid_t sim =
        Spawn({(build / "kviron-sim").string(), "--serial-pty", "--serial-baud",
               std::to_string(kBaud), "--version", "12.150", "--credential", kService,
               "--credential", kAdmin, "--exit-after-seconds", "900"},
              folder, simOutput, env);
    const std::string path =
        sim > 0 ? kviron::bench::WaitForPrinted(simOutput, "SERIAL") : std::string();
    if (path.empty()) Fail("kviron-sim did not start", folder, simOutput);

    const Finished run = Run({program.string(), "auto:report.txt", "comlog", "--channel", path,
                              "--baud", std::to_string(kBaud), "--modbus", "1"},
                             folder, folder / "update.out", env, std::chrono::seconds(900));
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    if (run.code != 0) {
        Fail("kviron-update exit code " + std::to_string(run.code), folder, folder / "report.txt");
    }
    const std::optional<Transfer> transfer = TransferInLog(folder / "comlog.txt");
    if (!transfer) Fail("no portions in the updater's log", folder);
    fs::remove_all(folder);

    // The line carries 10 bits a byte; the first frame's pause comes before the span measured.
    const double wire = static_cast<double>(transfer->bytes) * 10.0 / kBaud;
    const double floor = wire + (transfer->portions - 1) * kPauseMs / 1000.0;
    std::printf("package %.2f MB in %d portions to a simulated 12.150 on a serial line at %d baud\n",
                packageSize / (1024.0 * 1024.0), transfer->portions, kBaud);
    std::printf("floor: %.0f ms on the wire (%zu bytes) + %d x %d ms pause = %.0f ms\n",
                wire * 1000, transfer->bytes, transfer->portions - 1, kPauseMs, floor * 1000);
    std::printf(
        "transfer (first portion to last acknowledgement): %.0f ms, ratio to the floor: %.3f "
        "(goal <= 1.05)\n",
        transfer->seconds * 1000, transfer->seconds / floor);
    std::printf("CPU time of kviron-update: %.0f ms = %.2f%% of its wall time %.0f ms (goal <= 5%%)\n",
                run.cpuSeconds * 1000, 100.0 * run.cpuSeconds / run.seconds, run.seconds * 1000);
    std::printf(
        "answer of expected length taken after its last byte: median %.2f ms, 99th percentile "
        "%.2f ms over %zu frames (goal <= 2 ms)\n",
        Percentile(counted, 0.5), Percentile(counted, 0.99), counted.size());
    std::printf(
        "answer ended by silence taken after the silence time: median %.2f ms, 99th percentile "
        "%.2f ms over %zu frames (goal <= 2 ms)\n",
        Percentile(bySilence, 0.5), Percentile(bySilence, 0.99), bySilence.size());
    return 0;
}
