/*
 * Checks the session log in both of its modes, in memory and in comlog.txt, and the clock that
 * formats time stamps. Each log test calls LogStart with a command line, which selects the mode,
 * and a folder of its own; LogLine then adds entries, and LogLines or ForEachLogLine reads them
 * back. The log is reached through free functions and lives for the whole process, so the counts
 * hold only because LogStart begins a new log. LogStart itself writes a Begin line, so a test's
 * own entries start at index 1.
 */
#include "session/SpyLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kviron {
namespace {

namespace fs = std::filesystem;

// Empty columns in the middle are kept, but an empty line gives no columns at all and a tab at the
// very end adds none.
std::vector<std::string> Columns(const std::string& line) {
    std::vector<std::string> columns;
    std::stringstream in(line);
    std::string column;
    while (std::getline(in, column, '\t')) columns.push_back(column);
    return columns;
}

// Takes a string because a Cyrillic letter is two bytes in UTF-8; count is in characters, not
// bytes.
std::string RepeatCharacter(const std::string& character, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += character;
    return text;
}

class SpyLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart; clearing the folder first removes
        // what an earlier process with the same id may have left.
        folder_ = fs::temp_directory_path() /
                  ("spylog-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(SpyLogTest, LevelsGiveTagsAndColumns) {
    LogStart("kviron-update", folder_);
    struct Case {
        LogLevel level;
        // A plain line has no tag column, so its text directly follows the stamp.
        std::vector<std::string> tail;  // columns after the stamp
    } const cases[] = {
        {llInfo, {"i", "text"}},    {llPacketIn, {"<-", "text"}}, {llPacketOut, {"->", "text"}},
        {llHttpIn, {"<=", "text"}}, {llHttpOut, {"=>", "text"}},  {llError, {"*", "text"}},
        {llPlain, {"text"}},
    };
    for (const Case& c : cases) LogLine("text", c.level);
    const std::vector<std::string> lines = LogLines();
    // The extra line is Begin: seven cases give eight lines.
    ASSERT_EQ(lines.size(), 1 + std::size(cases));
    const std::regex stamp(R"(\d\d:\d\d:\d\d\.\d{6})");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> columns = Columns(lines[i + 1]);
        ASSERT_FALSE(columns.empty());
        EXPECT_TRUE(std::regex_match(columns[0], stamp)) << columns[0];
        // The stamp differs on each run, so it is matched by pattern and then dropped to compare
        // the rest exactly.
        columns.erase(columns.begin());
        EXPECT_EQ(columns, cases[i].tail) << "level " << int(cases[i].level);
    }
}

TEST_F(SpyLogTest, BeginLineAndLongTextsCountCharacters) {
    LogStart("kviron-update auto", folder_);
    // The limit counts characters: 5119 letters stay whole even at two bytes each, while 5120
    // characters, of one byte or two, are replaced by a short text giving that count. The tag
    // column stays.
    const std::string whole = RepeatCharacter("ж", 5119);  // 10238 bytes, 5119 characters
    LogLine(whole);
    LogLine(RepeatCharacter("ж", 5120));
    LogLine(RepeatCharacter("a", 5120), llError);
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::string> begin = Columns(lines[0]);
    ASSERT_EQ(begin.size(), 3u);
    // \D accepts any one-byte separator, so the date check does not depend on how the date is
    // punctuated.
    EXPECT_TRUE(std::regex_match(begin[1], std::regex(R"(\d\d\D\d\d\D\d{4})"))) << begin[1];
    EXPECT_EQ(begin[2], "Begin");
    EXPECT_EQ(Columns(lines[1])[2], whole);
    EXPECT_EQ(Columns(lines[2])[2], "5120 байт");
    EXPECT_EQ(Columns(lines[3])[1], "*");
    EXPECT_EQ(Columns(lines[3])[2], "5120 байт");
}

TEST_F(SpyLogTest, MemoryModeWritesNothingToDisk) {
    LogStart("/usr/bin/kviron-update auto:r.txt", folder_);
    EXPECT_FALSE(LogInFile());
    LogLine("a line");
    EXPECT_TRUE(fs::is_empty(folder_));
    LogEnd();
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(SpyLogTest, ComlogAnywhereSelectsFileModeAndSurvivesDeletion) {
    // The word counts in any letter case and anywhere in the command line, here inside a folder
    // name of the program's path.
    LogStart("/home/x/COMLOG-tools/kviron-update", folder_);
    ASSERT_TRUE(LogInFile());
    const fs::path file = folder_ / "comlog.txt";
    LogLine("first\r\nsecond");  // a multi-line text spans several physical lines
    // The next LogLine has to create the file again, so only what is logged after this point can
    // be found in it.
    fs::remove(file);
    LogLine("after deletion", llError);
    LogEnd();
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("\t*\tafter deletion\r\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\tFinish\r\n")) << text;
    const std::vector<std::string> lines = LogLines();
    // Reading still works after LogEnd; the lines left are "after deletion" and Finish.
    ASSERT_EQ(lines.size(), 2u);
    // The line's own stamp is put into the expected value, so this checks that there are exactly
    // two columns and that the second is Finish.
    EXPECT_EQ(Columns(lines[1]), (std::vector<std::string>{Columns(lines[1])[0], "Finish"}));
}

TEST_F(SpyLogTest, FileModeStartsAnEmptyFileAndReadsBackPhysicalLines) {
    std::ofstream(folder_ / "comlog.txt") << "stale content\r\n";
    LogStart("x comlog", folder_);
    LogLine("one\r\ntwo");
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Columns(lines[0]).back(), "Begin");
    EXPECT_EQ(Columns(lines[1]).back(), "one");
    // The second physical line of an entry has neither stamp nor tag, so it is compared whole.
    EXPECT_EQ(lines[2], "two");
}

std::vector<std::string> VisitedLines() {
    std::vector<std::string> lines;
    // Each view is copied into a string, so nothing here relies on it outliving the callback.
    ForEachLogLine([&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST_F(SpyLogTest, ForEachLogLineGivesTheLinesOfLogLines) {
    for (const char* commandLine : {"kviron-update", "kviron-update comlog"}) {
        LogStart(commandLine, folder_);
        LogLine("Обмен\tс устройством");
        LogLine(RepeatCharacter("ж", 5000), llHttpIn);
        LogLine("two\r\nlines", llError);
        const std::vector<std::string> lines = VisitedLines();
        // Begin and three entries make 4 lines in memory, where "two\r\nlines" stays one line;
        // read back from the file it splits in two, giving 5.
        EXPECT_EQ(lines.size(), LogInFile() ? 5u : 4u) << commandLine;
        EXPECT_EQ(lines, LogLines()) << commandLine;
    }
}

TEST_F(SpyLogTest, ForEachLogLineSplitsTheFileAcrossItsReadPieces) {
    LogStart("comlog", folder_);
    ASSERT_TRUE(LogInFile());
    // The file is read in pieces of 64 KiB: the first CR LF straddles the first boundary, the
    // second line runs across the next one; lone CR and LF end lines too, as in LogLines.
    const std::size_t piece = 64 * 1024;
    // The first line takes bytes 0 to 65534, so its CR is the last byte of piece one and its LF
    // the first of piece two. The second starts at 65537 and ends past 131072. The empty entry
    // comes from two CR LF in a row, and "last" counts without a line end.
    const std::vector<std::string> expected = {
        std::string(piece - 1, 'x'), std::string(piece + 100, 'y'), "a", "b", "c", "", "last"};
    // Truncating also removes the Begin line, so the expected list holds only this content.
    std::ofstream(folder_ / "comlog.txt", std::ios::binary | std::ios::trunc)
        << expected[0] << "\r\n"
        << expected[1] << "\r\n"
        << "a\rb\nc\r\n\r\nlast";
    EXPECT_EQ(VisitedLines(), expected);
    EXPECT_EQ(LogLines(), expected);
}

TEST_F(SpyLogTest, LinesFromManyThreadsStayWhole) {
    LogStart("kviron-update", folder_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                LogLine("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::vector<std::string> lines = LogLines();
    // 4 threads of 200 lines and Begin. The order between threads is left open; only the wholeness
    // of each line is checked.
    ASSERT_EQ(lines.size(), 801u);
    const std::regex whole(R"(\d\d:\d\d:\d\d\.\d{6}\ti\tthread \d line \d+)");
    for (std::size_t i = 1; i < lines.size(); ++i)
        ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST(HiResClock, StampsRoundToTheNearestMicrosecond) {
    HiResClock::Start();
    ASSERT_TRUE(HiResClock::Usable());
    struct Case {
        DateTime dayFraction;
        const char* expected;
    } const cases[] = {
        {0.0, "00:00:00.000000"},
        {(12 * 3600 + 34 * 60 + 56.789012L) / 86400.0L, "12:34:56.789012"},
        {(86400 - 0.0000004L) / 86400.0L, "00:00:00.000000"},  // rounds up across midnight
        {(86400 - 0.0000006L) / 86400.0L, "23:59:59.999999"},
    };
    for (const Case& c : cases) {
        // Summed in long double: near day 46000 a double moves in steps of about 0.6 microseconds,
        // too coarse to tell the two cases around midnight apart.
        EXPECT_EQ(HiResClock::FormatStamp(46000.0L + c.dayFraction), c.expected) << c.dayFraction;
    }
}

TEST(HiResClock, FollowsTheWallClockAndMovesForward) {
    HiResClock::Start();
    const DateTime first = HiResClock::ClockNow();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // 25569 is the day number of 1970-01-01 on this scale; tm_gmtoff shifts UTC seconds to local
    // time, which ClockNow is expected to give.
    const double expectedDay = 25569.0 + static_cast<double>(now + local.tm_gmtoff) / 86400.0;
    EXPECT_NEAR(static_cast<double>(first), expectedDay, 5.0 / 86400.0);
    EXPECT_LE(first, HiResClock::ClockNow());
}

}  // namespace
}  // namespace kviron
