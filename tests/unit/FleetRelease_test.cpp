// The release of a program file as the fleet runner learns it without running the program, and
// the journal's record of releases and emergency stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/Journal.h"
#include "fleet/Release.h"
#include "platform/Error.h"
#include "platform/ProgramResources.h"

namespace kviron::fleet {
namespace {

// Fixture with a scratch directory per test, in which the tests below build program files and
// journals. The name joins the process id and the running test's name, so test processes working
// side by side do not share files.
class FleetRelease : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("fleet-release-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory of the same name may be left from a run that ended before TearDown; it goes
        // first, so that the test starts with an empty one.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A program file: a few bytes, then the block of `content` (none when empty).
    std::filesystem::path Program(const char* name,
                                  const std::optional<ResourceBlockContent>& content) {
        const std::filesystem::path path = root_ / name;
        std::ofstream out(path, std::ios::binary);
        out << "#!/bin/sh\nexit 0\n";
        // With std::nullopt the file ends after the script text, which is how the program without
        // a resource block is made further down.
        if (content) {
            const std::vector<std::uint8_t> block = EncodeResourceBlock(*content);
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
        }
        // The stream's destructor flushes and closes the file as the function returns, so the
        // caller gets the path of a finished file.
        return path;
    }

    static std::vector<std::uint8_t> Bytes(std::string_view text) {
        return {text.begin(), text.end()};
    }

    // Reads in binary, so offsets and newline counts match the bytes on disk. A file that cannot
    // be opened reads as an empty string, not as a failure.
    std::string FileText(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path root_;
};

// SHA-256 of the three bytes "abc", in the lower-case form that releases carry.
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_F(FleetRelease, LearntFromTheProgramFile) {
    ResourceBlockContent content;
    // The stored files RD1, RD2 one after the other ("abc"); RD4 after the gap is no payload.
    content.rawData = {{"RD1", Bytes("ab")}, {"RD2", Bytes("c")}, {"RD4", Bytes("not counted")}};
    // The expected kind, AUL.machine, stands only in string 32767. The version 13.997 can be had
    // both from string 1 and from the first two version numbers, so either source would satisfy
    // the checks below.
    content.strings = {{1, "13.997.package.tar"}, {32767, "AUL.machine"}};
    content.version = VersionData{{13, 997, 1, 2}, {kDefaultTranslation}, {}};
    const Release release = ReleaseOfProgram(Program("stamped", content));
    EXPECT_EQ(release, (Release{"13.997", "AUL.machine", kAbcDigest}));
    // The text form shows the first 12 of the 64 digits and an ellipsis, while the JSON form keeps
    // them all.
    EXPECT_EQ(ReleaseText(release), "13.997 (AUL.machine, sha256 ba7816bf8f01…)");
    EXPECT_EQ(ReleaseFromJson(ToJson(release)), release);
    // The comparison is on the exact text, so key order counts. A default nlohmann::json would
    // sort the keys and put kind first; version in front needs a type that keeps insertion order.
    EXPECT_EQ(ToJson(release).dump(),
              std::string("{\"version\":\"13.997\",\"kind\":\"AUL.machine\",\"sha256\":\"") +
                  kAbcDigest + "\"}");
}

TEST_F(FleetRelease, ProgramsWithoutAReleaseAreRefused) {
    // Has a kind but no stored files: the kind alone does not make a release.
    ResourceBlockContent noPayload;
    noPayload.strings = {{32767, "AUF"}};
    ResourceBlockContent gap;  // RD2 without RD1
    gap.rawData = {{"RD2", Bytes("x")}};
    struct Case {
        std::filesystem::path program;
        const char* why;
    } const cases[] = {
        {Program("bare", std::nullopt), "в файле нет блока ресурсов"},
        {Program("nopayload", noPayload), "нет хранимых файлов выпуска (RD1)"},
        {Program("gap", gap), "нет хранимых файлов выпуска (RD1)"},
        {root_ / "missing", "файл не прочитан"},
    };
    // A return without an exception is recorded as a failure, and the loop goes on to the
    // remaining programs. The prefix check pins the path and the reason but leaves room for more
    // text after them.
    for (const Case& c : cases) {
        try {
            ReleaseOfProgram(c.program);
            ADD_FAILURE() << c.program;
        } catch (const Error& error) {
            const std::string text = error.what();
            EXPECT_TRUE(
                text.starts_with("Программа " + c.program.string() + " не несёт выпуска: " + c.why))
                << text;
        }
    }
}

TEST_F(FleetRelease, ReleaseFromJsonTakesOnlyWholeReleases) {
    const nlohmann::json good = {{"version", "1.2"}, {"kind", "AUF"}, {"sha256", kAbcDigest}};
    EXPECT_TRUE(ReleaseFromJson(good));
    // Each round starts from a fresh copy of the good object, so a refusal can come only from the
    // one key that was removed or turned into a number.
    for (const char* key : {"version", "kind", "sha256"}) {
        nlohmann::json missing = good;
        missing.erase(key);
        EXPECT_FALSE(ReleaseFromJson(missing)) << key;
        nlohmann::json number = good;
        number[key] = 5;
        EXPECT_FALSE(ReleaseFromJson(number)) << key;
    }
    // Empty, upper-case, too short, and of the right length but with two letters that are not
    // hexadecimal: a digest has to be 64 lower-case hexadecimal digits.
    for (const char* digest :
         {"", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "ba7816bf",
          "zz7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}) {
        nlohmann::json bad = good;
        bad["sha256"] = digest;
        EXPECT_FALSE(ReleaseFromJson(bad)) << digest;
    }
    // JSON of another type gives an empty result too, not an exception.
    EXPECT_FALSE(ReleaseFromJson(nlohmann::json::array()));
}

// The journal's "run", "stop" and "clear_stop" lines and the release of each record, read back;
// a record without a release (or with a broken one) has none.
TEST_F(FleetRelease, JournalReadsReleasesAndStops) {
    const Release a{"13.997", "AUF", kAbcDigest};
    const Release b{"14.2", "AUF", std::string(64, '0')};
    const std::filesystem::path path = root_ / "journal.jsonl";
    {
        Journal journal(path);
        EXPECT_EQ(journal.Text(), "");
        // The third argument is the one read back below as "force" from the first line.
        journal.Run(a, false, true);
        journal.Started("old", false);
        RunRecord record;
        record.name = "old";
        record.exitCode = 0;
        record.outcome = "updated";
        record.release = a;
        journal.Ended(record);
        journal.Stop("canary");
        journal.ClearStop();
        journal.Run(b, true, false);
        journal.Stop("max_failed");
    }
    std::string text = FileText(path);
    text += "{\"event\":\"ended\",\"name\":\"bare\",\"exit_code\":0,\"outcome\":\"updated\"}\n";
    text +=
        "{\"event\":\"ended\",\"name\":\"broken\",\"exit_code\":0,\"outcome\":\"updated\","
        "\"release\":{\"version\":\"1\"}}\n";
    text += "{\"event\":\"run\",\"time\":\"x\"}\n";
    const JournalState state = ReadJournal(text, "j");
    EXPECT_EQ(state.warnings,
              std::vector<std::string>{"j:10: строка журнала повреждена и пропущена"});
    EXPECT_TRUE(state.hasRunLine);
    EXPECT_TRUE(state.hasRecords);
    // Release a stands in a run line and in an ended line, yet is listed once; the order is that
    // of first appearance.
    EXPECT_EQ(state.releases, (std::vector<Release>{a, b}));
    // The canary stop was lifted by ClearStop, so the later max_failed stop is the one in force.
    ASSERT_TRUE(state.stop);
    EXPECT_EQ(state.stop->reason, "max_failed");
    // Twenty characters is the length of a UTC time in whole seconds, such as
    // 2026-12-18T05:01:02Z.
    EXPECT_EQ(state.stop->time.size(), 20u);
    EXPECT_EQ(state.lastEnded.at("old").release, a);
    EXPECT_EQ(state.lastEnded.at("bare").release, std::nullopt);
    EXPECT_EQ(state.lastEnded.at("broken").release, std::nullopt);
    const nlohmann::json first = nlohmann::json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(first["event"], "run");
    EXPECT_EQ(first["force"], true);
    EXPECT_EQ(first["release"]["sha256"], kAbcDigest);

    // A started line alone counts as a record, but does not count as a run line.
    const JournalState lifted = ReadJournal(
        "{\"event\":\"stop\",\"reason\":\"canary\",\"time\":\"t\"}\n{\"event\":\"clear_stop\"}\n"
        "{\"event\":\"started\",\"name\":\"x\"}\n",
        "j");
    EXPECT_FALSE(lifted.stop);
    EXPECT_FALSE(lifted.hasRunLine);
    EXPECT_TRUE(lifted.hasRecords);
}

// A torn last line (a kill, or a write that failed part-way) is closed before the next line;
// the journal is written only when a line is: opening it changes nothing.
TEST_F(FleetRelease, JournalClosesATornLineOnlyWhenItWrites) {
    const std::filesystem::path path = root_ / "journal.jsonl";
    { std::ofstream(path) << "{\"event\":\"ended\",\"name\":\"a\",\"exi"; }
    { Journal journal(path); }
    EXPECT_EQ(FileText(path), "{\"event\":\"ended\",\"name\":\"a\",\"exi");
    {
        Journal journal(path);
        journal.ClearStop();
        journal.ClearStop();
    }
    const std::string text = FileText(path);
    const JournalState state = ReadJournal(text, "j");
    EXPECT_EQ(state.warnings.size(), 1u) << text;
    // One newline closes the torn line and each of the two ClearStop calls adds one: 1 + 2 = 3.
    // The torn line stays in the file as the one damaged line that the warning above counts.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

// A journal that is no regular file, or bigger than the cap, is refused and left as it is.
TEST_F(FleetRelease, JournalRefusesWhatItCannotRead) {
    const std::filesystem::path fifo = root_ / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Here the constructor itself refuses, while the oversized file below is opened and refused
    // when its text is asked for.
    EXPECT_THROW(Journal journal(fifo), Error);
    const std::filesystem::path big = root_ / "big.jsonl";
    { std::ofstream(big) << ""; }
    std::filesystem::resize_file(big, kJournalCap + 1);  // sparse
    Journal journal(big);
    try {
        journal.Text();
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("файл больше 256 МиБ"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(std::filesystem::file_size(big), kJournalCap + 1);
    // The first Journal on this same file was constructed without trouble, so the throw comes from
    // the hold and not from the size. That Journal has to stay alive up to here.
    EXPECT_THROW(Journal second(big), Error);  // held by the first
}

}  // namespace
}  // namespace kviron::fleet
