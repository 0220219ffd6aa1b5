/*
 * Joins the results of several relays' runs into one JSON document and one CSV table. MergeResults
 * first parses and checks the inputs, then refuses clashing relay names and differing releases,
 * and only then builds the rows, from which the summary, the device list and the CSV are all made.
 * The later steps read fields without testing them again, relying on ShapeProblem having passed.
 * Rows point into the parsed inputs, so that list must be complete before the first row is made. A
 * refusal returns early with the error set and neither text produced.
 */
#include "fleet/Merge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string_view>

#include "fleet/Inventory.h"
#include "fleet/Release.h"
#include "fleet/Results.h"
#include "fleet/RunRecord.h"

namespace kviron::fleet {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The keys a device object of results.json has besides its inventory columns.
constexpr std::string_view kResultKeys[] = {"exit_code",      "meaning",       "outcome", "check",
                                            "version_before", "version_after", "serial",  "seconds",
                                            "attempts",       "last_error",    "started", "ended"};

// Splits a device object's keys in two: whatever is not a result key is treated as an inventory
// column by WithRelay and CsvText.
bool IsResultKey(std::string_view key) {
    return std::find(std::begin(kResultKeys), std::end(kResultKeys), key) != std::end(kResultKeys);
}

// One accepted input. `given` points into the caller's span, which has to outlive the merge.
struct Input {
    const MergeInput* given = nullptr;
    Json json;
};

// One device of the merged output. `input` is an index into the parsed inputs; `original` stays as
// read and serves for comparing, while `device` is the copy that is written out.
struct Row {
    std::size_t input = 0;
    const Json* original = nullptr;  // the device as its input has it
    std::string relay;
    Json device;  // with its relay
};

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Whole mebibytes are told as such, anything else in bytes: 16777216 gives "16 МиБ", 1500 gives
// "1500 байт".
std::string SizeText(std::size_t bytes) {
    return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " МиБ"
                                   : std::to_string(bytes) + " байт";
}

std::string FileOf(const MergeInput& input) {
    return input.source + "/results.json";
}

// Why `json` is no results.json of kviron-fleet, or nothing.
std::optional<std::string> ShapeProblem(const Json& json) {
    if (!json.is_object()) return "это не объект JSON";
    const auto has = [&](const char* key, auto test) {
        const auto found = json.find(key);
        return found != json.end() && test(*found);
    };
    if (!has("check", [](const Json& j) { return j.is_boolean(); })) return "нет поля check";
    if (!has("stopped", [](const Json& j) { return j.is_null() || j.is_string(); })) {
        return "нет поля stopped";
    }
    if (!has("summary", [](const Json& j) { return j.is_object(); })) return "нет поля summary";
    if (!has("devices", [](const Json& j) { return j.is_array(); })) return "нет поля devices";
    // Absent and null both pass as "no release"; any other value must parse, since MergeResults
    // dereferences ReleaseFromJson without a test.
    if (const auto release = json.find("release");
        release != json.end() && !release->is_null() && !ReleaseFromJson(*release)) {
        return "поле release не того вида";
    }
    // Counted from 1 for the operator's message.
    std::size_t number = 0;
    for (const Json& device : json["devices"]) {
        ++number;
        const auto relay = device.is_object() ? device.find("relay") : device.end();
        // Later code dereferences RecordFromJson and takes relay as a string without asking again,
        // so one bad device refuses the whole input.
        if (!RecordFromJson(device) || (relay != device.end() && !relay->is_string())) {
            return "запись УСПД № " + std::to_string(number) + " неполна или не того вида";
        }
    }
    return std::nullopt;
}

// The device with "relay": its own value, else `relay` after the inventory columns.
Json WithRelay(const Json& device, const std::string& relay) {
    // An existing relay column keeps its place, and a value in it wins over the input's relay;
    // just an empty one is filled.
    if (const auto own = device.find("relay"); own != device.end()) {
        Json copy = device;
        if (own->get<std::string>().empty()) copy["relay"] = relay;
        return copy;
    }
    // ordered_json keeps the order of insertion, so the object is rebuilt to get relay in before
    // the first result key: name, channel, exit_code becomes name, channel, relay, exit_code.
    Json copy = Json::object();
    bool placed = false;
    for (const auto& [key, value] : device.items()) {
        if (!placed && IsResultKey(key)) {
            copy["relay"] = relay;
            placed = true;
        }
        copy[key] = value;
    }
    // No result key was met, so relay goes last.
    if (!placed) copy["relay"] = relay;
    return copy;
}

// The keys whose values differ between two device objects, in first-seen order.
std::vector<std::string> Differences(const Json& a, const Json& b) {
    std::vector<std::string> keys;
    const auto add = [&](const std::string& key) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    };
    // Finds changed values and keys missing from b; the second loop adds the keys that b alone
    // has. For a = {port: 1, phone: x} and b = {port: 2, baud: y} the result is port, phone, baud.
    for (const auto& [key, value] : a.items()) {
        // contains must come first: operator[] on a const object requires the key to exist.
        if (!b.contains(key) || b[key] != value) add(key);
    }
    for (const auto& [key, value] : b.items()) {
        if (!a.contains(key)) add(key);
    }
    return keys;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Counted anew from the kept rows, not summed from the inputs' summaries, which would count a
// dropped duplicate twice. Outcomes come out sorted by name, and one that did not occur has no
// entry.
Json Summary(const std::vector<Row>& rows) {
    std::map<std::string, int> counts;
    for (const Row& row : rows) ++counts[row.device["outcome"].get<std::string>()];
    Json summary = Json::object();
    for (const auto& [outcome, count] : counts) summary[outcome] = count;
    return summary;
}

std::string CsvText(const std::vector<Row>& rows, const std::vector<Input>& inputs) {
    char separator = ';';
    bool byteOrderMark = true;
    // The first input with a CSV header decides separator and byte order mark for the whole table;
    // with none, ";" and a mark are used.
    for (const Input& input : inputs) {
        if (!input.given->csvHeader) continue;
        std::string_view header = *input.given->csvHeader;
        byteOrderMark = header.starts_with(kByteOrderMark);
        // ";" wins when the header holds both, the same rule the inventory follows.
        separator = header.find(';') != std::string_view::npos   ? ';'
                    : header.find(',') != std::string_view::npos ? ','
                                                                 : ';';
        break;
    }
    // The union of the inventory columns in first-seen order: rows with name, port and name, phone
    // give name, port, phone. Inputs may therefore have different columns.
    std::vector<std::string> columns;
    for (const Row& row : rows) {
        for (const auto& [key, value] : row.device.items()) {
            if (!IsResultKey(key) &&
                std::find(columns.begin(), columns.end(), key) == columns.end())
                columns.push_back(key);
        }
    }
    // WithRelay gives each row a relay, so this is true just when there are no rows.
    if (std::find(columns.begin(), columns.end(), "relay") == columns.end()) {
        columns.push_back("relay");  // results without devices (only missing relays)
    }
    std::string text = byteOrderMark ? std::string(kByteOrderMark) : "";
    const auto line = [&](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) text += separator;
            text += CsvField(fields[i], separator);
        }
        text += "\r\n";
    };
    std::vector<std::string> header = columns;
    // The result columns follow the inventory ones; the rows below append ResultCsvFields in the
    // same place, so the two must agree in order and number.
    header.insert(header.end(), kResultCsvColumns.begin(), kResultCsvColumns.end());
    line(header);
    for (const Row& row : rows) {
        std::vector<std::string> fields;
        for (const std::string& column : columns) {
            const auto value = row.device.find(column);
            // A column this row's input did not have, and a null, become an empty field; a number
            // is written as its JSON text, 9600 as 9600.
            fields.push_back(value == row.device.end() ? ""
                             : value->is_string()      ? value->get<std::string>()
                             : value->is_null()        ? ""
                                                       : value->dump());
        }
        const std::vector<std::string> result = ResultCsvFields(*RecordFromJson(row.device));
        fields.insert(fields.end(), result.begin(), result.end());
        line(fields);
    }
    return text;
}

}  // namespace

// Checks run from the single input to the whole set, and the first failure ends the merge.
// Duplicates, conflicts and missing relays are no failures: they are reported in the output beside
// the merged results.
MergeOutput MergeResults(std::span<const MergeInput> inputs, std::span<const std::string> missing,
                         std::size_t maxInputBytes) {
    MergeOutput output;
    std::vector<Input> parsed;
    std::map<std::string, std::size_t, std::less<>> inputOfRelay;
    for (const MergeInput& given : inputs) {
        const auto fail = [&](const std::string& why) {
            output.error = FileOf(given) + ": " + why;
            return output;
        };
        // Tested before parsing, so an oversized text costs no parse.
        if (given.json.size() > maxInputBytes) {
            return fail("файл больше " + SizeText(maxInputBytes));
        }
        Json json = Json::parse(given.json, nullptr, false);
        if (json.is_discarded()) return fail("файл повреждён: это не JSON");
        if (const std::optional<std::string> problem = ShapeProblem(json)) {
            return fail("файл повреждён: " + *problem);
        }
        // emplace leaves an existing entry alone, so `at` names the earlier input. Each input
        // either is added to `parsed` or ends the merge, hence an index into `parsed` is valid for
        // `inputs` too.
        if (const auto [at, added] = inputOfRelay.emplace(given.relay, parsed.size()); !added) {
            output.error = "Папки " + inputs[at->second].source + " и " + given.source +
                           " дают одно имя узла " + Quoted(given.relay) +
                           "; переименуйте одну из них";
            return output;
        }
        parsed.push_back({&given, std::move(json)});
    }
    for (const std::string& relay : missing) {
        // A relay cannot both have results and be missing; accepting it would let the two entries
        // collide under one key in "relays".
        if (const auto found = inputOfRelay.find(relay); found != inputOfRelay.end()) {
            output.error = "Узел " + Quoted(relay) + " указан как не давший результатов, но его " +
                           "итог есть в папке " + inputs[found->second].source;
            return output;
        }
    }

    // Results of one release only: a merge of two releases' runs would count the devices of
    // one as updated to the other.
    const Input* withRelease = nullptr;
    std::optional<Release> release;
    for (const Input& input : parsed) {
        const auto found = input.json.find("release");
        // An input that names no release does not take part in the comparison and blocks nothing.
        if (found == input.json.end() || found->is_null()) continue;
        const Release own = *ReleaseFromJson(*found);
        if (!release) {
            release = own;
            // Kept for the message and for the merged "release", which is copied from this input.
            // The pointer holds because `parsed` no longer grows.
            withRelease = &input;
        } else if (own.sha256 != release->sha256) {
            // Releases are told apart by sha256 alone; a difference in their other fields does not
            // stop the merge.
            output.error = "Итоги разных выпусков: " + withRelease->given->relay + " — " +
                           ReleaseText(*release) + ", " + input.given->relay + " — " +
                           ReleaseText(own);
            return output;
        }
    }

    std::vector<Row> rows;
    // Holds indices, not pointers, because `rows` reallocates as it grows.
    std::map<std::string, std::vector<std::size_t>, std::less<>> rowsOfName;
    Json duplicates = Json::array();
    Json conflicts = Json::array();
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const MergeInput& given = *parsed[i].given;
        for (const Json& device : parsed[i].json["devices"]) {
            Row row{i, &device, "", WithRelay(device, given.relay)};
            // Read back from the completed device, so it is the device's own relay or, when that
            // is absent or empty, the input's.
            row.relay = row.device["relay"].get<std::string>();
            const std::string name = device["name"].get<std::string>();
            std::vector<std::size_t>& same = rowsOfName[name];
            // Compares the devices as read, before a relay was filled in. Otherwise the same
            // record from two inputs without a relay column would differ by the filled name and
            // pass for a conflict.
            const auto identical = std::find_if(same.begin(), same.end(), [&](std::size_t r) {
                return *rows[r].original == device;
            });
            if (identical != same.end()) {
                const Row& kept = rows[*identical];
                const std::string& keptSource = parsed[kept.input].given->source;
                duplicates.push_back({{"name", name},
                                      {"relays", {kept.relay, row.relay}},
                                      {"sources", {keptSource, given.source}}});
                output.duplicates.push_back("УСПД " + Quoted(name) + ": одинаковые записи в " +
                                            keptSource + " и " + given.source + " — учтена одна");
                // The copy gets no row, so it is missing from the summary and the table; a third
                // copy is again matched with the kept one.
                continue;
            }
            // Same name, but equal to none of the kept rows. The comparison is with the first row
            // of that name: differing records A, B, C give the conflicts A-B and A-C, and all
            // three rows stay.
            if (!same.empty()) {
                const Row& first = rows[same.front()];
                const std::string& firstSource = parsed[first.input].given->source;
                const std::vector<std::string> fields = Differences(*first.original, device);
                conflicts.push_back({{"name", name},
                                     {"relays", {first.relay, row.relay}},
                                     {"sources", {firstSource, given.source}},
                                     {"fields", fields}});
                output.conflicts.push_back("УСПД " + Quoted(name) + ": разные записи в " +
                                           firstSource + " (узел " + first.relay + ") и " +
                                           given.source + " (узел " + row.relay +
                                           ") — оставлены обе; различаются: " + Joined(fields));
            }
            // The size before the push is the index the new row is about to get.
            same.push_back(rows.size());
            rows.push_back(std::move(row));
        }
    }

    // True when all inputs were check runs; one real run makes it false, and so does an empty set
    // of inputs.
    bool check = !parsed.empty();
    Json stopped = nullptr;
    Json relays = Json::object();
    for (const Input& input : parsed) {
        check = check && input.json["check"].get<bool>();
        // Takes the first stop in input order; the others remain visible under their relays below.
        if (stopped.is_null()) stopped = input.json["stopped"];
        const auto own = input.json.find("release");
        relays[input.given->relay] = {{"source", input.given->source},
                                      {"stopped", input.json["stopped"]},
                                      {"check", input.json["check"]},
                                      {"summary", input.json["summary"]},
                                      {"release", own == input.json.end() ? Json(nullptr) : *own},
                                      {"missing", false}};
    }
    Json missingNames = Json::array();
    for (const std::string& relay : missing) {
        // Inputs' relays were ruled out above, so a hit here is an earlier entry of `missing`.
        if (relays.contains(relay)) continue;  // named twice
        // Has the same keys as an answering relay's entry, with null for what is unknown, so a
        // reader can treat both alike and tell them apart by "missing".
        relays[relay] = {{"source", nullptr},         {"stopped", nullptr}, {"check", nullptr},
                         {"summary", Json::object()}, {"release", nullptr}, {"missing", true}};
        missingNames.push_back(relay);
        output.missing.push_back("Узел " + Quoted(relay) +
                                 ": результатов нет — узел не ответил или его прогон не завершён");
    }
    Json devices = Json::array();
    for (const Row& row : rows) devices.push_back(row.device);
    const Json merged = {
        {"check", check},
        {"stopped", stopped},
        {"release", withRelease == nullptr ? Json(nullptr) : withRelease->json.at("release")},
        {"summary", Summary(rows)},
        {"relays", relays},
        {"missing", missingNames},
        {"duplicates", duplicates},
        {"conflicts", conflicts},
        {"devices", devices}};
    // Relay and source names come from the caller and may hold invalid UTF-8; it is replaced,
    // where a strict dump would throw.
    output.json = merged.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    output.csv = CsvText(rows, parsed);
    return output;
}

}  // namespace kviron::fleet
