// Fault injection: the ways the simulated device misbehaves on purpose, each limited by a count,
// and the counters that say when a fault is used up. The links ask before each connection,
// request, upload or frame. Every Take* call is safe from any thread.
#pragma once

#include <cstddef>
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
};

enum class PortionFault { None, Refuse, Stale, WrongAddress, DropLine };

class Faults {
  public:
    explicit Faults(FaultOptions options) : options_(std::move(options)) {}
    const FaultOptions& Options() const { return options_; }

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
    std::mutex mutex_;
    const FaultOptions options_;
    int refused_ = 0, dropped_ = 0, cuts_ = 0, flips_ = 0, unauthorized_ = 0, silent_ = 0,
        dials_ = 0;
    std::set<std::string> uploaded_;
    std::map<std::size_t, int> statusUsed_;
    bool refuseUsed_ = false, staleUsed_ = false, wrongAddressUsed_ = false, dropLineUsed_ = false;
};

}  // namespace kviron::sim
