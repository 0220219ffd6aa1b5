/*
 * Renders one run twice, as CSV rows and as JSON, from the inventory and the records side by side.
 * Device i is paired with record i by index alone, so the records must follow the inventory's
 * order and be no fewer than its devices. The CSV is written before the JSON, and a throw from the
 * first leaves the second unwritten.
 */
#include "fleet/Results.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"

namespace kviron::fleet {

namespace {

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

// The order is tied to ResultCsvFields by position only: a column added, moved or removed here
// needs the same change there.
const std::vector<std::string> kResultCsvColumns = {
    "outcome", "exit_code", "version_before", "version_after", "serial",
    "seconds", "attempts",  "last_error",     "started",       "ended"};

std::vector<std::string> ResultCsvFields(const RunRecord& record) {
    // A device never started has the defaults -1, 0 and 0 in its numbers; they are left blank so
    // that they do not read as measurements.
    const bool ran = record.outcome != "not_started";
    return {record.outcome,
            ran ? std::to_string(record.exitCode) : "",
            record.versionBefore.value_or(""),
            record.versionAfter.value_or(""),
            record.serial.value_or(""),
            ran ? SecondsText(record.seconds) : "",
            ran ? std::to_string(record.attempts) : "",
            record.lastError.value_or(""),
            record.started.value_or(""),
            record.ended.value_or("")};
}

namespace {

std::string CsvText(const FleetResults& results) {
    const Inventory& inventory = *results.inventory;
    const char separator = inventory.separator;
    std::string text = inventory.byteOrderMark ? "\xEF\xBB\xBF" : "";
    const auto row = [&](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) text += separator;
            text += CsvField(fields[i], separator);
        }
        text += "\r\n";
    };
    std::vector<std::string> header = inventory.columns;
    header.insert(header.end(), kResultCsvColumns.begin(), kResultCsvColumns.end());
    row(header);
    for (std::size_t i = 0; i < inventory.devices.size(); ++i) {
        std::vector<std::string> fields = inventory.devices[i].fields;
        const std::vector<std::string> result = ResultCsvFields(results.records[i]);
        fields.insert(fields.end(), result.begin(), result.end());
        row(fields);
    }
    return text;
}

std::string JsonText(const FleetResults& results) {
    const Inventory& inventory = *results.inventory;
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < inventory.devices.size(); ++i) {
        const Device& device = inventory.devices[i];
        nlohmann::ordered_json entry;
        for (std::size_t c = 0; c < inventory.columns.size(); ++c) {
            entry[inventory.keys[c]] = device.fields[c];
        }
        nlohmann::ordered_json record = ToJson(results.records[i]);
        // Dropped so that update, which overwrites equal keys, leaves a "name" from the
        // inventory's columns as it is; an inventory key "outcome" would still give way to the
        // record's.
        record.erase("name");
        entry.update(record);
        devices.push_back(std::move(entry));
    }
    // An explicit object, so a run without devices gives {} and not null.
    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
    for (const auto& [outcome, count] : CountByOutcome(results.records)) summary[outcome] = count;
    const nlohmann::ordered_json json = {
        {"check", results.check},
        {"stopped", results.stopped.empty() ? nlohmann::ordered_json(nullptr)
                                            : nlohmann::ordered_json(results.stopped)},
        {"release", results.release ? ToJson(*results.release) : nlohmann::ordered_json(nullptr)},
        {"summary", summary},
        {"devices", devices}};
    // With the replace handler a byte sequence that is not UTF-8 becomes U+FFFD; the default
    // handler would throw and no JSON would be written.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// Holds only outcomes that occur, sorted by name as a map is: the summary in the JSON has
// "current" before "updated", unlike OutcomeOrder.
std::map<std::string, int> CountByOutcome(const std::vector<RunRecord>& records) {
    std::map<std::string, int> counts;
    for (const RunRecord& record : records) ++counts[record.outcome];
    return counts;
}

void WriteFileWhole(const std::filesystem::path& path, std::string_view text) {
    try {
        // The qualification matters: a bare WriteFileWhole would find this very function and
        // recurse. The rethrown error names the path and is of kind Io whatever kind was caught.
        kviron::WriteFileWhole(path, text);
    } catch (const Error& error) {
        throw Error(ErrorKind::Io, "Файл " + path.string() + " не записан: " + error.what());
    }
}

void WriteResults(const std::filesystem::path& out, const FleetResults& results) {
    WriteFileWhole(out / "results.csv", CsvText(results));
    WriteFileWhole(out / "results.json", JsonText(results));
}

}  // namespace kviron::fleet
