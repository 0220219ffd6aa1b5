// Fault injection: the ways the simulated device misbehaves on purpose, each limited by a count,
// and the counters that say when a fault is used up. The links ask before each connection,
// request, upload or frame. Every Take* call is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Device.h"

namespace kviron::sim {

struct StatusFault {
    std::string request;  // "version", "dev_info", "ident", "file_info", "putfile", "getfile",
                          // "delfile", "reboot" or "channels"
    int status = 500;
    int count = 0;  // 0: always
};

// A fault aimed at a phase of the exchange (--fault ГДЕ:ЧТО[:K|always]).
struct PhaseFault {
    std::string where;  // the phase: "version", "putfile-first", "portion-last", "connect",
                        // "greeting", "dial", ...
    std::string what;   // "drop", "refuse", "silent", "hold", "crc", "address", "truncate",
                        // "overlong", "garble", "401", "stale", "restart", "endless" or "drip"
    int count = 1;      // 0: always
};

// The phases of each role, and whether a fault makes sense there.
bool IsWebPhase(std::string_view where);
bool IsPacketPhase(std::string_view where);
bool IsFaultKind(std::string_view what);
bool WebFaultFits(std::string_view where, std::string_view what);
bool PacketFaultFits(std::string_view where, std::string_view what);

// A file the device installs or commits by itself: the last one an update sends before the
// restart. Phases named "-last" strike its upload.
bool IsClosingFile(std::string_view name);

// How long "hold" holds an answer, how long "silent" keeps a web connection mute, and how long
// the device stays away after the "restart" fault.
inline constexpr std::chrono::seconds kHoldTime{30};
inline constexpr std::chrono::seconds kSilentLimit{120};
inline constexpr std::chrono::seconds kRestartDownTime{2};
// How long a web connection made while the device is away waits before it is reset.
inline constexpr std::chrono::milliseconds kRefuseWhileDownPause{250};

struct FaultOptions {
    // Web server role.
    int refuseConnections = 0;                  // reset the first K connections at once
    int dropConnections = 0;                    // close the first K after their first request
    std::optional<std::size_t> cutPutAfter;     // close a PUT after N body bytes ...
    int cutPutCount = 1;                        // ... this many times
    std::optional<std::size_t> keepFirstBytes;  // first upload of each file: keep N bytes
    int flipByte = 0;                           // invert one byte of the next K stored files
    int unauthorized = 0;                       // answer 401 to the next K requests
    bool unauthorizedAlways = false;
    std::vector<StatusFault> statusFaults;
    // Packet device role.
    int silentPackets = 0;                   // no answer to the first K frames
    std::optional<int> refusePortion;        // refuse portion N (index in the file) ...
    int refusePortionLast = -1;              // ... up to this one (-1: N only) ...
    bool refusePortionAlways = false;        // ... once, or every time it comes
    std::optional<int> stalePortion;         // answer portion N with the previous number, once
    std::optional<int> wrongAddressPortion;  // answer portion N with another address, once
    std::optional<int> dropLinePortion;      // lose the serial or modem line at portion N, once
    bool standardCrcOnly = false;            // frames only in the standard CRC order
    int serialBaud = 0;                      // pace a serial or modem line at this baud
    // Both roles.
    int answerDelayMs = 0;  // delay every answer
    // Modem.
    std::string dialResult;   // "BUSY", "NO CARRIER" or "NO ANSWER" ...
    int dialResultCount = 0;  // ... for the first K dials (0: every dial)
    // Faults aimed at phases, in the order given.
    std::vector<PhaseFault> phaseFaults;
};

// A phase fault that strikes now.
struct Strike {
    std::string where, what;
    int n = 0;  // how many times this fault struck so far, this one included
};

enum class PortionFault { None, Refuse, Stale, WrongAddress, DropLine };

class Faults {
  public:
    explicit Faults(FaultOptions options) : options_(std::move(options)) {}
    const FaultOptions& Options() const { return options_; }

    // Where a struck phase fault is announced: a transcript line and, with `announce`, the line
    // "FAULT ГДЕ ЧТО" on standard output, both flushed at once.
    void SetReport(Transcript* transcript, bool announce);

    // The first phase fault aimed at `where` that is not used up, taking one use of it.
    std::optional<Strike> TakePhase(std::string_view where);
    // Announces a strike (when the fault acts, which may be later than TakePhase).
    void Report(const Strike& strike);

    // The files the phases "putfile-first", "portion-first" and "-middle" strike: the first file
    // (not a scratch file) an upload names, and the first web upload of at least kBigPut bytes.
    static constexpr std::size_t kBigPut = 4096;
    bool IsFirstFile(std::string_view name);
    bool IsFirstBigPut(std::string_view name, std::size_t bodyLength);

    // The "restart" fault: every link drops its connections and lines, and new ones are refused
    // for kRestartDownTime. Links compare RestartCount() with the one they started with.
    void BeginRestart();
    int RestartCount() const { return restartCount_; }
    bool Down() const;

    bool TakeRefuseConnection();
    bool TakeDropConnection();
    // The body bytes after which this PUT is cut, when the fault applies to it.
    std::optional<std::size_t> TakePutCut();
    // Damage for a file being stored (scratch files "tmp.tmp" are never damaged).
    StoreDamage TakeStoreDamage(std::string_view name);
    bool TakeUnauthorized();
    // The status to answer this request (named by its "req" value) with, if any.
    std::optional<int> TakeStatus(std::string_view request);

    bool TakeSilent();
    PortionFault TakePortionFault(int portionIndex);
    // True when the line is lost as this portion (index in the file) arrives.
    bool TakeDropLine(int portionIndex);

    // The result the modem reports for this dial; empty means it connects.
    std::string TakeDialResult();

  private:
    mutable std::mutex mutex_;
    const FaultOptions options_;
    int refused_ = 0, dropped_ = 0, cuts_ = 0, flips_ = 0, unauthorized_ = 0, silent_ = 0,
        dials_ = 0;
    std::set<std::string> uploaded_;
    std::map<std::size_t, int> statusUsed_;
    bool refuseUsed_ = false, staleUsed_ = false, wrongAddressUsed_ = false, dropLineUsed_ = false;
    std::vector<int> phaseUsed_ = std::vector<int>(options_.phaseFaults.size(), 0);
    std::optional<std::string> firstFile_, firstBigPut_;
    Transcript* report_ = nullptr;
    bool announce_ = false;
    std::atomic<int> restartCount_{0};
    std::chrono::steady_clock::time_point downUntil_{};
};

}  // namespace kviron::sim
