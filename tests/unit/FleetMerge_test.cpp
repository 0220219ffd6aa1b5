/*
 * Checks how the results.json texts of several relays are combined into one JSON and one CSV
 * result. The helpers build inputs as a relay's run would leave them, tests bend single fields,
 * and MergeResults returns the merged texts plus messages about duplicates, conflicts and missing
 * relays. An error excludes a result: when it is set, both texts are empty, so the tests check it
 * before they parse. Order matters throughout: of inputs, of rows and of keys, which is why the
 * JSON type used is the one that keeps insertion order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fleet/Merge.h"

namespace kviron::fleet {
namespace {

using Json = nlohmann::ordered_json;

// A device of a relay's results.json; `relay` adds the inventory's relay column.
Json Device(const std::string& name, const std::string& outcome,
            std::optional<std::string> relay = std::nullopt) {
    // Keys keep the order they are added in, and the tests compare that order: inventory columns
    // first, the results after them.
    Json device = {{"name", name}, {"channel", "HTTP"}, {"address", "h-" + name}};
    // Added between the inventory columns and the results, where a relay column of the list would
    // stand.
    if (relay) device["relay"] = *relay;
    // The result fields follow from the outcome: "updated" gives exit code 0, a new version and no
    // error, while another outcome gives 1, a null version_after and an error text. Two records of
    // one device with different outcomes therefore differ in exactly four fields.
    device.update(Json{{"exit_code", outcome == "updated" ? 0 : 1},
                       {"meaning", "m"},
                       {"outcome", outcome},
                       {"check", false},
                       {"version_before", "12.150"},
                       {"version_after", outcome == "updated" ? Json("13.997") : Json(nullptr)},
                       {"serial", "S-" + name},
                       {"seconds", 1.25},
                       {"attempts", 1},
                       {"last_error", outcome == "updated" ? Json(nullptr) : Json("Нет связи")},
                       {"started", "2026-12-18T05:00:00Z"},
                       {"ended", "2026-12-18T05:00:02Z"}});
    return device;
}

// Makes the input of folder "fetched/<relay>". Leaving out `csvHeader` stands for a folder without
// results.csv.
MergeInput Input(const std::string& relay, std::vector<Json> devices, Json stopped = nullptr,
                 std::optional<std::string> csvHeader = std::nullopt) {
    // The summary always says one updated device, whatever `devices` holds, so a merged summary
    // that is right must have been counted from the rows and not added up from the inputs.
    Json json = {{"check", false},
                 {"stopped", stopped},
                 {"summary", {{"updated", 1}}},
                 {"devices", devices}};
    return {"fetched/" + relay, relay, json.dump(), csvHeader};
}

// A run's release as the runner names it in results.json; `digit` fills its sha256.
Json ReleaseJson(const std::string& version, char digit) {
    // A valid digest here is 64 characters of lower-case hex, so `digit` has to be one of 0-9 or
    // a-f unless a refusal is wanted.
    return {{"version", version}, {"kind", "AUF"}, {"sha256", std::string(64, digit)}};
}

// An input whose results.json names `release` (absent when null).
MergeInput WithRelease(const std::string& relay, const Json& release) {
    // The device is named after its relay, so inputs of different relays never meet in a duplicate
    // or conflict that would blur a release test.
    MergeInput input = Input(relay, {Device(relay + "-1", "updated")});
    // Null leaves the field out altogether, like a run that names no release. Otherwise the text
    // is parsed, extended and written again, since an input carries text and not a JSON value.
    if (!release.is_null()) {
        Json json = Json::parse(input.json);
        json["release"] = release;
        input.json = json.dump();
    }
    return input;
}

// Each device must have `key` with a string value: reading a missing key of a const object is
// undefined, and get throws on another type.
std::vector<std::string> Column(const Json& merged, const char* key) {
    std::vector<std::string> values;
    for (const Json& device : merged["devices"]) values.push_back(device[key].get<std::string>());
    return values;
}

// The relay of a row is its own column's value, else the folder's name; the relays' own facts
// are kept; the first stop of an input is the merged one.
TEST(FleetMerge, RowsGetTheirRelayAndTheRelaysTheirSummary) {
    // Three sources of the relay: a has no such field and takes the folder's r1, b keeps its own
    // value, and c has an empty one, which counts as none and gives r2.
    const std::vector<MergeInput> inputs = {
        Input("r1", {Device("a", "updated"), Device("b", "failed", "own")}),
        Input("r2", {Device("c", "updated", "")}, "canary"),
        Input("r3", {}, "signal"),
    };
    const MergeOutput output = MergeResults(inputs);
    // On an error the JSON is empty and parsing it would throw, so the test ends here with the
    // message instead.
    ASSERT_FALSE(output.error) << *output.error;
    EXPECT_TRUE(output.duplicates.empty());
    EXPECT_TRUE(output.conflicts.empty());
    const Json merged = Json::parse(output.json);
    EXPECT_EQ(Column(merged, "name"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Column(merged, "relay"), (std::vector<std::string>{"r1", "own", "r2"}));
    // r1 was not stopped and is passed over; r2's "canary" comes before r3's "signal".
    EXPECT_EQ(merged["stopped"], "canary");
    EXPECT_EQ(merged["check"], false);
    // Counted from the rows: a and c updated, b failed. Adding up the inputs' own summaries would
    // give three updated.
    EXPECT_EQ(merged["summary"], (Json{{"failed", 1}, {"updated", 2}}));
    // The relay's entry keeps its summary as delivered, next to the folder it came from; a release
    // the input does not name becomes null.
    EXPECT_EQ(merged["relays"]["r2"], (Json{{"source", "fetched/r2"},
                                            {"stopped", "canary"},
                                            {"check", false},
                                            {"summary", {{"updated", 1}}},
                                            {"release", nullptr},
                                            {"missing", false}}));
    EXPECT_EQ(merged["missing"], Json::array());
    EXPECT_EQ(merged["release"], nullptr);
    // r3 delivered no devices and still has its entry.
    EXPECT_EQ(merged["relays"].size(), 3u);
    // The relay stands among the inventory's columns, before the results.
    std::vector<std::string> keys;
    // Iteration follows insertion order, so the list shows where the merge placed the key.
    for (const auto& [key, value] : merged["devices"][0].items()) keys.push_back(key);
    // Device a came without a relay field, so the merge had to insert it in fourth place and not
    // append it after "ended".
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
              (std::vector<std::string>{"name", "channel", "address", "relay", "exit_code"}));
    EXPECT_EQ(keys.back(), "ended");
}

// One device in two inputs: the same record is counted once; a different one is a conflict,
// both rows kept with their relays and the fields that differ named.
TEST(FleetMerge, DuplicatesAndConflicts) {
    // Device b has two different records, and c has the same record in two folders with the same
    // relay x of its own. The folder name therefore plays no part in whether records are equal.
    const std::vector<MergeInput> inputs = {
        Input("r1", {Device("a", "updated"), Device("b", "failed"), Device("c", "updated", "x")}),
        Input("r2", {Device("b", "updated")}),
        Input("r1-copy", {Device("c", "updated", "x")}),
    };
    const MergeOutput output = MergeResults(inputs);
    ASSERT_FALSE(output.error) << *output.error;
    EXPECT_EQ(output.duplicates, (std::vector<std::string>{
                                     "УСПД \"c\": одинаковые записи в fetched/r1 и fetched/r1-copy "
                                     "— учтена одна"}));
    // Only fields of the record itself are named as different; the relays, r1 and r2, stand in the
    // text but not in that list.
    EXPECT_EQ(output.conflicts,
              (std::vector<std::string>{
                  "УСПД \"b\": разные записи в fetched/r1 (узел r1) и fetched/r2 (узел r2) — "
                  "оставлены обе; различаются: exit_code, outcome, version_after, last_error"}));
    const Json merged = Json::parse(output.json);
    // Rows follow the order of the inputs: a, b and c of r1, then r2's b. The second c is dropped
    // and leaves no gap.
    EXPECT_EQ(Column(merged, "name"), (std::vector<std::string>{"a", "b", "c", "b"}));
    EXPECT_EQ(Column(merged, "relay"), (std::vector<std::string>{"r1", "r1", "x", "r2"}));
    // Both sources are kept although only one row remains, so the dropped record can still be
    // traced.
    EXPECT_EQ(merged["duplicates"],
              (Json::array({{{"name", "c"},
                             {"relays", {"x", "x"}},
                             {"sources", {"fetched/r1", "fetched/r1-copy"}}}})));
    EXPECT_EQ(merged["conflicts"][0]["relays"], (Json{"r1", "r2"}));
    // A conflicting device counts once per row kept: b is failed for r1 and updated for r2, which
    // with a and c makes three updated. The duplicate c counts once.
    EXPECT_EQ(merged["summary"], (Json{{"failed", 1}, {"updated", 3}}));
}

// The CSV: the first input's separator and BOM when its results.csv told them, else ";" and a
// BOM; the union of the inventory's columns in first-seen order, the relay always among them.
TEST(FleetMerge, CsvColumnsAndSeparator) {
    // The group is added after the last result field, yet the CSV has to list it before "outcome":
    // a key that is no result field counts as an inventory column wherever it stands.
    Json withGroup = Device("b", "updated");
    withGroup["group"] = "g,1";
    struct Case {
        // Each header belongs to the first input and decides only separator and BOM. The columns
        // come from the JSON, so relay and group appear although no header names them. The third
        // header ends in a carriage return, as a line cut from a CR LF file does.
        const char* what;
        std::optional<std::string> header;
        std::string start;
    } const cases[] = {
        {"no results.csv", std::nullopt, "\xEF\xBB\xBFname;channel;address;relay;group;outcome;"},
        {"commas, no BOM", "name,channel,address,outcome", "name,channel,address,relay,group,"},
        {"semicolons and a BOM", "\xEF\xBB\xBFname;channel;address;outcome\r",
         "\xEF\xBB\xBFname;channel;address;relay;group;outcome;"},
    };
    for (const Case& c : cases) {
        const std::vector<MergeInput> inputs = {
            Input("r1", {Device("a", "failed")}, nullptr, c.header), Input("r2", {withGroup})};
        const MergeOutput output = MergeResults(inputs);
        ASSERT_FALSE(output.error) << c.what;
        // Only the beginning is compared here, which covers BOM, separator and inventory columns;
        // the full text is checked once below.
        EXPECT_TRUE(output.csv.starts_with(c.start)) << c.what << ": " << output.csv;
    }
    const std::vector<MergeInput> inputs = {
        Input("r1", {Device("a", "failed")}, nullptr, "name,channel,address,outcome"),
        Input("r2", {withGroup})};
    // The whole file, with CR LF line ends. Device a has no group and null fields, which become
    // empty cells; "g,1" is quoted because it holds the separator; 1.25 seconds are shown with one
    // decimal as 1.2.
    EXPECT_EQ(MergeResults(inputs).csv,
              "name,channel,address,relay,group,outcome,exit_code,version_before,version_after,"
              "serial,seconds,attempts,last_error,started,ended\r\n"
              "a,HTTP,h-a,r1,,failed,1,12.150,,S-a,1.2,1,Нет связи,2026-12-18T05:00:00Z,"
              "2026-12-18T05:00:02Z\r\n"
              "b,HTTP,h-b,r2,\"g,1\",updated,0,12.150,13.997,S-b,1.2,1,,2026-12-18T05:00:00Z,"
              "2026-12-18T05:00:02Z\r\n");
}

// Anything that is no results.json of the runner stops the merge, naming the file.
TEST(FleetMerge, DamagedInputsMergeNothing) {
    // Wraps raw text as an input, for content that the helper Input cannot produce.
    const auto with = [](const std::string& text) {
        return MergeInput{"fetched/bad", "bad", text, std::nullopt};
    };
    // Records are numbered from 1 in the message: this one is placed second and is reported as №
    // 2.
    Json noOutcome = Device("a", "updated");
    noOutcome.erase("outcome");
    Json relayNumber = Device("a", "updated");
    // A relay is optional, but if present it has to be a string; a number makes the record
    // invalid.
    relayNumber["relay"] = 7;
    // A field of the wrong type is reported like a missing one: "stopped" as a number and
    // "devices" as an object both give "нет поля". For a release, a digest that is too short, one
    // with a non-hex character, a missing kind and a bare string are all refused.
    struct Case {
        MergeInput input;
        std::string error;
    } const cases[] = {
        {with(""), "fetched/bad/results.json: файл повреждён: это не JSON"},
        {with("{\"check\":false,\"stopped\":null,\"summ"),
         "fetched/bad/results.json: файл повреждён: это не JSON"},
        {with("[]"), "fetched/bad/results.json: файл повреждён: это не объект JSON"},
        {with("{\"stopped\":null,\"summary\":{},\"devices\":[]}"),
         "fetched/bad/results.json: файл повреждён: нет поля check"},
        {with("{\"check\":false,\"stopped\":1,\"summary\":{},\"devices\":[]}"),
         "fetched/bad/results.json: файл повреждён: нет поля stopped"},
        {with("{\"check\":false,\"stopped\":null,\"summary\":{},\"devices\":{}}"),
         "fetched/bad/results.json: файл повреждён: нет поля devices"},
        {with(Json{{"check", false},
                   {"stopped", nullptr},
                   {"summary", Json::object()},
                   {"devices", {Device("a", "updated"), noOutcome}}}
                  .dump()),
         "fetched/bad/results.json: файл повреждён: запись УСПД № 2 неполна или не того вида"},
        {with(Json{{"check", false},
                   {"stopped", nullptr},
                   {"summary", Json::object()},
                   {"devices", {relayNumber}}}
                  .dump()),
         "fetched/bad/results.json: файл повреждён: запись УСПД № 1 неполна или не того вида"},
        {WithRelease("r2", Json{{"version", "13.997"}, {"kind", "AUF"}, {"sha256", "abc"}}),
         "fetched/r2/results.json: файл повреждён: поле release не того вида"},
        {WithRelease("r2", Json{{"version", "13.997"}, {"sha256", std::string(64, 'a')}}),
         "fetched/r2/results.json: файл повреждён: поле release не того вида"},
        {WithRelease(
             "r2",
             Json{{"version", "13.997"}, {"kind", "AUF"}, {"sha256", std::string(63, 'a') + "g"}}),
         "fetched/r2/results.json: файл повреждён: поле release не того вида"},
        {WithRelease("r2", "13.997"),
         "fetched/r2/results.json: файл повреждён: поле release не того вида"},
        {Input("r1", {}),
         "Папки fetched/r1 и fetched/r1 дают одно имя узла \"r1\"; переименуйте "
         "одну из них"},
    };
    for (const Case& c : cases) {
        // A sound input always comes first, so the test shows that one damaged file discards the
        // good rows too. The last case repeats r1, whose relay name would then stand for two
        // folders.
        const std::vector<MergeInput> inputs = {Input("r1", {Device("a", "updated")}), c.input};
        const MergeOutput output = MergeResults(inputs);
        EXPECT_EQ(output.error, c.error) << c.input.json;
        EXPECT_TRUE(output.json.empty() && output.csv.empty());
    }
}

// A relay whose results were not fetched is named, not guessed: it stands in "relays" and in
// "missing", and the operator is told; the results of the others are merged as usual.
TEST(FleetMerge, MissingRelaysAreListedAndTold) {
    const std::vector<MergeInput> inputs = {Input("r1", {Device("a", "updated")})};
    // r3 is given twice but is listed and reported once; the order of first mention is kept, not
    // sorted.
    const std::vector<std::string> missing = {"r3", "r2", "r3"};
    const MergeOutput output = MergeResults(inputs, missing);
    ASSERT_FALSE(output.error) << *output.error;
    EXPECT_EQ(output.missing,
              (std::vector<std::string>{
                  "Узел \"r3\": результатов нет — узел не ответил или его прогон не завершён",
                  "Узел \"r2\": результатов нет — узел не ответил или его прогон не завершён"}));
    const Json merged = Json::parse(output.json);
    EXPECT_EQ(merged["missing"], (Json{"r3", "r2"}));
    // Unknown facts are null, so that "check" is not mistaken for false; the summary stays an
    // object, though an empty one.
    EXPECT_EQ(merged["relays"]["r3"], (Json{{"source", nullptr},
                                            {"stopped", nullptr},
                                            {"check", nullptr},
                                            {"summary", Json::object()},
                                            {"release", nullptr},
                                            {"missing", true}}));
    EXPECT_EQ(merged["relays"]["r1"]["missing"], false);
    EXPECT_EQ(Column(merged, "name"), (std::vector<std::string>{"a"}));

    // Only missing relays: results without devices, still written.
    const std::vector<std::string> all = {"r1", "r2"};
    // No inputs at all is not an error as long as relays are named as missing.
    const MergeOutput none = MergeResults({}, all);
    ASSERT_FALSE(none.error);
    const Json empty = Json::parse(none.json);
    // An empty array and not null, so a reader can loop over it without a special case.
    EXPECT_EQ(empty["devices"], Json::array());
    EXPECT_EQ(empty["missing"], (Json{"r1", "r2"}));
    // With no input to take it from, the merged value falls back to false, unlike the null in a
    // missing relay's own entry.
    EXPECT_EQ(empty["check"], false);
    // Without devices there are no inventory columns to collect; the relay column is still
    // written, with the default BOM and semicolon.
    EXPECT_TRUE(none.csv.starts_with("\xEF\xBB\xBFrelay;outcome;exit_code;")) << none.csv;

    // A relay both missing and present is a contradiction, not a merge.
    const std::vector<std::string> present = {"r1"};
    const MergeOutput contradiction = MergeResults(inputs, present);
    EXPECT_EQ(contradiction.error,
              "Узел \"r1\" указан как не давший результатов, но его итог есть в папке fetched/r1");
    EXPECT_TRUE(contradiction.json.empty());
}

// Each relay keeps the release its run names; the merged release is theirs when they agree, and
// results of different releases are not merged at all.
TEST(FleetMerge, ReleasesAgreeOrNothingIsMerged) {
    const Json a = ReleaseJson("13.997", 'a'), b = ReleaseJson("14.2", 'b');
    // The same digest in upper case: it is refused as damaged input and never gets as far as being
    // compared with the other release.
    Json aOtherText = a;
    aOtherText["sha256"] = std::string(64, 'A');
    struct Case {
        const char* what;
        std::vector<MergeInput> inputs;
        Json release;  // merged; absent on error
        // Runs that name no release do not disagree with one that does. Two releases conflict on
        // their digest even when the version text is the same, and the message shows the first 12
        // characters of each.
        std::optional<std::string> error;
    } const cases[] = {
        {"none names one", {WithRelease("r1", nullptr), WithRelease("r2", nullptr)}, nullptr, {}},
        {"one names it, an older run none",
         {WithRelease("r1", nullptr), WithRelease("r2", a)},
         a,
         {}},
        {"a digest in capitals is none that kviron-fleet writes",
         {WithRelease("r1", a), WithRelease("r2", aOtherText)},
         nullptr,
         "fetched/r2/results.json: файл повреждён: поле release не того вида"},
        {"two releases",
         {WithRelease("r1", a), WithRelease("r2", nullptr), WithRelease("r3", b)},
         nullptr,
         "Итоги разных выпусков: r1 — 13.997 (AUF, sha256 aaaaaaaaaaaa…), r3 — 14.2 (AUF, sha256 "
         "bbbbbbbbbbbb…)"},
        {"same version text, other payload",
         {WithRelease("r1", a), WithRelease("r2", ReleaseJson("13.997", 'c'))},
         nullptr,
         "Итоги разных выпусков: r1 — 13.997 (AUF, sha256 aaaaaaaaaaaa…), r2 — 13.997 (AUF, sha256 "
         "cccccccccccc…)"},
    };
    for (const Case& c : cases) {
        const MergeOutput output = MergeResults(c.inputs);
        EXPECT_EQ(output.error, c.error) << c.what;
        // There is no JSON to parse after an error, so the remaining checks apply only to merged
        // cases.
        if (c.error) {
            EXPECT_TRUE(output.json.empty() && output.csv.empty()) << c.what;
            continue;
        }
        const Json merged = Json::parse(output.json);
        EXPECT_EQ(merged["release"], c.release) << c.what;
        for (const MergeInput& input : c.inputs) {
            // An absent field is read as null, the form the merged entry uses for it, so inputs
            // with and without a release are compared the same way.
            const Json own = Json::parse(input.json).value("release", Json(nullptr));
            EXPECT_EQ(merged["relays"][input.relay]["release"], own) << c.what;
        }
    }
}

TEST(FleetMerge, InputsAboveTheCapAreRefused) {
    const MergeInput input = Input("r1", {Device("a", "updated")});
    const std::vector<MergeInput> inputs = {input};
    // The cap is inclusive and measured on the JSON text: exactly its size passes, one byte less
    // is refused with the cap given in the message. The empty second argument is the list of
    // missing relays.
    EXPECT_FALSE(MergeResults(inputs, {}, input.json.size()).error);
    EXPECT_EQ(
        MergeResults(inputs, {}, input.json.size() - 1).error,
        "fetched/r1/results.json: файл больше " + std::to_string(input.json.size() - 1) + " байт");
}

}  // namespace
}  // namespace kviron::fleet
