// The rollout report: one self-contained HTML page made from a fleet run's results.json (one
// relay's run or a merged one of several relays). The page holds no script and fetches nothing (a
// Content-Security-Policy forbids it): all styles are inline, the charts are inline SVG. It shows
// the summary by outcome and by relay, a timeline (one bar per device from its start to its end,
// coloured by outcome, packed into lanes per relay), the versions before and after, and the
// device table with the failed devices first. Every text from the file is HTML-escaped. The
// heading names the release when the results do; relays a merge had no results of are a warning
// at the top and a row "нет результатов" in the relay table.
//
// ParseResults checks the file's shape and gives a ReportInput or throws Error(Format) with the
// operator's text; ReportHtml is pure and deterministic. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kviron::fleet {

// The largest results.json the report reads.
inline constexpr std::size_t kReportInputCap = 64u << 20;

struct ReportDevice {
    std::string relay;  // empty when the results carry no relay
    std::string name;
    std::string channel;
    std::string address;
    std::string outcome;
    std::optional<std::string> versionBefore;
    std::optional<std::string> versionAfter;
    std::optional<double> seconds;
    std::optional<std::string> lastError;
    std::optional<std::int64_t> startedMs;  // milliseconds since 1970-01-01 UTC
    std::optional<std::int64_t> endedMs;
};

// The release a run rolled out, as results.json names it.
struct ReportRelease {
    std::string version;  // "13.997"
    std::string kind;     // "AUF"
    std::string sha256;   // 64 hex digits
};

// A relay of a merged run: where its results came from and how its run ended.
struct ReportRelay {
    std::string name;
    std::string source;
    std::string stopped;   // "" when the run was not stopped
    bool missing = false;  // its results were not there for the merge
};

struct ReportInput {
    bool check = false;
    std::string stopped;                   // "", "canary", "max_failed", "signal" (or another word)
    std::optional<ReportRelease> release;  // none in the results of older runners
    std::vector<ReportRelay> relays;       // a merged run's "relays", in the file's order
    // The relays whose results a merge did not have ("missing", and those "relays" marks so).
    std::vector<std::string> missing;
    std::vector<std::string> duplicates;  // the device names a merge reported as duplicates
    std::vector<std::string> conflicts;   // the device names a merge reported as conflicts
    std::vector<ReportDevice> devices;    // in the file's order
};

// Reads results.json `text`; `fileName` names the file in the errors. Throws Error(Format) when
// it is no JSON, nested deeper than a results file is, or of another shape (no "devices" list, a
// device without name or outcome, a field of the wrong type, a time that is no ISO 8601 UTC, a
// "release" without version, kind or a sha256 of 64 hex digits).
ReportInput ParseResults(std::string_view text, std::string_view fileName);

// Reads and parses the file, at most kReportInputCap bytes. Throws Error(Io) when it cannot be
// read or is larger, Error(Format) as ParseResults.
ReportInput LoadResults(const std::filesystem::path& file);

// "2026-12-18T05:01:02Z" or with fractions of a second ("…02.345Z"), as milliseconds since
// 1970-01-01 UTC; nothing for another text.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

// The report page. `title` names the run (e.g. the results' folder) in the page's heading.
std::string ReportHtml(const ReportInput& input, std::string_view title);

// The text with &, <, >, " and ' as HTML entities and control characters (but tab and line
// end) as U+FFFD.
std::string HtmlEscaped(std::string_view text);

// The timeline's lanes: for devices given by start and end (in one relay), the lane of each, the
// first lane free at its start, taking the devices by start time. Returns the lane per device in
// the given order.
std::vector<int> PackLanes(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans);

}  // namespace kviron::fleet
