#include "session/CommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/PortPaths.h"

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

TEST_F(CommandLineTest, WordsAndLinkOptionsAreReadTogether) {
    // An option's value is never a word: it switches nothing on, whatever it looks like.
    struct Case {
        std::vector<std::string> arguments;
        bool autoMode, skipCheck;
        const char* report;
        const char* words;  // CommandLineWords with the program path "p"
    } const cases[] = {
        {{"--address", "auto.lan:80"}, false, false, "", "p"},
        {{"--address=autoupdate"}, false, false, "", "p"},
        {{"--phone", "auto:x.txt", "--address", "skipcheck.lan"}, false, false, "", "p"},
        {{"--proxy", "comlog:8080", "--channel", "HTTP"}, false, false, "", "p"},
        {{"--address", "h", "AUTO:r.txt", "SkipCheck"},
         true,
         true,
         "r.txt",
         "p AUTO:r.txt SkipCheck"},
        {{"--modbus", "1", "xcomlogx", "auto"}, true, false, "", "p xcomlogx auto"},
        // A forgotten value: the next option is no value, and "auto" after it is a word again.
        {{"--address", "--port", "1", "auto"}, true, false, "", "p auto"},
    };
    for (const Case& c : cases) {
        ReadCommandLine(c.arguments);
        const std::string what = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(AutoMode(), c.autoMode) << what;
        EXPECT_EQ(SkipCheck(), c.skipCheck) << what;
        EXPECT_EQ(ReportFileName(), *c.report ? (folder_ / c.report).string() : "") << what;
        std::vector<const char*> argv{"p"};
        for (const std::string& argument : c.arguments) argv.push_back(argument.c_str());
        EXPECT_EQ(CommandLineWords(static_cast<int>(argv.size()), argv.data()), c.words) << what;
    }
    EXPECT_FALSE(fs::exists(folder_ / "x.txt"));
}

TEST_F(CommandLineTest, TerminalOptionsOfUnattendedRuns) {
    struct Case {
        std::vector<std::string> arguments;
        bool noWindow, quiet;
        std::optional<long> deadline;
        std::optional<UsageErrorKind> error;
    } const cases[] = {
        {{"auto"}, false, false, std::nullopt, std::nullopt},
        {{"auto", "--no-window", "--quiet"}, true, true, std::nullopt, std::nullopt},
        {{"--deadline", "30", "auto:r.txt"}, false, false, 30, std::nullopt},
        {{"auto", "--deadline=86400"}, false, false, 86400, std::nullopt},
        // A number after --deadline is its value, never a word.
        {{"auto", "--deadline", "5", "comlog"}, false, false, 5, std::nullopt},
        // Only an unattended run has a terminal front end and a time limit.
        {{"--quiet"}, false, true, std::nullopt, UsageErrorKind::NeedsAuto},
        {{"--no-window"}, true, false, std::nullopt, UsageErrorKind::NeedsAuto},
        {{"comlog", "--deadline", "10"}, false, false, 10, UsageErrorKind::NeedsAuto},
    };
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.arguments);
        ReadCommandLine(c.arguments);
        EXPECT_EQ(NoWindowRequested(), c.noWindow) << what;
        EXPECT_EQ(QuietRequested(), c.quiet) << what;
        EXPECT_EQ(DeadlineSeconds(), c.deadline) << what;
        ASSERT_EQ(CommandLineError().has_value(), c.error.has_value()) << what;
        if (c.error) {
            EXPECT_EQ(CommandLineError()->kind, *c.error) << what;
        }
    }
    ReadCommandLine(std::vector<std::string>{"auto", "--deadline", "7"});
    EXPECT_EQ(DeadlineReachedText(), "Истекло время работы, заданное параметром --deadline: 7 с");
}

TEST_F(CommandLineTest, SurveyAndResultOptionsOfUnattendedRuns) {
    struct Case {
        std::vector<std::string> arguments;
        bool check, skipCurrent;
        const char* result;  // relative to the test folder; "" for none
        std::optional<std::string> modemPort;
        std::optional<UsageErrorKind> error;
        const char* named;  // the option the error names
    } const cases[] = {
        {{"auto", "--check"}, true, false, "", std::nullopt, std::nullopt, ""},
        {{"--skip-current", "auto:r.txt", "--check"},
         true,
         true,
         "",
         std::nullopt,
         std::nullopt,
         ""},
        {{"auto", "--result", "out/r.json"},
         false,
         false,
         "out/r.json",
         std::nullopt,
         std::nullopt,
         ""},
        {{"auto", "--result=r.json", "--modem-port", "/dev/ttyUSB1"},
         false,
         false,
         "r.json",
         "/dev/ttyUSB1",
         std::nullopt,
         ""},
        // The value of --result is never a word: "auto.json" starts nothing.
        {{"--result", "auto.json"},
         false,
         false,
         "auto.json",
         std::nullopt,
         UsageErrorKind::NeedsAuto,
         "--result"},
        {{"--check"}, true, false, "", std::nullopt, UsageErrorKind::NeedsAuto, "--check"},
        {{"comlog", "--skip-current"},
         false,
         true,
         "",
         std::nullopt,
         UsageErrorKind::NeedsAuto,
         "--skip-current"},
        {{"--modem-port", "/dev/ttyS1", "--channel", "Модем"},
         false,
         false,
         "",
         "/dev/ttyS1",
         UsageErrorKind::NeedsAuto,
         "--modem-port"},
        // The first unattended option given in the program's order is named.
        {{"--result", "r.json", "--quiet"},
         false,
         false,
         "r.json",
         std::nullopt,
         UsageErrorKind::NeedsAuto,
         "--quiet"},
        {{"auto", "--result"},
         false,
         false,
         "",
         std::nullopt,
         UsageErrorKind::MissingValue,
         "--result"},
        {{"auto", "--result=", "--check"},
         true,
         false,
         "",
         std::nullopt,
         UsageErrorKind::MissingValue,
         "--result"},
        {{"auto", "--check=yes"},
         false,
         false,
         "",
         std::nullopt,
         UsageErrorKind::UnexpectedValue,
         "--check"},
        {{"auto", "--skip-current=1"},
         false,
         false,
         "",
         std::nullopt,
         UsageErrorKind::UnexpectedValue,
         "--skip-current"},
        {{"auto", "--modem-port"},
         false,
         false,
         "",
         std::nullopt,
         UsageErrorKind::MissingValue,
         "--modem-port"},
    };
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.arguments);
        ReadCommandLine(c.arguments);
        EXPECT_EQ(CheckRequested(), c.check) << what;
        EXPECT_EQ(SkipCurrentRequested(), c.skipCurrent) << what;
        EXPECT_EQ(ResultFileName(), *c.result ? (folder_ / c.result).string() : "") << what;
        EXPECT_EQ(CommandLineLinkOptions().modemPort, c.modemPort) << what;
        ASSERT_EQ(CommandLineError().has_value(), c.error.has_value()) << what;
        if (c.error) {
            EXPECT_EQ(CommandLineError()->kind, *c.error) << what;
            EXPECT_NE(CommandLineError()->message.find(c.named), std::string::npos)
                << what << ": " << CommandLineError()->message;
        }
    }
    // The result file is written at the end of the run, not at start.
    EXPECT_FALSE(fs::exists(folder_ / "r.json"));
}

TEST_F(CommandLineTest, WrongOptionStillSetsAutomaticModeForItsReport) {
    ReadCommandLine(std::vector<std::string>{"--bogus", "auto:r.txt", "--channel", "HTTP"});
    ASSERT_TRUE(CommandLineError().has_value());
    EXPECT_EQ(CommandLineError()->kind, UsageErrorKind::UnknownOption);
    EXPECT_TRUE(AutoMode());
    EXPECT_TRUE(fs::exists(folder_ / "r.txt"));
    // A later read starts afresh: nothing of the earlier options is left.
    ReadCommandLine(std::vector<std::string>{"--help"});
    EXPECT_FALSE(CommandLineError().has_value());
    EXPECT_TRUE(CommandLineLinkOptions().Empty());
    EXPECT_TRUE(HelpRequested());
    EXPECT_FALSE(VersionRequested());
}

TEST(ParseArguments, LinkOptionsInBothForms) {
    using Field = std::optional<std::string> LinkOptions::*;
    struct Case {
        std::vector<std::string> arguments;
        Field field;
        const char* value;
    } const cases[] = {
        {{"--channel", "HTTP"}, &LinkOptions::channel, "HTTP"},
        {{"--channel=HTTPS"}, &LinkOptions::channel, "HTTPS"},
        {{"--channel", "https"}, &LinkOptions::channel, "HTTPS"},
        {{"--channel", "pgc client"}, &LinkOptions::channel, "PGC Client"},
        {{"--channel=RawTCP Server"}, &LinkOptions::channel, "RawTCP Server"},
        {{"--channel", "модем"}, &LinkOptions::channel, "Модем"},
        {{"--channel", "/dev/ttyUSB0"}, &LinkOptions::channel, "/dev/ttyUSB0"},
        {{"--channel", "COM12"}, &LinkOptions::channel, "COM12"},
        {{"--address", "10.0.0.5:5001"}, &LinkOptions::address, "10.0.0.5:5001"},
        {{"--address=a=b"}, &LinkOptions::address, "a=b"},  // only the first "=" splits
        {{"--proxy", "u:p@h:3128"}, &LinkOptions::proxy, "u:p@h:3128"},
        {{"--proxy="}, &LinkOptions::proxy, ""},  // no proxy for this run
        {{"--proxy", ""}, &LinkOptions::proxy, ""},
        {{"--port", "5001"}, &LinkOptions::port, "5001"},
        {{"--modbus=x"}, &LinkOptions::modbus, "x"},  // checked when the session starts
        {{"--modbus", "-1"}, &LinkOptions::modbus, "-1"},
        {{"--phone", "+7 999 1234"}, &LinkOptions::phone, "+7 999 1234"},
        {{"--baud=115200"}, &LinkOptions::baud, "115200"},
        {{"--modem-port", "/dev/ttyUSB1"}, &LinkOptions::modemPort, "/dev/ttyUSB1"},
        {{"--modem-port=/dev/pts/3"}, &LinkOptions::modemPort, "/dev/pts/3"},
        {{"--port", "1", "--port=2"}, &LinkOptions::port, "2"},  // the later one counts
    };
    for (const Case& c : cases) {
        const ParsedArguments parsed = ParseArguments(c.arguments);
        const std::string what = ::testing::PrintToString(c.arguments);
        EXPECT_FALSE(parsed.error.has_value()) << what << ": " << parsed.error->message;
        EXPECT_EQ(parsed.link.*c.field, std::optional<std::string>(c.value)) << what;
        EXPECT_TRUE(parsed.words.empty()) << what;
        EXPECT_FALSE(parsed.link.Empty()) << what;
    }
    EXPECT_TRUE(ParseArguments(std::vector<std::string>{"auto", "comlog"}).link.Empty());
}

// A serial port is taken by any absolute path that leads to a terminal or to nothing yet (the
// open then tells what is wrong); a path to something else is refused by name.
TEST(ParseArguments, ChannelByAPathToATerminal) {
    const testing::PortPaths paths;
    const std::string notATerminal = " — не последовательный порт (не терминал)";
    const std::string noKind =
        " не называет тип канала; допустимы HTTP, HTTPS, Модем, порт (например, /dev/ttyUSB0), "
        "RawTCP Server, RawTCP Client, PGC Server, PGC Client";
    struct Case {
        std::string value;
        std::string error;  // empty: taken as it stands
    } const cases[] = {
        {paths.pty, ""},
        {paths.link, ""},
        {paths.missing, ""},
        {"COM3", ""},
        {paths.file, "Параметр --channel: \"" + paths.file + "\"" + notATerminal},
        {paths.folder.Path().string(),
         "Параметр --channel: \"" + paths.folder.Path().string() + "\"" + notATerminal},
        {"ttyV0", "Параметр --channel: \"ttyV0\"" + noKind},
        {"./ttyV0", "Параметр --channel: \"./ttyV0\"" + noKind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const ParsedArguments parsed =
            ParseArguments(std::vector<std::string>{"auto", "--channel", c.value});
        if (c.error.empty()) {
            EXPECT_FALSE(parsed.error.has_value()) << parsed.error->message;
            EXPECT_EQ(parsed.link.channel, c.value);
            continue;
        }
        ASSERT_TRUE(parsed.error.has_value());
        EXPECT_EQ(parsed.error->kind, UsageErrorKind::UnknownChannel);
        EXPECT_EQ(parsed.error->message, c.error);
    }
}

TEST(ParseArguments, WrongOptionsAreUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        UsageErrorKind kind;
        const char* named;  // the message names this
    } const cases[] = {
        {{"--address"}, UsageErrorKind::MissingValue, "--address"},
        {{"auto", "--phone"}, UsageErrorKind::MissingValue, "--phone"},
        {{"--address", "--port", "1"}, UsageErrorKind::MissingValue, "--address"},
        {{"--port", "--help"}, UsageErrorKind::MissingValue, "--port"},
        {{"--address="}, UsageErrorKind::MissingValue, "--address"},
        {{"--modbus", ""}, UsageErrorKind::MissingValue, "--modbus"},
        {{"--bogus"}, UsageErrorKind::UnknownOption, "--bogus"},
        {{"--auto"}, UsageErrorKind::UnknownOption, "--auto"},
        {{"--Channel", "HTTP"}, UsageErrorKind::UnknownOption, "--Channel"},
        {{"--"}, UsageErrorKind::UnknownOption, "--"},
        {{"--help=yes"}, UsageErrorKind::UnexpectedValue, "--help"},
        {{"--channel", "FTP"}, UsageErrorKind::UnknownChannel, "--channel"},
        {{"--channel", "HTTPx"}, UsageErrorKind::UnknownChannel, "--channel"},
        {{"--channel=/dev/"}, UsageErrorKind::UnknownChannel, "--channel"},
        {{"--channel", "Modem"}, UsageErrorKind::UnknownChannel, "--channel"},
        {{"auto", "--quiet=1"}, UsageErrorKind::UnexpectedValue, "--quiet"},
        {{"auto", "--no-window=yes"}, UsageErrorKind::UnexpectedValue, "--no-window"},
        {{"auto", "--deadline"}, UsageErrorKind::InvalidValue, "--deadline"},
        {{"auto", "--deadline", "0"}, UsageErrorKind::InvalidValue, "--deadline"},
        {{"auto", "--deadline=-5"}, UsageErrorKind::InvalidValue, "--deadline"},
        {{"auto", "--deadline", "1.5"}, UsageErrorKind::InvalidValue, "--deadline"},
        {{"auto", "--deadline", "9999999999"}, UsageErrorKind::InvalidValue, "--deadline"},
        // The first wrong option is the one reported.
        {{"--x", "--address"}, UsageErrorKind::UnknownOption, "--x"},
    };
    for (const Case& c : cases) {
        const ParsedArguments parsed = ParseArguments(c.arguments);
        const std::string what = ::testing::PrintToString(c.arguments);
        ASSERT_TRUE(parsed.error.has_value()) << what;
        EXPECT_EQ(parsed.error->kind, c.kind) << what;
        EXPECT_NE(parsed.error->message.find(c.named), std::string::npos)
            << what << ": " << parsed.error->message;
    }
    // A value written onto an unknown option is not repeated in the message.
    const ParsedArguments parsed =
        ParseArguments(std::vector<std::string>{"--proxy-password=geheim"});
    ASSERT_TRUE(parsed.error.has_value());
    EXPECT_EQ(parsed.error->message.find("geheim"), std::string::npos);
}

TEST(MaskedProxy, HidesThePasswordOnly) {
    struct Case {
        const char* proxy;
        const char* masked;
    } const cases[] = {
        {"user:secret@proxy:3128", "user:***@proxy:3128"},
        {"http://user:secret@proxy:3128", "http://user:***@proxy:3128"},
        {"user:p@ss:w@proxy", "user:***@proxy"},  // the last "@" ends the password
        {"user:secret@proxy", "user:***@proxy"},
        {"user@proxy:3128", "user@proxy:3128"},  // no password
        {"proxy:3128", "proxy:3128"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskedProxy(c.proxy), c.masked) << c.proxy;
}

TEST(WholeCommandLine, MasksTheProxyPasswordInBothForms) {
    const char* argv[] = {"kviron-update", "auto",  "--proxy",           "u:secret@h:3128",
                          "--address",     "u:x@y", "--proxy=v:geheim@h"};
    EXPECT_EQ(WholeCommandLine(7, argv),
              "kviron-update auto --proxy u:***@h:3128 --address u:x@y --proxy=v:***@h");
}

TEST(WholeCommandLine, QuotesArgumentsWithBlanks) {
    const char* argv[] = {"/opt/my tools/kviron-update", "auto:r.txt", "", "comlog"};
    EXPECT_EQ(WholeCommandLine(4, argv), "\"/opt/my tools/kviron-update\" auto:r.txt \"\" comlog");
}

}  // namespace
}  // namespace kviron
