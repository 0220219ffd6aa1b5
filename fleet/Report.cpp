/*
 * Turns the JSON results of a run into one self-contained HTML page. LoadResults reads a file
 * within a size cap and hands its text to ParseResults, which checks types and fills a
 * ReportInput, throwing an Error at the first field it cannot accept. ReportHtml then takes that
 * input and has the Append functions add their sections in turn to one shared string. They agree
 * on two things worked out beforehand: the relay order and whether relays are shown. Text from the
 * input goes through HtmlEscaped on its way into the page, and outcomes become CSS classes only
 * through OutcomeClass.
 */
#include "fleet/Report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "fleet/RunRecord.h"
#include "platform/Error.h"

namespace kviron::fleet {

namespace {

// A results file nests four levels deep (a merged one's conflicts a few more): anything much
// deeper is no results file, and its depth is not worth the parser's memory.
constexpr int kMaxDepth = 32;

// Thrown by the parser callback to abandon a parse halfway. It has no base class, so the handler
// for JSON syntax errors does not catch it and nesting gets its own message.
struct TooDeep {};

// The one exit for complaints about the content of a results file. Being noreturn, it lets callers
// use a checked value on the next line without an else branch. Trouble with reading the file
// itself is reported by LoadResults under ErrorKind::Io instead.
[[noreturn]] void Damaged(std::string_view file, const std::string& why) {
    throw Error(ErrorKind::Format, "Файл " + std::string(file) + " повреждён: " + why);
}

// The fields of one JSON object, each checked for its type when it is there and not null.
class Fields {
  public:
    // Only the description of the place is copied. The object and the file name are held by
    // reference and view, so both must outlive this reader; the callers build it on the stack
    // beside the parsed JSON.
    Fields(const nlohmann::ordered_json& object, std::string_view file, std::string where)
        : object_(object), file_(file), where_(std::move(where)) {}

    // An absent key and an explicit null both give nullopt, while a value of another type ends the
    // parse. A number 5 under a text key is thus an error and is not turned into "5".
    std::optional<std::string> Text(const char* key) const {
        const nlohmann::ordered_json* value = Find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) Wrong(key, "строка");
        return value->get<std::string>();
    }
    // Required means present and not null: an empty string passes and reaches the report as it is.
    std::string RequiredText(const char* key) const {
        const std::optional<std::string> text = Text(key);
        if (!text) Damaged(file_, where_ + ": нет поля \"" + key + "\"");
        return *text;
    }
    // Accepts integers and fractions alike, so 12 and 12.5 both come back as doubles.
    std::optional<double> Number(const char* key) const {
        const nlohmann::ordered_json* value = Find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_number()) Wrong(key, "число");
        return value->get<double>();
    }
    std::optional<bool> Flag(const char* key) const {
        const nlohmann::ordered_json* value = Find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_boolean()) Wrong(key, "true или false");
        return value->get<bool>();
    }
    // Fails in two separate ways: Text rejects a value that is no string, and the check here
    // rejects a string that ParseUtcTime cannot read. Only an absent or null field yields nullopt,
    // so a mistyped time is not mistaken for a device that did not run.
    std::optional<std::int64_t> Time(const char* key) const {
        const std::optional<std::string> text = Text(key);
        if (!text) return std::nullopt;
        const std::optional<std::int64_t> time = ParseUtcTime(*text);
        if (!time) Wrong(key, "время UTC ISO 8601 (2026-12-18T05:01:02Z)");
        return time;
    }
    // Folds null into absent, which gives the typed readers above the same rule for both. The
    // pointer leads into the parsed document and is good only while that document lives unchanged.
    const nlohmann::ordered_json* Find(const char* key) const {
        const auto found = object_.find(key);
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

  private:
    [[noreturn]] void Wrong(const char* key, const char* expected) const {
        Damaged(file_, where_ + ": поле \"" + key + "\" не " + expected);
    }

    const nlohmann::ordered_json& object_;
    std::string_view file_;
    std::string where_;
};

// A "release" object: version, kind and a sha256 of 64 hex digits.
ReportRelease ParseRelease(const nlohmann::ordered_json& json, std::string_view file,
                           const std::string& where) {
    // This must come before Fields is used, since looking up keys presumes an object.
    if (!json.is_object()) Damaged(file, where + " не объект");
    const Fields fields(json, file, where);
    // A braced list is evaluated left to right, so when several fields are missing the message
    // names the first of version, kind and sha256.
    ReportRelease release{fields.RequiredText("version"), fields.RequiredText("kind"),
                          fields.RequiredText("sha256")};
    // The length is tested first, then each character. Upper and lower case both pass and the text
    // is kept as written, so two spellings of one digest would not compare equal as strings.
    const bool hex =
        release.sha256.size() == 64 &&
        std::all_of(release.sha256.begin(), release.sha256.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    if (!hex) Damaged(file, where + ": поле \"sha256\" не 64 шестнадцатеричные цифры");
    return release;
}

// The device names of a merge's "duplicates" or "conflicts": each entry a name or an object with
// one; other entries are passed over.
std::vector<std::string> NamesOf(const nlohmann::ordered_json& list) {
    // Order and repeats are kept as in the list, and an empty list gives an empty result, for
    // which AppendNames prints nothing.
    std::vector<std::string> names;
    for (const nlohmann::ordered_json& entry : list) {
        if (entry.is_string()) {
            names.push_back(entry.get<std::string>());
        } else if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
            names.push_back(entry["name"].get<std::string>());
        }
    }
    return names;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of a year. January and
    // February therefore belong to the year before: 1970-01-01 is worked out as part of 1969.
    y -= m <= 2;
    // Division rounds toward zero, so negative years are shifted first to get the floor. January
    // of year 0000 has become year -1 here: (-1 - 399) / 400 gives era -1, and yoe is then 399 and
    // not a negative number put into an unsigned.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The five months from March to July have 31, 30, 31, 30 and 31 days, 153 together, and the
    // pattern repeats, so (153 * n + 2) / 5 gives the days before month n. April is n = 1: 155 / 5
    // = 31, the length of March.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves the zero to 1970-01-01. For that date
    // era is 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A UTC moment split for printing. Milliseconds are dropped on the way, and month and day count
// from 1.
struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// The inverse of DaysFromCivil, with the time of day added. ParseUtcTime also uses it to find days
// that do not exist in their month.
Civil CivilOf(std::int64_t ms) {
    // Both divisions round down, also before 1970. For -1 ms the second is -1 and the day is -1,
    // which leaves inDay at 86399, that is 23:59:59 on 1969-12-31. Plain division would give
    // second 0 of 1970 instead.
    std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const auto inDay = static_cast<unsigned>(seconds - days * 86400);
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: for doe 146096 the sum is 146096 - 100 + 4 - 1 = 145999, which gives year 399; without
    // it, 146000 / 365 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month number counted from March as 0, the reverse of the 153-day formula. Day 306 gives 1532
    // / 153 = 10, which becomes month 1 below, and d is 306 - 306 + 1 = 1: the first of January.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year they were taken from in DaysFromCivil.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2),
            m,
            d,
            inDay / 3600,
            inDay / 60 % 60,
            inDay % 60};
}

// The values go straight to a C variadic call, so their types must match the format exactly; that
// is why the year is cast to long long by the caller. A result is cut at 63 characters, which the
// clock and date formats used here do not reach.
std::string Format(const char* format, auto... values) {
    char text[64];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// Time of day only: two moments on different days can print the same text. Where the date matters,
// DateClockText or the tick labels of the timeline supply it.
std::string ClockText(std::int64_t ms) {
    const Civil c = CivilOf(ms);
    return Format("%02u:%02u:%02u", c.hour, c.minute, c.second);
}

std::string DateClockText(std::int64_t ms) {
    const Civil c = CivilOf(ms);
    return Format("%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
}

std::string Decimal(double value) {
    return Format("%.1f", value);
}

// Coordinates in the SVG, to a tenth of a pixel.
std::string Px(double value) {
    // Rounds first and then drops a zero tenth: 12.04 becomes "12", while 12.06 becomes "12.1".
    std::string text = Format("%.1f", value);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    return text;
}

// The outcomes a colour is fixed for (Okabe and Ito's palette, told apart with the common kinds
// of colour blindness), in the summary's order; any other outcome is black. Failed bars also
// carry a black outline, so they stand out without their colour.
struct OutcomeColour {
    std::string_view outcome;
    std::string_view colour;
};
constexpr OutcomeColour kOutcomeColours[] = {
    {"updated", "#009E73"},      {"current", "#56B4E9"},     {"would_update", "#0072B2"},
    {"refused", "#CC79A7"},      {"failed", "#D55E00"},      {"cancelled", "#E69F00"},
    {"nothing_done", "#F0E442"}, {"not_started", "#999999"},
};
constexpr std::string_view kOtherColour = "#000000";

// The CSS class of an outcome: its own for the known ones, "other" for the rest.
std::string OutcomeClass(std::string_view outcome) {
    // The result is either a name from the table or the fixed word, so it can go into a class
    // attribute without escaping whatever the results file holds. OutcomeStyles must emit a rule
    // for each name returned here.
    for (const OutcomeColour& known : kOutcomeColours) {
        if (known.outcome == outcome) return std::string(outcome);
    }
    return "other";
}

// Where a device stands in the table: the failed ones first, the done ones last.
int TableRank(std::string_view outcome) {
    // The position is the rank: "failed" is 0 and "updated" is 7. This order is separate from that
    // of kOutcomeColours, and putting another outcome first would also change what IsFailure
    // answers.
    constexpr std::string_view kOrder[] = {"failed",  "cancelled",    "not_started", "nothing_done",
                                           "refused", "would_update", "current",     "updated"};
    for (std::size_t i = 0; i < std::size(kOrder); ++i) {
        if (kOrder[i] == outcome) return static_cast<int>(i);
    }
    return 0;  // an outcome this program does not know needs a look as much as a failure
}

// Rank 0 covers "failed" and the unknown outcomes. Both get the highlighted row in the table,
// though in the timeline an unknown one has the class "other" and not the outline of a failed bar.
bool IsFailure(std::string_view outcome) {
    return TableRank(outcome) == 0;
}

// The result is ready for HTML: the fixed texts need no escaping and the unknown reason is escaped
// here. Callers append it directly, as escaping it again would garble an "&amp;". The empty
// reason, meaning no stop, is handled by the callers.
std::string StoppedText(std::string_view stopped) {
    if (stopped == "canary") {
        return "аварийная остановка: пробная группа (--canary) завершилась не полностью успешно";
    }
    if (stopped == "max_failed") {
        return "аварийная остановка: неудачных УСПД больше допустимого (--max-failed)";
    }
    if (stopped == "signal") return "остановлен сигналом (SIGINT или SIGTERM)";
    return "остановлен (" + HtmlEscaped(stopped) + ")";
}

// Version texts in their numbers' order: "9.2" before "12.150".
bool VersionLess(const std::string& a, const std::string& b) {
    // The two indexes move separately because equal numbers may be written with different lengths:
    // after "1.02" and "1.2" have matched, i is 4 and j is 3.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            // Whole runs of digits are compared at once. Without leading zeros the longer run is
            // the larger number, and runs of equal length compare as text, so no conversion is
            // needed and a number of any length cannot overflow. For "9.2" and "12.150" the runs
            // "9" and "12" decide by length.
            std::size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
            std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
            while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            // Outside a pair of numbers the characters decide, including a digit against a letter
            // or a dot.
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one text is used up here, so this is true only if a ended and b goes on: "1.2"
    // comes before "1.2.1". Texts that differ only in leading zeros count as equal both ways, as a
    // sort comparison requires.
    return a.size() - i < b.size() - j;
}

// Put into the page verbatim ahead of OutcomeStyles. The class names are shared with the markup in
// the Append functions: "n" for numbers, "z" for zero counts, "m" for missing results, "f" for a
// failed row, "e" for the error column. A rename has to be made in both places.
constexpr std::string_view kStyle = R"(
body{font:14px/1.4 sans-serif;margin:16px 24px;color:#222;background:#fff}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:24px 0 6px}
p.note,figcaption{color:#555;font-size:13px;margin:4px 0}
table{border-collapse:collapse}
th,td{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}
th{background:#eee}td.n,th.n{text-align:right}td.z{color:#bbb}
.box{overflow:auto;max-height:75vh;border:1px solid #ccc;max-width:100%}
svg text{font:12px sans-serif;fill:#222}
svg .grid{stroke:#e2e2e2}svg .band{fill:#f3f3f3}svg .axis{fill:#555}
rect{stroke:#fff;stroke-width:.6}rect.failed{stroke:#000;stroke-width:.8}
i.s{display:inline-block;width:10px;height:10px;margin-right:4px;border:1px solid #0006}
table.d{font-size:13px}table.d th{position:sticky;top:0}
table.d tr:nth-child(even) td{background:#f7f7f7}
table.d tr.f td{background:#fde9e2}
table.d td.e{max-width:48em;word-break:break-word}
p.warn{background:#fdf0d5;border:1px solid #E69F00;padding:4px 8px;margin:8px 0}
td.m{background:#fdf0d5;font-weight:bold}
code{font-size:12px}
)";

// Writes two rules per outcome, one filling the SVG bars and one colouring the swatches, so a bar
// and its legend entry take their colour from the same table row.
std::string OutcomeStyles() {
    std::string css;
    const auto add = [&](std::string_view name, std::string_view colour) {
        css += "rect." + std::string(name) + "{fill:" + std::string(colour) + "}i." +
               std::string(name) + "{background:" + std::string(colour) + "}\n";
    };
    for (const OutcomeColour& known : kOutcomeColours) add(known.outcome, known.colour);
    add("other", kOtherColour);
    return css;
}

std::string Swatch(std::string_view outcome) {
    return "<i class=\"s " + OutcomeClass(outcome) + "\"></i>";
}

// The outcomes present, in the summary's order, with their counts.
std::vector<std::pair<std::string, int>> OutcomeCounts(const std::vector<ReportDevice>& devices) {
    // The key is the rank together with the outcome text. Outcomes that share a rank therefore
    // stay separate entries, sorted by name, and the map's own order is the order of the result.
    std::map<std::pair<int, std::string>, int> counts;
    for (const ReportDevice& device : devices) {
        ++counts[{OutcomeOrder(device.outcome), device.outcome}];
    }
    std::vector<std::pair<std::string, int>> ordered;
    for (const auto& [key, count] : counts) ordered.emplace_back(key.second, count);
    return ordered;
}

// The relays in the order the report shows them: a merged run's list first, then the rest as the
// devices name them. One empty name stands for the devices without a relay.
std::vector<std::string> RelayOrder(const ReportInput& input) {
    // The set only filters repeats, while the vector keeps the order of first appearance. Each
    // device's relay ends up in the list, and AppendTimeline depends on that: bars of a relay not
    // listed would not be drawn.
    std::vector<std::string> order;
    std::set<std::string> seen;
    for (const ReportRelay& relay : input.relays) {
        if (seen.insert(relay.name).second) order.push_back(relay.name);
    }
    for (const ReportDevice& device : input.devices) {
        if (seen.insert(device.relay).second) order.push_back(device.relay);
    }
    return order;
}

std::string RelayTitle(const std::string& relay) {
    return relay.empty() ? std::string("без узла") : HtmlEscaped(relay);
}

void AppendSummary(std::string& html, const ReportInput& input) {
    const auto counts = OutcomeCounts(input.devices);
    const double total = static_cast<double>(input.devices.size());
    html += "<h2>Итог (" + std::to_string(input.devices.size()) + " УСПД)</h2>\n";
    if (!input.devices.empty()) {
        // One stacked bar of the shares.
        html +=
            "<svg width=\"600\" height=\"18\" role=\"img\" aria-label=\"Доли исходов\">"
            "<title>Доли исходов</title>";
        // The sum is kept unrounded and only the printed values are rounded, so errors do not pile
        // up along the bar. With 3 of 8 devices a part is 600 * 3 / 8 = 225 px wide.
        double x = 0;
        for (const auto& [outcome, count] : counts) {
            const double width = 600.0 * count / total;
            html += "<rect class=\"" + OutcomeClass(outcome) + "\" x=\"" + Px(x) +
                    "\" y=\"1\" width=\"" + Px(width) + "\" height=\"16\"><title>" +
                    HtmlEscaped(OutcomeText(outcome)) + ": " + std::to_string(count) +
                    "</title></rect>";
            x += width;
        }
        html += "</svg>\n";
    }
    html +=
        "<table><tr><th>Исход</th><th>Код</th><th class=\"n\">УСПД</th>"
        "<th class=\"n\">Доля</th></tr>\n";
    // With no devices counts is empty, so neither this loop nor its division by a zero total runs,
    // and the table has just its heading.
    for (const auto& [outcome, count] : counts) {
        html += "<tr><td>" + Swatch(outcome) + HtmlEscaped(OutcomeText(outcome)) +
                "</td><td><code>" + HtmlEscaped(outcome) + "</code></td><td class=\"n\">" +
                std::to_string(count) + "</td><td class=\"n\">" + Decimal(100.0 * count / total) +
                " %</td></tr>\n";
    }
    html += "</table>\n";
}

void AppendRelays(std::string& html, const ReportInput& input,
                  const std::vector<std::string>& relays) {
    const auto outcomes = OutcomeCounts(input.devices);
    // Counted once over the devices and then looked up by relay and outcome. The lookups with []
    // create zeros for pairs that did not occur, so a relay listed without devices gets a row of
    // zeros.
    std::map<std::string, std::map<std::string, int>> counts;
    std::map<std::string, int> totals;
    for (const ReportDevice& device : input.devices) {
        ++counts[device.relay][device.outcome];
        ++totals[device.relay];
    }
    // Holds pointers into input.relays, which stays unchanged while the page is built. Of two
    // entries with one name the first is kept.
    std::map<std::string, const ReportRelay*> known;
    for (const ReportRelay& relay : input.relays) known.emplace(relay.name, &relay);

    html += "<h2>По узлам</h2>\n<table><tr><th>Узел</th><th class=\"n\">Всего</th>";
    for (const auto& [outcome, count] : outcomes) {
        html += "<th class=\"n\">" + Swatch(outcome) + HtmlEscaped(OutcomeText(outcome)) + "</th>";
    }
    // The last two columns appear only if the input lists relays itself. Heading and rows test the
    // same condition, which keeps the number of cells equal.
    if (!input.relays.empty()) html += "<th>Прогон</th><th>Папка результатов</th>";
    html += "</tr>\n";
    for (const std::string& relay : relays) {
        html += "<tr><td>" + RelayTitle(relay) + "</td><td class=\"n\">" +
                std::to_string(totals[relay]) + "</td>";
        for (const auto& [outcome, count] : outcomes) {
            const int n = counts[relay][outcome];
            html += n == 0 ? std::string("<td class=\"n z\">0</td>")
                           : "<td class=\"n\">" + std::to_string(n) + "</td>";
        }
        if (!input.relays.empty()) {
            const auto found = known.find(relay);
            // A relay that only the devices name has no record of its own, so its two cells are
            // left blank and nothing is claimed about how its run ended.
            if (found == known.end()) {
                html += "<td></td><td></td>";
            } else if (found->second->missing) {
                html += "<td class=\"m\">нет результатов</td><td></td>";
            } else {
                html += "<td>" +
                        (found->second->stopped.empty() ? std::string("без остановки")
                                                        : StoppedText(found->second->stopped)) +
                        "</td><td>" + HtmlEscaped(found->second->source) + "</td>";
            }
        }
        html += "</tr>\n";
    }
    html += "</table>\n";
}

// The text in what is inserted as it stands and must already be fit for HTML; the names are
// escaped. The number in brackets is the full count even when the list is cut: 250 names show 200
// and then "ещё 50".
void AppendNames(std::string& html, const std::vector<std::string>& names, const char* what) {
    if (names.empty()) return;
    constexpr std::size_t kShown = 200;
    html += "<p class=\"note\">" + std::string(what) + " (" + std::to_string(names.size()) + "): ";
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
        if (i > 0) html += ", ";
        html += HtmlEscaped(names[i]);
    }
    if (names.size() > kShown) html += " … и ещё " + std::to_string(names.size() - kShown);
    html += "</p>\n";
}

// A tick step of the time axis, in milliseconds, and whether its labels need seconds.
struct TickStep {
    std::int64_t ms;
    bool seconds;
};

TickStep ChooseStep(std::int64_t span, double width) {
    constexpr std::int64_t s = 1000, m = 60 * s, h = 60 * m;
    constexpr std::int64_t kSteps[] = {1 * s, 2 * s, 5 * s, 10 * s, 15 * s, 30 * s,
                                       1 * m, 2 * m, 5 * m, 10 * m, 15 * m, 30 * m,
                                       1 * h, 2 * h, 3 * h, 6 * h,  12 * h, 24 * h};
    // A label is about 60 px wide: at least 90 px between ticks.
    const auto most = std::max<std::int64_t>(1, static_cast<std::int64_t>(width / 90));
    for (const std::int64_t step : kSteps) {
        if (span / step <= most) return {step, step < m};
    }
    // Longer spans double the step from two days on: 50 days needs 25 steps of two days, then 12
    // of four, and stops there.
    std::int64_t days = 2 * 24 * h;
    while (span / days > most) days *= 2;
    return {days, false};
}

void AppendTimeline(std::string& html, const ReportInput& input,
                    const std::vector<std::string>& relays, bool withRelay) {
    struct Bar {
        const ReportDevice* device;
        std::int64_t start, end;
        int lane = 0;
    };
    std::map<std::string, std::vector<Bar>> bars;
    std::size_t withoutTimes = 0;
    std::int64_t first = 0, last = 0;
    bool any = false;
    for (const ReportDevice& device : input.devices) {
        // A bar needs both ends. Devices lacking either are only counted, and the caption states
        // their number so that the chart does not seem complete.
        if (!device.startedMs || !device.endedMs) {
            ++withoutTimes;
            continue;
        }
        const std::int64_t start = *device.startedMs;
        // An end before its start becomes an empty bar at the start. PackLanes and the width
        // calculation below can then rely on start <= end.
        const std::int64_t end = std::max(start, *device.endedMs);
        bars[device.relay].push_back({&device, start, end});
        // The first bar sets both limits outright. Starting from the initial zeros would stretch
        // the axis back to 1970.
        first = any ? std::min(first, start) : start;
        last = any ? std::max(last, end) : end;
        any = true;
    }
    html += "<h2>Ход прогона</h2>\n<figure style=\"margin:0\">\n";
    std::string caption =
        "Полоса — запуск одного УСПД от начала до конца, цвет — исход; на одной дорожке "
        "запуски одного узла, шедшие друг за другом. Время UTC.";
    if (any) {
        caption += " С " + DateClockText(first) + " по " + DateClockText(last) + ".";
    }
    if (withoutTimes > 0) {
        caption += " Без времени начала и конца (не запускались или время не записано): " +
                   std::to_string(withoutTimes) + " УСПД, их полос нет.";
    }
    // The legend: the outcomes present.
    std::string legend;
    for (const auto& [outcome, count] : OutcomeCounts(input.devices)) {
        legend += "<span style=\"margin-right:12px\">" + Swatch(outcome) +
                  HtmlEscaped(OutcomeText(outcome)) + "</span>";
    }
    html += "<p class=\"note\">" + legend + "</p>\n";
    // Without bars there is no time range to scale by, so the figure is closed here with its
    // legend and caption only.
    if (!any) {
        html += "<figcaption>" + caption + "</figcaption></figure>\n";
        return;
    }

    constexpr double kLeft = 32, kWidth = 1100, kAxis = 26, kHeading = 20, kLane = 12, kBar = 10,
                     kGap = 8;
    // A single moment would make the span zero and x would divide by it, so the axis is widened to
    // one second. The caption is already built and still shows the true times.
    if (last == first) last = first + 1000;
    const double span = static_cast<double>(last - first);
    const auto x = [&](std::int64_t t) {
        return kLeft + static_cast<double>(t - first) * kWidth / span;
    };

    // The bars are laid out first because the chart's height, which the axis needs for its lines
    // and lower labels, is known only once each relay has its lanes.
    std::string body;
    double y = kAxis;
    for (const std::string& relay : relays) {
        auto found = bars.find(relay);
        if (found == bars.end()) continue;
        std::vector<Bar>& group = found->second;
        // PackLanes answers by position, so spans must keep the order of group for lanes[i] to
        // belong to group[i].
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        spans.reserve(group.size());
        for (const Bar& bar : group) spans.emplace_back(bar.start, bar.end);
        const std::vector<int> lanes = PackLanes(spans);
        int laneCount = 0;
        for (std::size_t i = 0; i < group.size(); ++i) {
            group[i].lane = lanes[i];
            laneCount = std::max(laneCount, lanes[i] + 1);
        }
        body += "<rect class=\"band\" x=\"0\" y=\"" + Px(y) + "\" width=\"" +
                Px(kLeft * 2 + kWidth) + "\" height=\"" + Px(kHeading - 2) + "\"/><text x=\"" +
                Px(kLeft) + "\" y=\"" + Px(y + 14) + "\">" +
                (!withRelay      ? std::string("Все УСПД")
                 : relay.empty() ? std::string("Без узла")
                                 : "Узел " + HtmlEscaped(relay)) +
                " — " + std::to_string(group.size()) +
                " УСПД, дорожек: " + std::to_string(laneCount) + "</text>\n";
        y += kHeading;
        for (const Bar& bar : group) {
            const ReportDevice& device = *bar.device;
            const double left = x(bar.start);
            // Short runs get at least 1.5 px so that they stay visible. The tooltip still gives
            // the true duration.
            const double width = std::max(1.5, x(bar.end) - left);
            body += "<rect class=\"" + OutcomeClass(device.outcome) + "\" x=\"" + Px(left) +
                    "\" y=\"" + Px(y + bar.lane * kLane) + "\" width=\"" + Px(width) +
                    "\" height=\"" + Px(kBar) + "\"><title>" + HtmlEscaped(device.name) + ": " +
                    HtmlEscaped(OutcomeText(device.outcome)) + ", " + ClockText(bar.start) + "–" +
                    ClockText(bar.end) + " UTC (" +
                    Decimal(static_cast<double>(bar.end - bar.start) / 1000) +
                    " с)</title></rect>\n";
        }
        // Moves past the lanes of this relay: three lanes take 3 * 12 + 8 = 44 px, in addition to
        // the 20 px of the heading added earlier.
        y += laneCount * kLane + kGap;
    }
    const double height = y + kAxis;

    // The time axis above and below, its grid across.
    const TickStep step = ChooseStep(last - first, kWidth);
    std::string axis;
    // The first multiple of the step that is not before first, so ticks fall on round UTC times: a
    // run from 05:01:02 with a step of 5 minutes starts at 05:05. For a negative time the division
    // already rounds up and the remainder is not positive, so nothing is added.
    const std::int64_t firstTick = (first / step.ms + (first % step.ms > 0 ? 1 : 0)) * step.ms;
    // The day numbers alone could match a month apart, as on 5 January and 5 February, so a span
    // of 24 hours or more also counts as several days.
    const bool days = CivilOf(first).day != CivilOf(last).day || last - first >= 86400000;
    // No day has the number 0, so on a chart of several days the first tick carries the date;
    // later ticks repeat it only when the day changes.
    unsigned shownDay = 0;
    for (std::int64_t tick = firstTick; tick <= last; tick += step.ms) {
        const Civil c = CivilOf(tick);
        std::string label = step.seconds ? Format("%02u:%02u:%02u", c.hour, c.minute, c.second)
                                         : Format("%02u:%02u", c.hour, c.minute);
        if (days && c.day != shownDay) {
            label = Format("%02u.%02u ", c.day, c.month) + label;
            shownDay = c.day;
        }
        const std::string at = Px(x(tick));
        axis += "<line class=\"grid\" x1=\"" + at + "\" x2=\"" + at + "\" y1=\"" + Px(kAxis - 4) +
                "\" y2=\"" + Px(height - kAxis + 4) + "\"/><text class=\"axis\" x=\"" + at +
                "\" y=\"" + Px(kAxis - 8) + "\" text-anchor=\"middle\">" + label +
                "</text><text class=\"axis\" x=\"" + at + "\" y=\"" + Px(height - 6) +
                "\" text-anchor=\"middle\">" + label + "</text>\n";
    }
    // SVG paints in document order: the axis goes in before the body so that grid lines lie behind
    // the bars and do not cross them.
    html += "<div class=\"box\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
            Px(kLeft * 2 + kWidth) + "\" height=\"" + Px(height) +
            "\" role=\"img\" aria-label=\"Ход прогона\">\n" + axis + body + "</svg></div>\n";
    html += "<figcaption>" + caption + "</figcaption></figure>\n";
}

// Each device adds one to a "before" count or to noBefore, and one to an "after" count or to
// noAfter. Both sides therefore add up to the number of devices.
void AppendVersions(std::string& html, const std::vector<ReportDevice>& devices) {
    std::map<std::string, std::pair<int, int>> counts;  // version -> before, after
    int noBefore = 0, noAfter = 0;
    for (const ReportDevice& device : devices) {
        if (device.versionBefore) {
            ++counts[*device.versionBefore].first;
        } else {
            ++noBefore;
        }
        // A run that recorded no new version is taken to have left the device on its old one. Only
        // when neither version is known does the device go into noAfter.
        const std::optional<std::string>& after =
            device.versionAfter ? device.versionAfter : device.versionBefore;
        if (after) {
            ++counts[*after].second;
        } else {
            ++noAfter;
        }
    }
    html += "<h2>Версии до и после</h2>\n<figure style=\"margin:0\">\n";
    std::vector<std::pair<std::string, std::pair<int, int>>> rows(counts.begin(), counts.end());
    // At most 30 rows: the versions most devices had, the rest summed up in one.
    constexpr std::size_t kRows = 30;
    std::string rest;
    if (rows.size() > kRows) {
        // The busiest versions come first for the cut. The rows arrive from the map in text order
        // and the sort is stable, so ties at the limit are settled the same way on each run.
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
            return a.second.first + a.second.second > b.second.first + b.second.second;
        });
        std::pair<int, int> others{0, 0};
        // The rows past the limit must be added up before resize discards them. With 34 versions,
        // 30 remain and the last row reads "прочие (4)".
        for (std::size_t i = kRows; i < rows.size(); ++i) {
            others.first += rows[i].second.first;
            others.second += rows[i].second.second;
        }
        rest = "прочие (" + std::to_string(rows.size() - kRows) + ")";
        rows.resize(kRows);
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return VersionLess(a.first, b.first); });
        // Added after sorting, so the summed row stays at the bottom. Its name is empty, and rest
        // supplies its label when the rows are drawn.
        rows.emplace_back(std::string(), others);
    } else {
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return VersionLess(a.first, b.first); });
    }
    if (!rows.empty()) {
        // The largest single count sets one scale for both colours and all rows, so bar lengths
        // can be compared across the chart. Starting at 1 rules out a zero divisor. If the largest
        // is 40, a count of 10 is drawn 420 * 10 / 40 = 105 px long.
        int most = 1;
        for (const auto& [version, count] : rows) {
            most = std::max({most, count.first, count.second});
        }
        constexpr double kLabel = 150, kScale = 420, kRow = 30;
        // 22 px for the legend line and 30 for each row, the same numbers by which y starts and
        // advances below.
        const double height = 22 + kRow * static_cast<double>(rows.size());
        html += "<svg width=\"" + Px(kLabel + kScale + 60) + "\" height=\"" + Px(height) +
                "\" role=\"img\" aria-label=\"Версии до и после\">"
                "<rect x=\"" +
                Px(kLabel) + "\" y=\"4\" width=\"10\" height=\"10\" fill=\"#A0A0A0\"/><text x=\"" +
                Px(kLabel + 14) + "\" y=\"13\">до</text><rect x=\"" + Px(kLabel + 50) +
                "\" y=\"4\" width=\"10\" height=\"10\" fill=\"#0072B2\"/><text x=\"" +
                Px(kLabel + 64) + "\" y=\"13\">после</text>\n";
        double y = 22;
        for (const auto& [version, count] : rows) {
            const std::string label =
                version.empty() && !rest.empty() ? rest : HtmlEscaped(version);
            const double before = kScale * count.first / most, after = kScale * count.second / most;
            html += "<text x=\"" + Px(kLabel - 6) + "\" y=\"" + Px(y + 16) +
                    "\" text-anchor=\"end\">" + label + "</text><rect x=\"" + Px(kLabel) +
                    "\" y=\"" + Px(y + 2) + "\" width=\"" + Px(before) +
                    "\" height=\"11\" fill=\"#A0A0A0\"/><text x=\"" + Px(kLabel + before + 4) +
                    "\" y=\"" + Px(y + 11) + "\">" + std::to_string(count.first) +
                    "</text><rect x=\"" + Px(kLabel) + "\" y=\"" + Px(y + 14) + "\" width=\"" +
                    Px(after) + "\" height=\"11\" fill=\"#0072B2\"/><text x=\"" +
                    Px(kLabel + after + 4) + "\" y=\"" + Px(y + 24) + "\">" +
                    std::to_string(count.second) + "</text>\n";
            y += kRow;
        }
        html += "</svg>\n";
    }
    html +=
        "<figcaption>До — версия, прочитанная перед обновлением; после — записанная "
        "обновлением, а где запуск её не записал — та же, что до. Версия не известна: до — " +
        std::to_string(noBefore) + " УСПД, после — " + std::to_string(noAfter) +
        " УСПД.</figcaption></figure>\n";
}

void AppendTable(std::string& html, const ReportInput& input, bool withRelay) {
    // Sorts pointers, leaving the input's own order alone for the other sections. They point into
    // input.devices, which must not change meanwhile. The stable sort keeps devices of equal rank
    // in file order.
    std::vector<const ReportDevice*> order;
    order.reserve(input.devices.size());
    for (const ReportDevice& device : input.devices) order.push_back(&device);
    std::stable_sort(order.begin(), order.end(), [](const ReportDevice* a, const ReportDevice* b) {
        return TableRank(a->outcome) < TableRank(b->outcome);
    });
    html += "<h2>УСПД (" + std::to_string(order.size()) +
            "): сначала неудачные</h2>\n<table class=\"d\"><thead><tr>";
    // The heading and each row test withRelay separately; the two must agree or the columns shift.
    if (withRelay) html += "<th>Узел</th>";
    html +=
        "<th>УСПД</th><th>Канал</th><th>Адрес</th><th>Исход</th><th>Версия до</th>"
        "<th>Версия после</th><th>Начало, UTC</th><th class=\"n\">Секунд</th>"
        "<th>Последняя ошибка</th></tr></thead>\n<tbody>\n";
    for (const ReportDevice* device : order) {
        html += IsFailure(device->outcome) ? "<tr class=\"f\">" : "<tr>";
        if (withRelay) html += "<td>" + HtmlEscaped(device->relay) + "</td>";
        // Unknown values become empty cells. The version after is shown only as recorded, without
        // the fallback to the earlier version that AppendVersions uses. A duration is left out for
        // "not_started", even if the file gives one.
        html +=
            "<td>" + HtmlEscaped(device->name) + "</td><td>" + HtmlEscaped(device->channel) +
            "</td><td>" + HtmlEscaped(device->address) + "</td><td>" + Swatch(device->outcome) +
            HtmlEscaped(OutcomeText(device->outcome)) + "</td><td>" +
            HtmlEscaped(device->versionBefore.value_or("")) + "</td><td>" +
            HtmlEscaped(device->versionAfter.value_or("")) + "</td><td>" +
            (device->startedMs ? ClockText(*device->startedMs) : std::string()) +
            "</td><td class=\"n\">" +
            (device->seconds && device->outcome != "not_started" ? Decimal(*device->seconds) : "") +
            "</td><td class=\"e\">" + HtmlEscaped(device->lastError.value_or("")) + "</td></tr>\n";
    }
    html += "</tbody></table>\n";
}

}  // namespace

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z
    const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<unsigned> {
        // The bounds are checked before any character is read. No call here asks for more than 9
        // digits, and 999999999 fits into an unsigned, so value cannot overflow.
        if (at + count > text.size()) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return value;
    };
    // The length comes first because the tests after it index fixed positions. The shortest form
    // has 20 characters, with the Z at index 19.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text.back() != 'Z') {
        return std::nullopt;
    }
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
               minute = digits(14, 2), second = digits(17, 2);
    // Second 60 is let through for leap seconds and simply carries over: 23:59:60 becomes 00:00:00
    // of the next day. Whether the day exists in its month is settled further down.
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    unsigned ms = 0;
    if (text.size() > 20) {
        // What is left after the 19 characters of date and time, the dot and the Z. A bare dot
        // gives 21 characters and a fraction of 0, which is refused. The limit of 9 is tested
        // before digits is called.
        const std::size_t fraction = text.size() - 21;
        if (text[19] != '.' || fraction < 1 || fraction > 9 || !digits(20, fraction)) {
            return std::nullopt;
        }
        // Only the first three digits count and later ones are cut, not rounded: ".1234567" gives
        // 123. Shorter fractions are padded by the loop, so ".5" becomes 5, then 50, then 500.
        ms = *digits(20, std::min<std::size_t>(fraction, 3));
        for (std::size_t i = fraction; i < 3; ++i) ms *= 10;
    }
    const std::int64_t days = DaysFromCivil(*year, *month, *day);
    // A day too large for its month runs on into the next one, so converting back gives another
    // day number: 31 April returns as 1 May, and 1 is not 31. The same test handles 29 February
    // outside leap years.
    if (CivilOf(days * 86400000).day != *day) return std::nullopt;  // 31 April and the like
    return ((days * 24 + *hour) * 60 + *minute) * 60000 + std::int64_t{*second} * 1000 + ms;
}

ReportInput ParseResults(std::string_view text, std::string_view fileName) {
    nlohmann::ordered_json json;
    try {
        json = nlohmann::ordered_json::parse(
            text.begin(), text.end(),
            [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
                // Checked while parsing, so the nesting is refused before the deeper values are
                // built. Returning true keeps every value that is read.
                if (depth > kMaxDepth) throw TooDeep{};
                return true;
            });
    } catch (const nlohmann::ordered_json::parse_error& error) {
        Damaged(fileName, "это не JSON (ошибка у байта " + std::to_string(error.byte) + ")");
    } catch (const TooDeep&) {
        Damaged(fileName, "вложенность глубже " + std::to_string(kMaxDepth) + " уровней");
    }
    if (!json.is_object()) Damaged(fileName, "это не объект JSON");
    const Fields top(json, fileName, "верхний уровень");
    ReportInput input;
    // The top-level fields here are optional and fall back to plain defaults, so a file from a
    // single run without any merge data is accepted too.
    input.check = top.Flag("check").value_or(false);
    input.stopped = top.Text("stopped").value_or("");

    if (const nlohmann::ordered_json* release = top.Find("release")) {
        input.release = ParseRelease(*release, fileName, "поле \"release\"");
    }
    if (const nlohmann::ordered_json* missing = top.Find("missing")) {
        if (!missing->is_array()) Damaged(fileName, "поле \"missing\" не список");
        for (const nlohmann::ordered_json& name : *missing) {
            // Stricter than NamesOf: an entry that is no string ends the parse, because skipping
            // it would hide a relay whose results are absent.
            if (!name.is_string()) Damaged(fileName, "в списке \"missing\" не строка");
            input.missing.push_back(name.get<std::string>());
        }
    }
    if (const nlohmann::ordered_json* relays = top.Find("relays")) {
        if (!relays->is_object()) Damaged(fileName, "поле \"relays\" не объект");
        for (const auto& [name, relay] : relays->items()) {
            if (!relay.is_object())
                Damaged(fileName, "узел \"" + name + "\" в \"relays\" не объект");
            const std::string where = "узел \"" + name + "\" в \"relays\"";
            const Fields fields(relay, fileName, where);
            const bool missing = fields.Flag("missing").value_or(false);
            if (const nlohmann::ordered_json* release = fields.Find("release")) {
                // Called only for its checks; the result is dropped. A damaged release in any
                // relay thus stops the parse, while the page shows only the release of the top
                // level.
                ParseRelease(*release, fileName, where + ": поле \"release\"");
            }
            input.relays.push_back({name, fields.Text("source").value_or(""),
                                    fields.Text("stopped").value_or(""), missing});
            // A relay can be marked missing by its own flag or by the top-level list. This step
            // brings the flags into the list; the two loops below go the other way, adding records
            // for names only listed and then setting the flags. After that both agree, so the
            // warning and the relay table name the same relays.
            if (missing && std::find(input.missing.begin(), input.missing.end(), name) ==
                               input.missing.end()) {
                input.missing.push_back(name);
            }
        }
    }
    for (const std::string& name : input.missing) {
        const bool listed =
            std::any_of(input.relays.begin(), input.relays.end(),
                        [&](const ReportRelay& relay) { return relay.name == name; });
        if (!listed) input.relays.push_back({name, "", "", true});
    }
    for (ReportRelay& relay : input.relays) {
        relay.missing = relay.missing || std::find(input.missing.begin(), input.missing.end(),
                                                   relay.name) != input.missing.end();
    }
    for (const auto& [key, names] :
         {std::pair{"duplicates", &input.duplicates}, std::pair{"conflicts", &input.conflicts}}) {
        // Both lists are optional and share the same handling. A missing one leaves the vector
        // empty, and one of another type is an error.
        if (const nlohmann::ordered_json* list = top.Find(key)) {
            if (!list->is_array()) Damaged(fileName, std::string("поле \"") + key + "\" не список");
            *names = NamesOf(*list);
        }
    }

    const nlohmann::ordered_json* devices = top.Find("devices");
    // Unlike the other lists this one is required, as no report can be made without it. An empty
    // array is accepted and gives a page with zero devices.
    if (devices == nullptr || !devices->is_array()) {
        Damaged(fileName, "нет списка \"devices\"");
    }
    input.devices.reserve(devices->size());
    std::size_t number = 0;
    for (const nlohmann::ordered_json& entry : *devices) {
        // Counted from 1, so that a message points to the entry as a person would count it in the
        // file.
        ++number;
        const std::string where = "УСПД № " + std::to_string(number) + " в \"devices\"";
        if (!entry.is_object()) Damaged(fileName, where + " не объект");
        const Fields fields(entry, fileName, where);
        ReportDevice device;
        device.name = fields.RequiredText("name");
        device.outcome = fields.RequiredText("outcome");
        device.relay = fields.Text("relay").value_or("");
        device.channel = fields.Text("channel").value_or("");
        device.address = fields.Text("address").value_or("");
        device.versionBefore = fields.Text("version_before");
        device.versionAfter = fields.Text("version_after");
        device.lastError = fields.Text("last_error");
        device.seconds = fields.Number("seconds");
        device.startedMs = fields.Time("started");
        device.endedMs = fields.Time("ended");
        input.devices.push_back(std::move(device));
    }
    return input;
}

ReportInput LoadResults(const std::filesystem::path& file) {
    // A pipe or device there would be read without end.
    std::error_code error;
    // The overloads with an error code do not throw. A path that does not exist passes this test
    // and fails at the opening below, where the system's reason goes into the message.
    if (std::filesystem::exists(file, error) && !std::filesystem::is_regular_file(file, error)) {
        throw Error(ErrorKind::Io, "Файл " + file.string() + " не обычный файл");
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw Error(ErrorKind::Io, "Файл " + file.string() + " не открыт: " + std::strerror(errno));
    }
    std::string text;
    std::array<char, 1 << 16> chunk{};
    // The last read usually comes up short and sets the fail state, yet its bytes still count,
    // hence the gcount test. A file of 100000 bytes gives 65536, then 34464, then 0, which ends
    // the loop.
    while (stream.read(chunk.data(), chunk.size()) || stream.gcount() > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(stream.gcount()));
        // Checked after each chunk, so a file that is far too large, or still growing, is dropped
        // at most one chunk of 64 KiB past the cap.
        if (text.size() > kReportInputCap) {
            throw Error(ErrorKind::Io, "Файл " + file.string() + " больше " +
                                           std::to_string(kReportInputCap >> 20) +
                                           " МиБ: это не файл результатов");
        }
    }
    // The loop ends alike at the end of the file and on a read error. Only bad tells them apart,
    // and without it half a file would go to the parser.
    if (stream.bad()) throw Error(ErrorKind::Io, "Файл " + file.string() + " не прочитан");
    return ParseResults(text, file.string());
}

// Both kinds of quote are replaced, so the result fits attribute values as well as text. Each byte
// is looked at once, but a second call on the result would escape the ampersands again; apply it
// once, where the text enters the page.
std::string HtmlEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                // Control characters other than tab and newline become U+FFFD, written as its
                // three UTF-8 bytes. The cast matters where char is signed: bytes of multi-byte
                // characters would be negative, fall below 0x20 and be replaced too.
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
                    escaped += "\xEF\xBF\xBD";
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

// Gives each span the first lane that is free at its start, going through the spans by start and
// then by end. Starts must not lie after their ends. The spans (0,10), (5,8), (9,12) and (10,20)
// get lanes 0, 1, 1 and 0.
std::vector<int> PackLanes(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans) {
    std::vector<std::size_t> order(spans.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return spans[a] < spans[b]; });
    // When the latest span in each lane ends. Spans are taken by rising start, so this one number
    // is enough to tell whether a lane is free. An end equal to the next start counts as free, and
    // touching spans share a lane.
    std::vector<std::int64_t> laneEnds;
    std::vector<int> lanes(spans.size(), 0);
    for (const std::size_t i : order) {
        std::size_t lane = 0;
        while (lane < laneEnds.size() && laneEnds[lane] > spans[i].first) ++lane;
        // Reached only when every open lane is still busy at this start. The 0 is a placeholder
        // that the next line overwrites.
        if (lane == laneEnds.size()) laneEnds.push_back(0);
        laneEnds[lane] = spans[i].second;
        // Stored under the span's original index, so the caller can match lanes to its own list
        // despite the sorting.
        lanes[i] = static_cast<int>(lane);
    }
    return lanes;
}

std::string ReportHtml(const ReportInput& input, std::string_view title) {
    const std::vector<std::string> relays = RelayOrder(input);
    // A run where no device names a relay gives one empty name, or none without devices. Relay
    // columns and headings would say nothing then and are left out.
    const bool withRelay = relays.size() > 1 || (relays.size() == 1 && !relays.front().empty());
    std::string html;
    // A rough guess at the final size to spare repeated copying as the string grows. A wrong guess
    // costs only time or memory.
    html.reserve(4096 + input.devices.size() * 700);
    // The policy forbids scripts and outside resources and allows inline styles, which the page
    // needs for its style block and style attributes. Anything added later that loads a file or
    // runs a script would be blocked by the browser.
    html +=
        "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'; img-src data:\">\n"
        "<meta name=\"viewport\" content=\"width=device-width\">\n<title>Отчёт о прогоне " +
        HtmlEscaped(title) + "</title>\n<style>" + std::string(kStyle) + OutcomeStyles() +
        "</style></head><body>\n<h1>Отчёт о прогоне " + HtmlEscaped(title) + "</h1>\n";
    // Stands before the totals, since those cover only the devices whose results arrived.
    if (!input.missing.empty()) {
        html += "<p class=\"warn\">Внимание: нет результатов узлов (" +
                std::to_string(input.missing.size()) + "): ";
        for (std::size_t i = 0; i < input.missing.size(); ++i) {
            html += (i > 0 ? ", " : "") + HtmlEscaped(input.missing[i]);
        }
        html +=
            ". Узел не ответил или его прогон не завершён: его УСПД в отчёте нет, итог "
            "неполон.</p>\n";
    }
    html += "<p class=\"note\">" +
            std::string(input.check ? "Проверка без записи (--check)" : "Обновление") +
            "; УСПД: " + std::to_string(input.devices.size());
    if (withRelay) html += "; узлов: " + std::to_string(relays.size());
    html += "; " +
            (input.stopped.empty() ? std::string("прогон не останавливался")
                                   : StoppedText(input.stopped)) +
            ".</p>\n";
    if (input.release) {
        // Twelve digits are enough to recognise a release by eye; the full digest is not printed.
        html += "<p class=\"note\">Выпуск " + HtmlEscaped(input.release->version) + " (" +
                HtmlEscaped(input.release->kind) + ", sha256 <code>" +
                HtmlEscaped(input.release->sha256.substr(0, 12)) + "</code>)</p>\n";
    }
    AppendNames(html, input.conflicts,
                "Расхождения: разные записи одного УСПД с разных узлов, в таблице обе");
    AppendNames(html, input.duplicates,
                "Повторы: одинаковые записи с разных узлов, взяты один раз");
    AppendSummary(html, input);
    if (withRelay) AppendRelays(html, input, relays);
    AppendTimeline(html, input, relays, withRelay);
    AppendVersions(html, input.devices);
    AppendTable(html, input, withRelay);
    html += "</body></html>\n";
    return html;
}

}  // namespace kviron::fleet
