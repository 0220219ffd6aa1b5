/*
 * Tests how the end of a child process becomes a run record, how records pass through JSON and the
 * journal, how the command line is parsed, and how children are started and reaped. The record
 * tests build their input with Result and End, so a case names only what matters to it. The child
 * tests start real shells in temporary folders, wait through Ended and compare what Output reads
 * back. Messages are compared word for word, so new wording in the program has to be repeated
 * here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/Child.h"
#include "fleet/FleetOptions.h"
#include "fleet/Journal.h"
#include "fleet/RunRecord.h"

namespace kviron::fleet {
namespace {

// Only the exit code, outcome and error vary; the fixed fields let a test look for them in the
// finished record. version_after is null on purpose, to show that null is read as no value.
std::string Result(int code, const char* outcome, const char* lastError = nullptr) {
    nlohmann::json json = {{"exit_code", code},
                           {"meaning", "m"},
                           {"outcome", outcome},
                           {"version_before", "12.150"},
                           {"version_after", nullptr},
                           {"serial", "0012A4F3"},
                           {"attempts", 3}};
    json["last_error"] = lastError ? nlohmann::json(lastError) : nlohmann::json(nullptr);
    return json.dump();
}

// The defaults describe a child that ended by itself; a case passes more arguments only for a
// signal, a stop by the runner or an exceeded guard time.
ChildEnd End(int code, int signal = 0, bool stopped = false,
             std::optional<long> overdue = std::nullopt) {
    ChildEnd end;
    end.exitCode = code;
    end.signal = signal;
    end.stoppedByRunner = stopped;
    end.overdueSeconds = overdue;
    return end;
}

// The result is taken only when it parses, has a known outcome and agrees with how the process
// ended. Otherwise the exit code decides (0 updated, 4 current, 1 failed) and lastError says why.
// In the stale case the text has exit_code 0 but the process ended with 1, so the record says
// failed and calls the file damaged.
TEST(FleetRecords, OutcomeFromTheResultFileOrElseTheExitCode) {
    const std::string missing = "файл результата result.json не записан";
    const std::string damaged = "файл результата result.json повреждён";
    // A cancelled result with exit code 2 stays cancelled when the runner stopped the child, but
    // becomes failed when the child met its own deadline. A signal gives 128 plus its number, so
    // SIGTERM (15) is expected as 143 whatever exit code End holds. With overdueSeconds set, the
    // guard's message replaces the one about the missing file.
    struct Case {
        const char* what;
        ChildEnd end;
        std::optional<std::string> result;
        const char* outcome;
        int exitCode;
        std::optional<std::string> lastError;
    } const cases[] = {
        {"result taken", End(0), Result(0, "updated"), "updated", 0, std::nullopt},
        {"refusal's text", End(6), Result(6, "refused", "Версия не подходит"), "refused", 6,
         "Версия не подходит"},
        {"no result: exit 4", End(4), std::nullopt, "current", 4, missing},
        {"no result: exit 1", End(1), std::nullopt, "failed", 1, missing},
        {"torn result", End(0), std::string("{\"exit_code\":0,\"outc"), "updated", 0, damaged},
        {"stale result of another run", End(1), Result(0, "updated"), "failed", 1, damaged},
        {"unknown outcome", End(0), Result(0, "great"), "updated", 0, damaged},
        {"killed by a signal", End(0, SIGSEGV), Result(0, "updated"), "failed", 128 + SIGSEGV,
         damaged},
        {"cancelled by the runner's stop", End(2, 0, true), Result(2, "cancelled", "прервана"),
         "cancelled", 2, "прервана"},
        {"updated although stopped", End(0, 0, true), Result(0, "updated"), "updated", 0,
         std::nullopt},
        {"the child's own deadline", End(2), Result(2, "cancelled", "срок"), "failed", 2, "срок"},
        {"the runner's guard", End(0, SIGTERM, false, 3615), std::nullopt, "failed", 128 + SIGTERM,
         "запуск не закончился за 3615 с и остановлен"},
    };
    for (const Case& c : cases) {
        const RunRecord record = RecordOfRun("d1", c.end, c.result, 1.5, false);
        EXPECT_EQ(record.outcome, c.outcome) << c.what;
        EXPECT_EQ(record.exitCode, c.exitCode) << c.what;
        EXPECT_EQ(record.lastError, c.lastError) << c.what;
        EXPECT_EQ(record.name, "d1");
    }
    const RunRecord taken = RecordOfRun("d1", End(0), Result(0, "updated"), 1.5, false);
    EXPECT_EQ(taken.serial, "0012A4F3");
    EXPECT_EQ(taken.versionBefore, "12.150");
    EXPECT_EQ(taken.versionAfter, std::nullopt);
    EXPECT_EQ(taken.attempts, 3);
    // Without a result the meaning also follows from the exit code: 4 gives the text for a device
    // already on this version.
    EXPECT_EQ(RecordOfRun("d1", End(4), std::nullopt, 1, false).meaning, "уже на этой версии");
}

// A record read back from the journal (a later run's results) equals the one this run wrote: a
// time just under a rounding step (0.44951 s: "0.4" as measured, "0.5" once kept to the
// millisecond) once made a resumed run rewrite its results.csv.
TEST(FleetRecords, ReadBackFromTheJournalTheSameAsWritten) {
    // Kept to the millisecond these are 0.45, 1.05, 12.346 and 0. The second crosses a step like
    // the first: 1.0 as measured, 1.1 once rounded.
    for (const double seconds : {0.44951, 1.04999, 12.3456789, 0.0}) {
        const RunRecord written = RecordOfRun("d1", End(0), Result(0, "updated"), seconds, false);
        const std::optional<RunRecord> read = RecordFromJson(ToJson(written));
        ASSERT_TRUE(read.has_value()) << seconds;
        // The doubles are compared exactly, so RecordOfRun itself has to round. If only ToJson
        // did, written would hold 0.44951 and read 0.45.
        EXPECT_EQ(read->seconds, written.seconds) << seconds;
    }
}

// The second argument selects a survey, which turns some outcomes around: refused and would_update
// succeed in a survey and fail otherwise, while updated does the opposite. current succeeds in
// both, failed and cancelled in neither.
TEST(FleetRecords, SuccessDependsOnTheSurvey) {
    for (const char* outcome : {"updated", "current"}) EXPECT_TRUE(Succeeded(outcome, false));
    for (const char* outcome : {"would_update", "refused", "failed", "cancelled", "not_started"}) {
        EXPECT_FALSE(Succeeded(outcome, false)) << outcome;
    }
    for (const char* outcome : {"current", "would_update", "refused"}) {
        EXPECT_TRUE(Succeeded(outcome, true)) << outcome;
    }
    for (const char* outcome : {"updated", "failed", "cancelled", "nothing_done"}) {
        EXPECT_FALSE(Succeeded(outcome, true)) << outcome;
    }
}

TEST(FleetJournal, ReadBackWithTornAndInterruptedLines) {
    RunRecord failed;
    failed.name = "b";
    failed.exitCode = 1;
    failed.outcome = "failed";
    failed.lastError = "Нет связи";
    RunRecord updated = failed;
    updated.outcome = "updated";
    updated.exitCode = 0;
    nlohmann::ordered_json ended = ToJson(updated);
    ended["event"] = "ended";
    nlohmann::ordered_json endedFailed = ToJson(failed);
    endedFailed["event"] = "ended";
    // The name is replaced in the JSON only, so the failed line belongs to a while the updated one
    // stays with b.
    endedFailed["name"] = "a";
    const std::string text =
        "{\"event\":\"started\",\"name\":\"a\"}\n"
        "{\"event\":\"started\",\"name\":\"b\"}\n" +
        endedFailed.dump() + "\n" + ended.dump() +
        "\n"
        "{\"event\":\"started\",\"name\":\"a\"}\n"
        "{\"event\":\"started\",\"name\":\"c\"}\n"
        "{\"event\":\"ended\",\"name\":\"c\",\"exit_co\n"
        "\n"
        "[1,2]\n"
        "{\"event\":\"ended\",\"name\":\"d\"}\n";
    const JournalState state = ReadJournal(text, "j.jsonl");
    EXPECT_EQ(state.warnings,
              (std::vector<std::string>{"j.jsonl:7: строка журнала повреждена и пропущена",
                                        "j.jsonl:9: строка журнала повреждена и пропущена",
                                        "j.jsonl:10: строка журнала повреждена и пропущена"}));
    // A name is here when no readable ended line follows its last started line. d never started,
    // so its bad ended line does not add it.
    EXPECT_EQ(state.interrupted, (std::set<std::string, std::less<>>{"a", "c"}));
    ASSERT_TRUE(state.lastEnded.contains("b"));
    EXPECT_EQ(state.lastEnded.at("b").outcome, "updated");
    EXPECT_EQ(state.lastEnded.at("a").outcome, "failed");
    EXPECT_EQ(state.lastEnded.at("a").lastError, "Нет связи");
    EXPECT_FALSE(state.lastEnded.contains("c"));
}

// A record's start and end: its own fields when the line has them, else the times of the
// device's "started" line and of the "ended" line itself (journals written before the records
// kept them); results without them read back as null.
TEST(FleetJournal, StartAndEndTimesOfARecord) {
    // old takes 04:00 from its started line and 04:01 from its ended line; new has its own 05:00
    // and 05:03, which win over 04:58 and 05:09. The started line of new stands between the two
    // lines of old, so start times have to be kept per name, not as the last one seen.
    const std::string text =
        "{\"event\":\"started\",\"name\":\"old\",\"time\":\"2026-12-18T04:00:00Z\"}\n"
        "{\"event\":\"started\",\"name\":\"new\",\"time\":\"2026-12-18T04:58:00Z\"}\n"
        "{\"event\":\"ended\",\"name\":\"old\",\"exit_code\":1,\"outcome\":\"failed\","
        "\"time\":\"2026-12-18T04:01:00Z\"}\n"
        "{\"event\":\"started\",\"name\":\"bare\"}\n"
        "{\"event\":\"ended\",\"name\":\"bare\",\"exit_code\":1,\"outcome\":\"failed\"}\n"
        "{\"event\":\"ended\",\"name\":\"new\",\"exit_code\":0,\"outcome\":\"updated\","
        "\"started\":\"2026-12-18T05:00:00Z\",\"ended\":\"2026-12-18T05:03:00Z\","
        "\"time\":\"2026-12-18T05:09:00Z\"}\n";
    const JournalState state = ReadJournal(text, "j.jsonl");
    ASSERT_TRUE(state.warnings.empty()) << ::testing::PrintToString(state.warnings);
    struct Case {
        const char* name;
        std::optional<std::string> started;
        std::optional<std::string> ended;
    } const cases[] = {
        {"old", "2026-12-18T04:00:00Z", "2026-12-18T04:01:00Z"},
        {"new", "2026-12-18T05:00:00Z", "2026-12-18T05:03:00Z"},
        {"bare", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(state.lastEnded.contains(c.name)) << c.name;
        EXPECT_EQ(state.lastEnded.at(c.name).started, c.started) << c.name;
        EXPECT_EQ(state.lastEnded.at(c.name).ended, c.ended) << c.name;
    }

    const nlohmann::ordered_json json = ToJson(state.lastEnded.at("old"));
    EXPECT_EQ(json["started"], "2026-12-18T04:00:00Z");
    // Both keys must be written even when empty: the JSON is const, and the const operator[] may
    // not be used on an absent key.
    const nlohmann::ordered_json none = ToJson(RunRecord{});
    EXPECT_TRUE(none["started"].is_null() && none["ended"].is_null()) << none.dump();
    // started is a number instead of text and ended is missing. Both become no value, and the
    // record is still accepted.
    const std::optional<RunRecord> old =
        RecordFromJson({{"name", "x"}, {"exit_code", 0}, {"outcome", "updated"}, {"started", 5}});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->started, std::nullopt);
    EXPECT_EQ(old->ended, std::nullopt);
}

// Only the error is compared; no value means the line was accepted. After --out, a word with two
// dashes counts as the next option, so the value is missing. After --relay, -x with one dash is
// taken as the value and then refused as a host name. --help is accepted without a list or --out.
TEST(FleetOptions, CommandLines) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> error;
    } const cases[] = {
        {{"f.csv", "--out", "d"}, std::nullopt},
        {{"f.csv", "--out=d", "--jobs=3", "--max-failed", "10%", "--canary", "2", "--check"},
         std::nullopt},
        {{"--out", "d"}, "Не указан файл списка УСПД"},
        {{"f.csv"}, "Не указана папка прогона (--out ПАПКА)"},
        {{"f.csv", "g.csv", "--out", "d"}, "Лишний аргумент: g.csv"},
        {{"f.csv", "--out", "d", "--jobs", "0"}, "Параметр --jobs: нужно целое число, не меньше 1"},
        {{"f.csv", "--out", "d", "--deadline", "x"},
         "Параметр --deadline: нужно целое число секунд, не меньше 1"},
        {{"f.csv", "--out", "d", "--max-failed", "101%"},
         "Параметр --max-failed: нужно число УСПД (например, 5) или процент от 0 до 100 "
         "(например, 10%)"},
        {{"f.csv", "--out", "--jobs", "2"}, "Для параметра --out не указано значение"},
        {{"f.csv", "--out", "d", "--colour"}, "Неизвестный параметр командной строки: --colour"},
        {{"f.csv", "--out", "d", "--check=1"}, "Параметр --check не принимает значения"},
        {{"f.csv", "--out", "d", "--clear-stop=yes"},
         "Параметр --clear-stop не принимает значения"},
        {{"f.csv", "--out", "d", "--check", "--force"},
         "Параметры --check и --force не сочетаются"},
        {{"--help"}, std::nullopt},
        {{"f.csv", "--out", "d", "--relay", "relay-1.example"}, std::nullopt},
        {{"f.csv", "--out", "d", "--relay"}, "Для параметра --relay не указано значение"},
        {{"f.csv", "--out", "d", "--relay=a/b"},
         "Параметр --relay: в имени узла \"a/b\" недопустимый символ '/'"},
        {{"f.csv", "--out", "d", "--relay=r 1"},
         "Параметр --relay: в имени узла пробел или управляющий символ"},
        {{"f.csv", "--out", "d", "--relay", "-x"},
         "Параметр --relay: имя узла не может начинаться с \"-\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseFleetArguments(c.arguments).error, c.error)
            << ::testing::PrintToString(c.arguments);
    }
    // The table shows only that such a line is accepted, so the parsed values are checked here:
    // 10% must come back as 10 with percent set, not as a plain count.
    const FleetOptions options =
        ParseFleetArguments(std::vector<std::string>{"f.csv", "--out=d", "--jobs=3", "--max-failed",
                                                     "10%", "--canary", "2"})
            .options;
    EXPECT_EQ(options.jobs, 3);
    EXPECT_EQ(options.canary, 2);
    ASSERT_TRUE(options.maxFailed);
    EXPECT_EQ(options.maxFailed->value, 10);
    EXPECT_TRUE(options.maxFailed->percent);
    EXPECT_EQ(ParseFleetArguments(std::vector<std::string>{"f.csv", "--out=d", "--relay=r1"})
                  .options.relay,
              "r1");
    EXPECT_TRUE(ParseFleetArguments(std::vector<std::string>{"f.csv", "--out=d", "--clear-stop"})
                    .options.clearStop);
    EXPECT_FALSE(
        ParseFleetArguments(std::vector<std::string>{"f.csv", "--out=d"}).options.clearStop);
}

// The channel decides where the address goes: --modem-port for the modem, --address for HTTPS.
// Whole lists are compared, so the order of the arguments counts too.
TEST(FleetChild, CommandLineOfARow) {
    Device modem;
    modem.name = "m1";
    modem.channel = "Модем";
    modem.address = "/dev/ttyUSB0";
    modem.phone = "1001";
    // A device's own deadline wins: m1 gets 600, while w1 sets none and falls back to the 3600 of
    // the settings.
    modem.deadlineSeconds = 600;
    Device web;
    web.name = "w1";
    web.channel = "HTTPS";
    web.address = "10.0.0.5";
    web.proxy = "user@proxy:3128";
    const ChildSettings settings{"/usr/bin/kviron-update", "/runs/r1", 3600, false, false};
    EXPECT_EQ(ChildArguments(modem, settings),
              (std::vector<std::string>{"auto:/runs/r1/m1/report.txt", "comlog", "--no-window",
                                        "--result", "/runs/r1/m1/result.json", "--deadline", "600",
                                        "--channel", "Модем", "--phone", "1001", "--modem-port",
                                        "/dev/ttyUSB0", "--skip-current"}));
    ChildSettings check = settings;
    check.check = true;
    EXPECT_EQ(ChildArguments(web, check),
              (std::vector<std::string>{"auto:/runs/r1/w1/report.txt", "comlog", "--no-window",
                                        "--result", "/runs/r1/w1/result.json", "--deadline", "3600",
                                        "--channel", "HTTPS", "--address", "10.0.0.5", "--proxy",
                                        "user@proxy:3128", "--check"}));
    // With neither flag the list ends in --skip-current, and check puts --check there instead.
    // force adds nothing, so the proxy's value comes last.
    ChildSettings force = settings;
    force.force = true;
    EXPECT_EQ(ChildArguments(web, force).back(), "user@proxy:3128");
}

// Waits at most 10 s for `child` to end and reaps it.
std::optional<ChildEnd> Ended(Child& child) {
    // The result of poll is not looked at: even after a timeout TryReap alone decides, and the
    // callers assert that it returned an end.
    pollfd fd{child.EndFd(), POLLIN, 0};
    ::poll(&fd, 1, 10000);
    return child.TryReap();
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string Output(const std::filesystem::path& folder) {
    std::ifstream in(folder / "output.txt");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The child shares the runner's memory until exec: many started in a row each run their own
// command line in their own folder, with the stop signals back at their default even where the
// runner ignores them, and a program that cannot be started ends with 127.
TEST(FleetChild, StartedInItsFolderWithItsOwnCommandLine) {
    // The process id keeps parallel test runs apart. Leftovers are removed because output is
    // appended, and an old output.txt would add its text to the new one.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("fleet-child-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, while a handler is reset. Unless Child restores
    // the default, the shells below would survive their own kill.
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ::sigaction(SIGTERM, &ignore, &before);
    std::vector<std::unique_ptr<Child>> children;
    struct sigaction beforeHup {};
    ::sigaction(SIGHUP, &ignore, &beforeHup);
    // No child is waited for before the next one starts, so mixed-up command lines would show in
    // the output. sh takes the argument after the script as $0: child 7 prints its folder d7, then
    // device-7.
    for (int i = 0; i < 40; ++i) {
        children.push_back(std::make_unique<Child>(
            "/bin/sh",
            std::vector<std::string>{"-c", "pwd; echo \"$0\"", "device-" + std::to_string(i)},
            root / ("d" + std::to_string(i)), "T" + std::to_string(i)));
    }
    Child stopped("/bin/sh", {"-c", "kill -TERM $$; echo survived"}, root / "stopped", "T");
    Child hungUp("/bin/sh", {"-c", "kill -HUP $$; echo survived"}, root / "hungup", "T");
    // This is the last start under the ignored signals. The old actions are put back before the
    // first ASSERT, which could otherwise return early and leave later tests ignoring them.
    Child missing(root / "no-such-program", {}, root / "missing", "T");
    ::sigaction(SIGTERM, &before, nullptr);
    ::sigaction(SIGHUP, &beforeHup, nullptr);
    for (int i = 0; i < 40; ++i) {
        const std::optional<ChildEnd> end = Ended(*children[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->exitCode, 0);
        const std::filesystem::path folder = root / ("d" + std::to_string(i));
        EXPECT_EQ(Output(folder), "=== Запуск T" + std::to_string(i) + " ===\n" + folder.string() +
                                      "\ndevice-" + std::to_string(i) + "\n");
    }
    const std::optional<ChildEnd> stoppedEnd = Ended(stopped);
    ASSERT_TRUE(stoppedEnd);
    EXPECT_EQ(stoppedEnd->signal, SIGTERM);
    // The header alone is expected: the shell died at its kill, before it could print "survived".
    EXPECT_EQ(Output(root / "stopped"), "=== Запуск T ===\n");
    const std::optional<ChildEnd> hungUpEnd = Ended(hungUp);
    ASSERT_TRUE(hungUpEnd);
    EXPECT_EQ(hungUpEnd->signal, SIGHUP);
    const std::optional<ChildEnd> missingEnd = Ended(missing);
    ASSERT_TRUE(missingEnd);
    EXPECT_EQ(missingEnd->exitCode, 127);
    std::filesystem::remove_all(root);
}

// Each attempt in a folder appends its output under its own header; the child holds only its
// standard descriptors, even one the runner has open without close-on-exec.
TEST(FleetChild, KeepsEachAttemptAndNoDescriptorOfTheRunner) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("fleet-attempts-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    // This descriptor would pass through exec and appear in the listing if Child left it open.
    const FileDescriptor inherited(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
    ASSERT_TRUE(inherited.valid());
    // The second attempt starts only after the first is reaped, which fixes the order of the two
    // blocks in the shared file.
    for (const char* attempt : {"first", "second"}) {
        // $$ is the shell's process id, so ls lists the descriptors of the process that Child
        // started.
        Child child("/bin/sh", {"-c", "echo \"$0\"; ls /proc/$$/fd", attempt}, root / "d",
                    std::string("T-") + attempt);
        ASSERT_TRUE(Ended(child));
    }
    EXPECT_EQ(Output(root / "d"),
              "=== Запуск T-first ===\nfirst\n0\n1\n2\n=== Запуск T-second ===\nsecond\n0\n1\n2\n");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kviron::fleet
