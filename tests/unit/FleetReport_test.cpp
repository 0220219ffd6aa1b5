/*
 * Checks how the results.json of a fleet run becomes an HTML report, from single helpers up to the
 * command. Most tests build results as JSON with Device and Results, pass them through Parse to
 * get a ReportInput, and then look at its fields or at the page ReportHtml makes of it. Time
 * parsing and lane packing, on which the timeline rests, are tested on their own with tables of
 * cases. The last test works on real files in a scratch folder and judges the command by its exit
 * code and by the pages it leaves.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/Report.h"
#include "fleet/ReportCommand.h"
#include "platform/Error.h"

namespace kviron::fleet {
namespace {

nlohmann::json Device(const std::string& name, const std::string& outcome,
                      const char* started = nullptr, const char* ended = nullptr) {
    nlohmann::json device = {{"name", name},
                             {"channel", "HTTPS"},
                             {"address", "10.0.0.1"},
                             {"exit_code", 0},
                             {"outcome", outcome},
                             {"version_before", "12.150"},
                             {"version_after", nullptr},
                             {"seconds", 12.5},
                             {"last_error", nullptr}};
    // A null pointer is turned into JSON null by hand, because building a JSON string from a null
    // char pointer is undefined. Both branches are wrapped so that the conditional has one type.
    device["started"] = started ? nlohmann::json(started) : nlohmann::json(nullptr);
    device["ended"] = ended ? nlohmann::json(ended) : nlohmann::json(nullptr);
    return device;
}

// Wraps the devices in the smallest results object of a run that was not stopped; relays, release
// and the other merge fields are left to the tests.
nlohmann::json Results(const std::vector<nlohmann::json>& devices) {
    nlohmann::json results = {{"check", false}, {"stopped", nullptr}};
    results["summary"] = nlohmann::json::object();
    results["devices"] = devices;
    return results;
}

// Goes through text, not the JSON object, so the tests take the same path as a file's content.
ReportInput Parse(const nlohmann::json& json) {
    return ParseResults(json.dump(), "results.json");
}

// The part of the page between two texts.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    // The result includes `from` and leaves out `to`. Without `from` it is empty; without a later
    // `to`, the length taken from npos is cut by substr and the rest of the text comes back.
    const std::size_t begin = text.find(from);
    const std::size_t end = text.find(to, begin);
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

TEST(FleetReport, UtcTimesAsTheJournalWritesThem) {
    // A fraction is read as a decimal part and cut to milliseconds: .3 gives 300, and .345678
    // gives 345, where rounding would give 346. The date has to exist, so 29 February passes in
    // 2024 and not in 2026. Hour 24, a space for the T, a bare point, and a missing Z or an offset
    // in its place give nullopt.
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    } const cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-18T05:01:02Z", 1797570062000},
        {"2026-12-18T05:01:02.345Z", 1797570062345},
        {"2026-12-18T05:01:02.3Z", 1797570062300},
        {"2026-12-18T05:01:02.345678Z", 1797570062345},
        {"2024-02-29T23:59:59Z", 1709251199000},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-18T24:00:00Z", std::nullopt},
        {"2026-12-18T05:01:02", std::nullopt},
        {"2026-12-18 05:01:02Z", std::nullopt},
        {"2026-12-18T05:01:02.Z", std::nullopt},
        {"2026-12-18T05:01:02+03:00", std::nullopt},
        {"2026-1x-18T05:01:02Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseUtcTime(c.text), c.ms) << c.text;
}

TEST(FleetReport, DamagedResultsAreRefusedWithTheirFault) {
    nlohmann::json deep = nlohmann::json::array();
    // Each round wraps the value in one more array: 1 + 40 = 41 levels, and 42 inside the object
    // of the case below. json::array is spelled out because plain braces around a single JSON
    // value can be taken as a copy, which would add no level.
    for (int i = 0; i < 40; ++i) deep = nlohmann::json::array({deep});
    // `what` names the case in failure messages and `told` is a piece of the error text that has
    // to appear. Devices are counted from one in these texts, so a bad time in the second entry is
    // told as № 2. Where a release lacks its kind and also has a short digest, the missing kind is
    // what gets told.
    struct Case {
        const char* what;
        std::string text;
        const char* told;
    } const cases[] = {
        {"no JSON", "{\"devices\": [", "это не JSON"},
        {"empty", "", "это не JSON"},
        {"a list", "[]", "не объект"},
        {"no devices", R"({"check":false})", "нет списка \"devices\""},
        {"devices no list", R"({"devices":{}})", "нет списка \"devices\""},
        {"device no object", R"({"devices":[1]})", "УСПД № 1 в \"devices\" не объект"},
        {"no name", Results({nlohmann::json{{"outcome", "updated"}}}).dump(), "нет поля \"name\""},
        {"outcome a number", Results({nlohmann::json{{"name", "a"}, {"outcome", 0}}}).dump(),
         "поле \"outcome\" не строка"},
        {"seconds a text",
         Results({nlohmann::json{{"name", "a"}, {"outcome", "failed"}, {"seconds", "1"}}}).dump(),
         "поле \"seconds\" не число"},
        {"local time",
         Results({Device("a", "updated"), Device("b", "updated", "2026-12-18 05:00:00")}).dump(),
         "УСПД № 2 в \"devices\": поле \"started\" не время UTC"},
        {"relays no object", R"({"relays":[],"devices":[]})", "поле \"relays\" не объект"},
        {"conflicts no list", R"({"conflicts":{},"devices":[]})", "поле \"conflicts\" не список"},
        {"deep", "{\"devices\":[],\"x\":" + deep.dump() + "}", "вложенность"},
        {"release no object", R"({"release":"13.997","devices":[]})", "поле \"release\" не объект"},
        {"release without kind", R"({"release":{"version":"13.997","sha256":"00"},"devices":[]})",
         "поле \"release\": нет поля \"kind\""},
        {"sha256 no hex",
         R"({"release":{"version":"1","kind":"AUF","sha256":"<script>"},"devices":[]})",
         "поле \"sha256\" не 64 шестнадцатеричные цифры"},
        {"a relay's release damaged", R"({"relays":{"r":{"release":{}}},"devices":[]})",
         "узел \"r\" в \"relays\": поле \"release\": нет поля \"version\""},
        {"missing no list", R"({"missing":"r","devices":[]})", "поле \"missing\" не список"},
        {"missing of numbers", R"({"missing":[1],"devices":[]})", "не строка"},
    };
    for (const Case& c : cases) {
        try {
            // The name is used for the error text only; the content is passed in, so no such file
            // has to exist.
            ParseResults(c.text, "run/results.json");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& error) {
            // The error must be of the Format kind and must name the file as well as the fault.
            EXPECT_EQ(error.kind(), ErrorKind::Format) << c.what;
            EXPECT_NE(std::string(error.what()).find("Файл run/results.json повреждён"),
                      std::string::npos)
                << c.what << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.told), std::string::npos)
                << c.what << ": " << error.what();
        }
    }
}

TEST(FleetReport, ReadsOneRelaysRunAndAMergedOne) {
    // One relay's run: no relay column, no times yet (an older runner), nulls where nothing is.
    nlohmann::json plain = Results({Device("a", "updated"), Device("b", "not_started")});
    // Absent keys have to read like nulls: the device is accepted and simply has no times.
    plain["devices"][0].erase("started");
    plain["devices"][0].erase("ended");
    plain["devices"][0]["version_after"] = "13.997";
    const ReportInput one = Parse(plain);
    ASSERT_EQ(one.devices.size(), 2u);
    EXPECT_EQ(one.devices[0].relay, "");
    EXPECT_EQ(one.devices[0].versionAfter, "13.997");
    EXPECT_FALSE(one.devices[0].startedMs);
    EXPECT_TRUE(one.relays.empty());

    nlohmann::json merged =
        Results({Device("a", "updated", "2026-12-18T05:00:00.000Z", "2026-12-18T05:00:10.500Z"),
                 Device("a", "failed"), Device("c", "current")});
    merged["devices"][0]["relay"] = "r1";
    merged["devices"][1]["relay"] = "r2";
    merged["devices"][2]["relay"] = nullptr;
    merged["stopped"] = "canary";
    // nlohmann::json keeps object keys sorted, so r1 comes before r2 whatever the order written
    // here. That is why r2 is looked for at index 1 below.
    merged["relays"] = {{"r2", {{"source", "f/r2"}, {"stopped", "canary"}}},
                        {"r1", {{"source", "f/r1"}, {"stopped", nullptr}}}};
    // An entry may be a plain name or an object with a name; the number is neither and is dropped
    // without an error, which leaves c and d.
    merged["duplicates"] = {"c", {{"name", "d"}}, 5};
    merged["conflicts"] = {{{"name", "a"}, {"relays", {"r1", "r2"}}}};
    const ReportInput all = Parse(merged);
    EXPECT_EQ(all.stopped, "canary");
    ASSERT_EQ(all.relays.size(), 2u);
    EXPECT_EQ(all.relays[1].source, "f/r2");
    EXPECT_EQ(all.relays[1].stopped, "canary");
    EXPECT_EQ(all.duplicates, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(all.conflicts, (std::vector<std::string>{"a"}));
    EXPECT_EQ(all.devices[1].relay, "r2");
    // A null relay reads as the empty string, the same as a relay that is absent.
    EXPECT_EQ(all.devices[2].relay, "");
    // From 05:00:00.000 to 05:00:10.500 is 10,500 ms, so the fraction has survived the parsing.
    EXPECT_EQ(*all.devices[0].endedMs - *all.devices[0].startedMs, 10500);
}

// A merge that lacked some relays' results says so at the top and in the relay table; the
// release the run rolled out stands in the heading.
TEST(FleetReport, MissingRelaysAndTheRelease) {
    nlohmann::json merged = Results({Device("a", "updated"), Device("b", "failed")});
    merged["devices"][0]["relay"] = "r1";
    merged["devices"][1]["relay"] = "r1";
    // 12 + 52 = 64 digits. The nines start right where the page is expected to cut, so a digest
    // shown longer than 12 digits would fail the heading check.
    const std::string sha256 = "1a2b3c4d5e6f" + std::string(52, '9');
    merged["release"] = {{"version", "13.997"}, {"kind", "AUF"}, {"sha256", sha256}};
    merged["relays"] = {{"r1", {{"source", "f/r1"}, {"stopped", nullptr}, {"missing", false}}},
                        {"r2<", {{"source", nullptr}, {"stopped", nullptr}, {"missing", true}}},
                        {"r4", {{"source", nullptr}, {"stopped", nullptr}, {"missing", true}}}};
    // The two sources are joined: r2< is in this list and flagged in the relays, r3 is in the list
    // alone, r4 is flagged alone. The result names each once, and r3 gets a relay entry of its
    // own, which makes four.
    merged["missing"] = {"r2<", "r3"};
    const ReportInput input = Parse(merged);
    ASSERT_TRUE(input.release);
    EXPECT_EQ(input.release->sha256, sha256);
    EXPECT_EQ(input.missing, (std::vector<std::string>{"r2<", "r3", "r4"}));
    ASSERT_EQ(input.relays.size(), 4u);
    EXPECT_FALSE(input.relays[0].missing);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(input.relays[i].missing) << i;

    const std::string html = ReportHtml(input, "merged");
    const std::string top = Between(html, "<h1>", "<h2>");
    // The count is of relays, not of devices, and the name r2< has to come out escaped here as in
    // the table.
    EXPECT_NE(top.find("<p class=\"warn\">Внимание: нет результатов узлов (3): r2&lt;, r3, r4."),
              std::string::npos)
        << top;
    EXPECT_NE(top.find("Выпуск 13.997 (AUF, sha256 <code>1a2b3c4d5e6f</code>)"), std::string::npos)
        << top;
    const std::string relays = Between(html, "<h2>По узлам</h2>", "</table>");
    // A missing relay still gets its row, with 0 devices, instead of vanishing from the table.
    for (const char* relay : {"r2&lt;", "r3", "r4"}) {
        EXPECT_NE(relays.find(std::string("<tr><td>") + relay + "</td><td class=\"n\">0</td>"),
                  std::string::npos)
            << relay << ": " << relays;
    }
    // Counts the rows marked as without results; three hits mean that r1, whose results are there,
    // is not marked.
    std::size_t told = 0;
    for (std::size_t at = relays.find("нет результатов"); at != std::string::npos;
         at = relays.find("нет результатов", at + 1)) {
        ++told;
    }
    EXPECT_EQ(told, 3u);

    // Results without either: neither line.
    const std::string plain = ReportHtml(Parse(Results({Device("a", "updated")})), "run");
    EXPECT_EQ(plain.find("class=\"warn\""), std::string::npos);
    EXPECT_EQ(plain.find("Выпуск"), std::string::npos);
}

TEST(FleetReport, LanesHoldNoOverlapAndAreAsManyAsRunAtOnce) {
    // `lanes` stands in the order of `spans`, though they are placed by start and, for equal
    // starts, by the earlier end. In the third case 0–10 takes lane 0, 0–25 takes lane 1, and
    // 20–30 goes back to lane 0, free since 10: {0, 1, 0}. A span may start exactly where the one
    // before it in the lane ends.
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        std::vector<int> lanes;
    } const cases[] = {
        {"one after another", {{0, 10}, {10, 20}, {20, 30}}, {0, 0, 0}},
        {"all at once", {{0, 10}, {1, 10}, {2, 10}}, {0, 1, 2}},
        {"taken by start, not by order given", {{20, 30}, {0, 25}, {0, 10}}, {0, 1, 0}},
        {"a freed lane is the first taken", {{0, 5}, {0, 20}, {6, 8}, {7, 9}}, {0, 1, 0, 2}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(PackLanes(c.spans), c.lanes) << c.what;

    // A run of 1,000 with up to 8 at once: 8 lanes or fewer, never two overlapping in one.
    std::mt19937 random(7);
    std::vector<std::int64_t> free(8, 0);
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (int i = 0; i < 1000; ++i) {
        // Each slot holds the end of its last span. The next one starts 0 to 49 later and lasts 1
        // to 3000, so spans of one slot never overlap and at most eight run at once. The reference
        // matters: assigning to it moves the slot on for the next round.
        std::int64_t& slot = free[random() % 8];
        const std::int64_t start = slot + static_cast<std::int64_t>(random() % 50);
        slot = start + 1 + static_cast<std::int64_t>(random() % 3000);
        spans.emplace_back(start, slot);
    }
    const std::vector<int> lanes = PackLanes(spans);
    std::map<int, std::vector<std::pair<std::int64_t, std::int64_t>>> byLane;
    for (std::size_t i = 0; i < spans.size(); ++i) byLane[lanes[i]].push_back(spans[i]);
    EXPECT_LE(byLane.size(), 8u);
    for (auto& [lane, held] : byLane) {
        // Once sorted by start, comparing neighbours is enough: if each span ends no later than
        // the next one starts, no two in the lane can overlap.
        std::sort(held.begin(), held.end());
        for (std::size_t i = 1; i < held.size(); ++i) {
            EXPECT_LE(held[i - 1].second, held[i].first) << "lane " << lane;
        }
    }
}

TEST(FleetReport, EveryTextFromTheFileIsEscaped) {
    // An ampersand is escaped even where it already starts an entity, so &amp; becomes &amp;amp;
    // and shows as it stood in the file. A control character becomes U+FFFD, while the tab is
    // kept.
    EXPECT_EQ(HtmlEscaped("<a href=\"x\">'&amp;'</a>\x01\t"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&lt;/a&gt;\xEF\xBF\xBD\t");

    // Markup in every text the page shows: only the page's own elements may come out.
    const std::string bad = "<script>x()</script><img src=http://127.0.0.9/a.png>\"'&";
    // The outcome is unknown markup too, and the times are valid so that the device gets a bar and
    // its texts reach the timeline as well as the table.
    nlohmann::json device = Device(bad, bad, "2026-12-18T05:00:00Z", "2026-12-18T05:01:00Z");
    for (const char* key :
         {"channel", "address", "version_before", "version_after", "last_error", "relay"}) {
        device[key] = bad;
    }
    nlohmann::json results = Results({device, Device("ok", "updated")});
    results["stopped"] = bad;
    // The relay's name is an object key, so keys need escaping as much as values do.
    results["relays"] = {{bad, {{"source", bad}, {"stopped", bad}}}};
    results["duplicates"] = {bad};
    results["conflicts"] = {bad};
    const std::string html = ReportHtml(Parse(results), bad);

    // The elements the page itself may use; script and img are not among them. A new element in
    // the page's own markup has to be added here.
    const std::set<std::string> own = {
        "html", "head", "meta", "title", "style",  "body",       "h1",    "h2", "p",
        "svg",  "rect", "text", "line",  "table",  "thead",      "tbody", "tr", "th",
        "td",   "i",    "code", "div",   "figure", "figcaption", "span"};
    // Matches opening tags only: a closing tag has a slash after the bracket, and escaped text has
    // no bracket at all.
    const std::regex tag("<([A-Za-z][A-Za-z0-9]*)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), tag);
         it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(own.count((*it)[1].str())) << "<" << (*it)[1].str() << "> in the page";
    }
    // Nothing to fetch: no element names a source, no style a URL.
    EXPECT_FALSE(
        std::regex_search(html, std::regex("<[A-Za-z][^>]*\\s(src|href|xlink:href)\\s*=")));
    EXPECT_EQ(Between(html, "<style>", "</style>").find("url("), std::string::npos);
    // The policy lets a browser load nothing but inline styles and data: images, so the page has
    // to stay in one piece without outside files.
    EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                        "'none'; style-src 'unsafe-inline'; img-src data:\">"),
              std::string::npos);
}

TEST(FleetReport, TableFailedFirstTimelineOnlyForDevicesWithTimes) {
    const ReportInput input = Parse(Results({
        Device("u1", "updated", "2026-12-18T05:00:00Z", "2026-12-18T05:00:30Z"),
        Device("c1", "current", "2026-12-18T05:00:00Z", "2026-12-18T05:00:05Z"),
        Device("n1", "not_started"),
        Device("f1", "failed", "2026-12-18T05:00:10Z", "2026-12-18T05:00:50Z"),
        Device("x1", "cancelled", "2026-12-18T05:00:20Z", "2026-12-18T05:00:25Z"),
        Device("q1", "strange", "2026-12-18T05:00:20Z", "2026-12-18T05:00:25Z"),
        Device("f2", "failed"),
        Device("w1", "would_update", "2026-12-18T05:00:40Z", "2026-12-18T05:00:45Z"),
    }));
    const std::string html = ReportHtml(input, "run");

    const std::string table = Between(html, "<table class=\"d\">", "</table>");
    // Failed devices come first, and an unknown outcome such as "strange" is ranked with them;
    // inside the group the file's order stays: f1, q1, f2. Then follow cancelled, not started,
    // would update, current and updated.
    std::vector<std::string> order;
    const std::regex name("<tr[^>]*><td>([a-z0-9]+)</td>");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), name);
         it != std::sregex_iterator(); ++it) {
        order.push_back((*it)[1].str());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"f1", "q1", "f2", "x1", "n1", "w1", "c1", "u1"}));
    EXPECT_EQ(table.find("<th>Узел</th>"), std::string::npos) << "no relays: no relay column";

    const std::string timeline = Between(html, "<div class=\"box\">", "</figure>");
    // Each bar's label holds " UTC (" once, so counting it counts the bars. Six of the eight
    // devices have times; n1 and f2 have none and are told in the note below.
    std::size_t bars = 0;
    for (std::size_t at = timeline.find(" UTC ("); at != std::string::npos;
         at = timeline.find(" UTC (", at + 1)) {
        ++bars;
    }
    EXPECT_EQ(bars, 6u);
    // From 05:00:20 to 05:00:25 four devices run at once: u1, f1, x1 and q1. w1 starts at :40 and
    // takes the lane u1 left at :30, so it needs no fifth.
    EXPECT_NE(timeline.find("Все УСПД — 6 УСПД, дорожек: 4<"), std::string::npos) << timeline;
    // The 40.0 s come from the two times, :10 to :50, not from the "seconds" field, which is 12.5.
    EXPECT_NE(timeline.find("f1: ошибка, 05:00:10–05:00:50 UTC (40.0 с)"), std::string::npos);
    EXPECT_NE(timeline.find("записано): 2 УСПД, их полос нет."), std::string::npos);
}

TEST(FleetReport, AThousandDevicesStayWellUnderAMegabyte) {
    std::vector<nlohmann::json> devices;
    for (int i = 0; i < 1000; ++i) {
        char start[32], end[32];
        // Eight devices start in each minute, 480 in an hour: number 500 runs from 06:02:20 to
        // 06:02:59. Where i % 60 is 59, start and end are equal, so bars of no length occur too.
        std::snprintf(start, sizeof start, "2026-12-18T%02d:%02d:%02dZ", 5 + i / 480, i / 8 % 60,
                      i % 60);
        std::snprintf(end, sizeof end, "2026-12-18T%02d:%02d:%02dZ", 5 + i / 480, i / 8 % 60, 59);
        nlohmann::json device =
            Device("device-" + std::to_string(i), i % 10 ? "updated" : "failed", start, end);
        device["relay"] = "relay-" + std::to_string(i % 3);
        // Every tenth device fails and carries an error text, 100 in all; their rows are longer
        // than the others.
        device["last_error"] = i % 10 ? nlohmann::json(nullptr)
                                      : nlohmann::json("Превышено время ожидания ответа УСПД");
        devices.push_back(device);
    }
    const std::string html = ReportHtml(Parse(Results(devices)), "run");
    // 700 KiB over 1,000 devices leaves about 716 bytes for each, table row and bar together, with
    // the page's frame included.
    EXPECT_LT(html.size(), 700u * 1024);
}

// Runs the report command inside the test process on a scratch folder; results.json goes into its
// "run" subfolder, which is the argument the command gets.
class ReportCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("FleetReport_test." + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "run");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void Write(const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the command that runs
        // next reads the whole text. Earlier content is replaced.
        std::ofstream(dir_ / "run" / "results.json", std::ios::binary) << text;
    }
    int Run(std::vector<std::string> arguments) { return RunReportCommand(arguments); }

    std::filesystem::path dir_;
};

TEST_F(ReportCommandTest, WritesTheReportOrTellsWhyNot) {
    const std::string run = (dir_ / "run").string();
    const std::filesystem::path page = dir_ / "run" / "report.html";
    Write(Results({Device("a", "updated")}).dump());
    EXPECT_EQ(Run({run}), 0);
    EXPECT_TRUE(std::filesystem::exists(page));
    // The option is accepted after the folder and before it, with its value as the next argument
    // or behind an equals sign. Without it the page goes to report.html in the run folder.
    EXPECT_EQ(Run({run, "--out", (dir_ / "other.html").string()}), 0);
    EXPECT_EQ(Run({"--out=" + (dir_ / "third.html").string(), run}), 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "other.html"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "third.html"));
    EXPECT_EQ(Run({"--help"}), 0);

    // The last case names the parent folder, which exists but holds no results.json itself.
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
    } const wrong[] = {
        {"no folder", {}},
        {"two folders", {run, run}},
        {"unknown option", {run, "--jobs", "2"}},
        {"--out without file", {run, "--out"}},
        {"empty --out", {run, "--out="}},
        {"no results.json", {dir_.string()}},
    };
    for (const Case& c : wrong) EXPECT_EQ(Run(c.arguments), 1) << c.what;

    // A damaged or oversized file leaves the report that was there as it was.
    std::filesystem::remove(page);
    Write("{\"devices\": [");
    EXPECT_EQ(Run({run}), 1);
    EXPECT_FALSE(std::filesystem::exists(page));
    Write("");
    // One byte over the cap; growing an empty file this way needs no real data to be written.
    std::filesystem::resize_file(dir_ / "run" / "results.json", kReportInputCap + 1);
    EXPECT_EQ(Run({run}), 1);
    EXPECT_FALSE(std::filesystem::exists(page));
    // mkfifo fails on a path that exists, so the oversized file has to go first.
    std::filesystem::remove(dir_ / "run" / "results.json");
    ASSERT_EQ(::mkfifo((dir_ / "run" / "results.json").c_str(), 0600), 0);
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait for
    // good; the command has to notice the file type and return 1.
    EXPECT_EQ(Run({run}), 1);
}

}  // namespace
}  // namespace kviron::fleet
