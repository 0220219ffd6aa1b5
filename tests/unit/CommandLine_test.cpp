#include "session/CommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kviron {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        folder_ = fs::temp_directory_path() / ("cmdline-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::current_path(folder_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(folder_);
    }
    fs::path previous_, folder_;
};

TEST_F(CommandLineTest, AutomaticModeAndReportFile) {
    struct Case {
        std::vector<std::string> arguments;
        bool autoMode;
        const char* report;  // relative to the test folder; "" for none
    } const cases[] = {
        {{}, false, ""},
        {{"auto"}, true, ""},
        {{"AUTO"}, true, ""},
        {{"auto:"}, true, ""},  // five characters: no report file
        {{"autoupdate"}, true, ""},
        {{"auto:r.txt"}, true, "r.txt"},
        {{"Auto:R.TXT"}, true, "R.TXT"},
        {{"x", "auto:a", "auto:b"}, true, "a"},
        {{"aut", "comlog", "skipcheck"}, false, ""},
        {{"--auto"}, false, ""},
    };
    for (const Case& c : cases) {
        ReadCommandLine(c.arguments);
        EXPECT_EQ(AutoMode(), c.autoMode) << ::testing::PrintToString(c.arguments);
        const std::string expected = *c.report ? (folder_ / c.report).string() : "";
        EXPECT_EQ(ReportFileName(), expected) << ::testing::PrintToString(c.arguments);
        if (*c.report) {
            EXPECT_TRUE(fs::exists(folder_ / c.report));
        }
    }
    EXPECT_FALSE(fs::exists(folder_ / "b"));
}

TEST_F(CommandLineTest, ReportFileIsEmptiedAtStartAndLinesEndWithCrLf) {
    std::ofstream(folder_ / "r.txt") << "old report\r\n";
    const std::vector<std::string> arguments = {"auto:r.txt"};
    ReadCommandLine(arguments);
    EXPECT_EQ(Contents(folder_ / "r.txt"), "");
    ReportLine("Обнаружена версия 12.150");
    ReportLine("two\r\nlines");
    EXPECT_EQ(Contents(folder_ / "r.txt"), "Обнаружена версия 12.150\r\ntwo\r\nlines\r\n");
    // The name was fixed at start: changing folders does not move the report.
    fs::create_directories(folder_ / "sub");
    fs::current_path(folder_ / "sub");
    ReportLine("three");
    EXPECT_TRUE(Contents(folder_ / "r.txt").ends_with("three\r\n"));
}

TEST_F(CommandLineTest, DeletedReportFileIsNotCreatedAgain) {
    const std::vector<std::string> arguments = {"auto:gone.txt"};
    ReadCommandLine(arguments);
    fs::remove(folder_ / "gone.txt");
    ReportLine("lost");
    EXPECT_FALSE(fs::exists(folder_ / "gone.txt"));
}

TEST_F(CommandLineTest, WithoutReportFileNothingIsWritten) {
    const std::vector<std::string> arguments = {"auto"};
    ReadCommandLine(arguments);
    ReportLine("nowhere");
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST(WholeCommandLine, QuotesArgumentsWithBlanks) {
    const char* argv[] = {"/opt/my tools/kviron-update", "auto:r.txt", "", "comlog"};
    EXPECT_EQ(WholeCommandLine(4, argv), "\"/opt/my tools/kviron-update\" auto:r.txt \"\" comlog");
}

}  // namespace
}  // namespace kviron
