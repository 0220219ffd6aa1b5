/*
 * Decides when each configured fault strikes and counts its uses. The phase tables and the fit
 * checks hold no state; they tell which fault kinds make sense in which phase. In Faults the
 * options never change, and the counters beside them are tested and advanced under one lock, so
 * two threads cannot both take the last use. A phase fault goes in two steps: TakePhase uses it up
 * and returns a Strike, which the caller gives to Report when the fault acts.
 */
#include "sim/Faults.h"

#include <algorithm>
#include <array>

namespace kviron::sim {
namespace {

// Takes one use of a fault limited to `limit` uses.
bool TakeCounted(int& used, int limit) {
    if (used >= limit) return false;
    ++used;
    return true;
}

bool IsScratch(std::string_view name) {
    return name.size() >= 7 && name.substr(name.size() - 7) == "tmp.tmp";
}

// The array size must equal the number of names: a larger one would add empty entries, and OneOf
// would then accept an empty name. The same holds for the two lists below.
constexpr std::array<std::string_view, 11> kWebPhases = {
    "version",        "dev_info",     "ident",   "file_info", "channels", "putfile-first",
    "putfile-middle", "putfile-last", "getfile", "reboot",    "connect"};
constexpr std::array<std::string_view, 14> kPacketPhases = {
    "identify",     "serial", "login", "devinfo", "header",  "portion-first", "portion-middle",
    "portion-last", "wait",   "read",  "restart", "connect", "greeting",      "dial"};
constexpr std::array<std::string_view, 14> kKinds = {
    "drop",     "refuse", "silent", "hold",  "crc",     "address", "truncate",
    "overlong", "garble", "401",    "stale", "restart", "endless", "drip"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The faults that act on the connection itself, before or instead of an answer.
bool ConnectionFault(std::string_view what) {
    return what == "drop" || what == "silent" || what == "hold" || what == "restart";
}

}  // namespace

bool IsWebPhase(std::string_view where) {
    return OneOf(kWebPhases, where);
}

bool IsPacketPhase(std::string_view where) {
    return OneOf(kPacketPhases, where);
}

bool IsFaultKind(std::string_view what) {
    return OneOf(kKinds, what);
}

bool WebFaultFits(std::string_view where, std::string_view what) {
    if (!IsWebPhase(where)) return false;
    // Must come before the "endless" and "drip" test, since neither fits a connection that has no
    // request yet.
    if (where == "connect") return ConnectionFault(what) || what == "refuse";
    if (what == "endless" || what == "drip") return true;
    // In the middle of an upload only faults on the connection itself remain: "401" fits
    // "putfile-last" but not "putfile-middle".
    if (where == "putfile-middle") return ConnectionFault(what);
    return ConnectionFault(what) || what == "truncate" || what == "overlong" || what == "garble" ||
           what == "401";
}

bool PacketFaultFits(std::string_view where, std::string_view what) {
    if (!IsPacketPhase(where)) return false;
    if (where == "connect") return ConnectionFault(what) || what == "refuse";
    // The PGC gateway's greeting and the modem's answer to a dial: only a flood instead.
    if (where == "greeting" || where == "dial" || what == "endless") return what == "endless";
    if (what == "stale") return where.starts_with("portion-");
    return ConnectionFault(what) || what == "crc" || what == "address" || what == "truncate" ||
           what == "overlong";
}

// Compares the end of the name, so a path in front of it does not matter.
bool IsClosingFile(std::string_view name) {
    const auto endsWith = [&](std::string_view tail) {
        return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
    };
    return endsWith("package.tar") || endsWith("commit_update");
}

void Faults::SetReport(Transcript* transcript, bool announce) {
    const std::lock_guard lock(mutex_);
    // The transcript is not owned and must outlive its use here; null turns the transcript line
    // off.
    report_ = transcript;
    announce_ = announce;
}

std::optional<Strike> Faults::TakePhase(std::string_view where) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < options_.phaseFaults.size(); ++i) {
        const PhaseFault& fault = options_.phaseFaults[i];
        if (fault.where != where) continue;
        // A used-up entry is passed over, so later entries for the same phase get their turn. With
        // "drop" once and then "401" twice, four calls give drop, 401, 401 and nothing.
        if (fault.count != 0 && phaseUsed_[i] >= fault.count) continue;
        // Counted even for an unlimited fault, because the number goes into the strike.
        ++phaseUsed_[i];
        return Strike{fault.where, fault.what, phaseUsed_[i]};
    }
    return std::nullopt;
}

void Faults::Report(const Strike& strike) {
    Transcript* transcript = nullptr;
    {
        const std::lock_guard lock(mutex_);
        transcript = report_;
        if (announce_) {
            std::printf("FAULT %s %s\n", strike.where.c_str(), strike.what.c_str());
            std::fflush(stdout);
        }
    }
    // Written through the copied pointer after the lock is released, so a slow write does not hold
    // up the other calls.
    if (transcript) {
        transcript->WriteInOrder(
            {{"fault", strike.what}, {"where", strike.where}, {"n", strike.n}});
    }
}

// Asking has an effect: the first name that is not scratch is remembered for good, and later calls
// with exactly that name are true again.
bool Faults::IsFirstFile(std::string_view name) {
    const std::lock_guard lock(mutex_);
    if (IsScratch(name)) return false;
    if (!firstFile_) firstFile_ = std::string(name);
    return *firstFile_ == name;
}

bool Faults::IsFirstBigPut(std::string_view name, std::size_t bodyLength) {
    const std::lock_guard lock(mutex_);
    if (IsScratch(name)) return false;
    // Only a body of at least kBigPut claims the name, but afterwards shorter bodies of that file
    // count too. If "a" comes with 5000 bytes, "a" with 900 is still true and "b" with 9000 is
    // false.
    if (!firstBigPut_ && bodyLength >= kBigPut) firstBigPut_ = std::string(name);
    return firstBigPut_ == name && bodyLength >= 2;
}

void Faults::BeginRestart() {
    const std::lock_guard lock(mutex_);
    // Counted from now, so a second restart during the down time extends it.
    downUntil_ = std::chrono::steady_clock::now() + kRestartDownTime;
    ++restartCount_;
}

bool Faults::Down() const {
    const std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() < downUntil_;
}

bool Faults::TakeRefuseConnection() {
    const std::lock_guard lock(mutex_);
    return TakeCounted(refused_, options_.refuseConnections);
}

bool Faults::TakeDropConnection() {
    const std::lock_guard lock(mutex_);
    return TakeCounted(dropped_, options_.dropConnections);
}

std::optional<std::size_t> Faults::TakePutCut() {
    const std::lock_guard lock(mutex_);
    // The option is tested first, so no use is counted while the fault is off.
    if (!options_.cutPutAfter || !TakeCounted(cuts_, options_.cutPutCount)) return std::nullopt;
    return options_.cutPutAfter;
}

StoreDamage Faults::TakeStoreDamage(std::string_view name) {
    const std::lock_guard lock(mutex_);
    StoreDamage damage;
    if (IsScratch(name)) return damage;
    // insert reports true only for a name not seen before, so a repeated upload of the file is
    // kept whole. Scratch files have returned already and use up neither fault.
    if (options_.keepFirstBytes && uploaded_.insert(std::string(name)).second) {
        damage.keepOnly = options_.keepFirstBytes;
    }
    damage.flipByte = TakeCounted(flips_, options_.flipByte);
    return damage;
}

bool Faults::TakeUnauthorized() {
    const std::lock_guard lock(mutex_);
    // With unauthorizedAlways the counter is not touched.
    return options_.unauthorizedAlways || TakeCounted(unauthorized_, options_.unauthorized);
}

std::optional<int> Faults::TakeStatus(std::string_view request) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < options_.statusFaults.size(); ++i) {
        const StatusFault& fault = options_.statusFaults[i];
        if (fault.request != request) continue;
        // A used-up entry does not end the search: a later entry for the same request can still
        // give its status.
        if (fault.count == 0 || TakeCounted(statusUsed_[i], fault.count)) return fault.status;
    }
    return std::nullopt;
}

bool Faults::TakeSilent() {
    const std::lock_guard lock(mutex_);
    return TakeCounted(silent_, options_.silentPackets);
}

// At most one fault per call, in the order refuse, stale, wrong address. One that loses is not
// used up: with refuse and stale both on portion 3, the first arrival is refused and the next gets
// the stale answer.
PortionFault Faults::TakePortionFault(int portionIndex) {
    const std::lock_guard lock(mutex_);
    const bool refused =
        options_.refusePortion && portionIndex >= *options_.refusePortion &&
        portionIndex <= std::max(*options_.refusePortion, options_.refusePortionLast);
    // The flag is shared by the whole range: without refusePortionAlways only the first portion to
    // arrive in it is refused.
    if (refused && (options_.refusePortionAlways || !refuseUsed_)) {
        refuseUsed_ = true;
        return PortionFault::Refuse;
    }
    if (options_.stalePortion == portionIndex && !staleUsed_) {
        staleUsed_ = true;
        return PortionFault::Stale;
    }
    if (options_.wrongAddressPortion == portionIndex && !wrongAddressUsed_) {
        wrongAddressUsed_ = true;
        return PortionFault::WrongAddress;
    }
    return PortionFault::None;
}

bool Faults::TakeDropLine(int portionIndex) {
    const std::lock_guard lock(mutex_);
    // An unset option differs from every index, so the fault then never strikes.
    if (options_.dropLinePortion != portionIndex || dropLineUsed_) return false;
    dropLineUsed_ = true;
    return true;
}

std::string Faults::TakeDialResult() {
    const std::lock_guard lock(mutex_);
    if (options_.dialResult.empty()) return {};
    // With a count of 2 the first two dials get the result and the third connects.
    if (options_.dialResultCount == 0 || TakeCounted(dials_, options_.dialResultCount)) {
        return options_.dialResult;
    }
    return {};
}

}  // namespace kviron::sim
