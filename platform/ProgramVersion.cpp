/*
 * Answers questions about the running program's version from one process-wide cache, filled from
 * the version data in its resources. The readers without parameters each pass a small function to
 * FromCache, which takes the lock, refills the cache when needed and applies the function. The
 * fill itself uses PayloadVersionTextOf and VersionString, which stay outside the cache and can be
 * called directly.
 */
#include "platform/ProgramVersion.h"

#include <mutex>

#include "platform/ProgramResources.h"

namespace kviron {

namespace {

struct VersionCache {
    std::mutex mutex;
    bool filled = false;  // version data was found for `generation`
    std::uint64_t generation = 0;
    std::int64_t number = 0;
    std::string payloadText;
    std::string productText;
    std::uint16_t debugMark = 0;    // P3
    std::uint16_t specialMark = 0;  // P4
};

VersionCache& Cache() {
    static VersionCache cache;
    return cache;
}

// The cache, filled again when it has not yet found version data or when the program's resources
// have been replaced since.
template <typename Read>
auto FromCache(Read read) {
    VersionCache& cache = Cache();
    const std::lock_guard lock(cache.mutex);
    const std::uint64_t generation = ProgramResourcesGeneration();
    if (!cache.filled || cache.generation != generation) {
        const auto& version = OwnResources().Version();
        const auto& p = version ? version->productVersion : std::array<std::uint16_t, 4>{};
        // Without version data this stays false, so the next call looks again instead of keeping
        // the zeros.
        cache.filled = version.has_value();
        cache.generation = generation;
        // For version 13.997 this is 13 * 65536 + 997 = 852965. A P1 of 0x8000 or more sets the
        // sign bit, so the widened number is negative.
        cache.number = static_cast<std::int32_t>(std::uint32_t{p[0]} << 16 | p[1]);
        cache.payloadText = version ? PayloadVersionTextOf(*version) : "";
        cache.productText = version ? VersionString("ProductVersion") : "";
        cache.debugMark = p[2];
        cache.specialMark = p[3];
    }
    return read(cache);
}

}  // namespace

std::string PayloadVersionTextOf(const VersionData& version) {
    return std::to_string(version.productVersion[0]) + "." +
           std::to_string(version.productVersion[1]);
}

// Reads the resources directly: FromCache calls this with the cache mutex held, and that mutex
// cannot be locked twice by one thread.
std::string VersionString(std::string_view name) {
    const auto& version = OwnResources().Version();
    if (!version || version->translations.empty()) return {};
    const auto it = version->values.find(VersionValuePath(version->translations.front(), name));
    return it == version->values.end() ? std::string() : it->second;
}

std::int64_t ProgramVersionNumber() {
    return FromCache([](const VersionCache& c) { return c.number; });
}

std::string PayloadVersionText() {
    return FromCache([](const VersionCache& c) { return c.payloadText; });
}

std::string ProductVersionText() {
    return FromCache([](const VersionCache& c) { return c.productText; });
}

bool IsStandardBuild() {
    return FromCache([](const VersionCache& c) { return c.specialMark == 0; });
}

bool IsNormalBuild() {
    return FromCache([](const VersionCache& c) { return c.debugMark == 0; });
}

}  // namespace kviron
