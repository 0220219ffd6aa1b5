// The fleet's results: DIR/results.csv (the inventory's separator and columns, then outcome,
// exit_code, version_before, version_after, serial, seconds, attempts, last_error, started,
// ended; a BOM when the inventory had one) and DIR/results.json (the same per device, the
// inventory's columns by their own lower-case names, the summary by outcome, why the run
// stopped and the release). Each written whole: a temporary file in DIR, fsync, rename.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Inventory.h"
#include "fleet/Release.h"
#include "fleet/RunRecord.h"

namespace kviron::fleet {

// One record a device, in the inventory's order (a device never run: outcome "not_started").
struct FleetResults {
    const Inventory* inventory = nullptr;
    std::vector<RunRecord> records;
    bool check = false;
    // "", "canary", "max_failed", "signal", "drain" or "write_failed"
    std::string stopped;
    std::optional<Release> release;  // "release": null without one
};

// The result columns of results.csv after the inventory's, and a record's fields for them.
extern const std::vector<std::string> kResultCsvColumns;
std::vector<std::string> ResultCsvFields(const RunRecord& record);

// How many devices ended with each outcome.
std::map<std::string, int> CountByOutcome(const std::vector<RunRecord>& records);

// Throws Error(Io) with the operator's text when a file cannot be written.
void WriteResults(const std::filesystem::path& out, const FleetResults& results);

// Writes `text` to `path` whole: a temporary file beside it, fsync, rename. Throws Error(Io).
void WriteFileWhole(const std::filesystem::path& path, std::string_view text);

}  // namespace kviron::fleet
