#include "sim/Faults.h"

#include <algorithm>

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

}  // namespace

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
    if (!options_.cutPutAfter || !TakeCounted(cuts_, options_.cutPutCount)) return std::nullopt;
    return options_.cutPutAfter;
}

StoreDamage Faults::TakeStoreDamage(std::string_view name) {
    const std::lock_guard lock(mutex_);
    StoreDamage damage;
    if (IsScratch(name)) return damage;
    if (options_.keepFirstBytes && uploaded_.insert(std::string(name)).second) {
        damage.keepOnly = options_.keepFirstBytes;
    }
    damage.flipByte = TakeCounted(flips_, options_.flipByte);
    return damage;
}

bool Faults::TakeUnauthorized() {
    const std::lock_guard lock(mutex_);
    return options_.unauthorizedAlways || TakeCounted(unauthorized_, options_.unauthorized);
}

std::optional<int> Faults::TakeStatus(std::string_view request) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < options_.statusFaults.size(); ++i) {
        const StatusFault& fault = options_.statusFaults[i];
        if (fault.request != request) continue;
        if (fault.count == 0 || TakeCounted(statusUsed_[i], fault.count)) return fault.status;
    }
    return std::nullopt;
}

bool Faults::TakeSilent() {
    const std::lock_guard lock(mutex_);
    return TakeCounted(silent_, options_.silentPackets);
}

PortionFault Faults::TakePortionFault(int portionIndex) {
    const std::lock_guard lock(mutex_);
    const bool refused =
        options_.refusePortion && portionIndex >= *options_.refusePortion &&
        portionIndex <= std::max(*options_.refusePortion, options_.refusePortionLast);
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
    if (options_.dropLinePortion != portionIndex || dropLineUsed_) return false;
    dropLineUsed_ = true;
    return true;
}

std::string Faults::TakeDialResult() {
    const std::lock_guard lock(mutex_);
    if (options_.dialResult.empty()) return {};
    if (options_.dialResultCount == 0 || TakeCounted(dials_, options_.dialResultCount)) {
        return options_.dialResult;
    }
    return {};
}

}  // namespace kviron::sim
