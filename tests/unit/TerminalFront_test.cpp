/*
 * Checks the text-mode front end on two levels. The text functions and the progress meter are
 * called directly, with positions and clock values made up by the test, so no real time passes
 * there. The fixture's tests instead go through RunInTerminal with a lambda in place of the link
 * session, and compare the collected output, the report file, the log and the exit code. The
 * command line, the link sessions and the payload outlive a single run, so they are set before the
 * front end starts and cleared after each test.
 */
#include "console/TerminalFront.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

#include "platform/Error.h"
#include "session/ModemOptions.h"
#include "platform/SettingsStore.h"
#include "platform/TempFolder.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"
#include "tests/support/StoredPayload.h"

namespace kviron {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::InstallPayload;

// Percentages are cut, not rounded: 1 of 3 GB gives 33%. Sizes change unit at 1024, so 1000 stays
// in bytes while 1200 becomes 1,2 КБ. A zero rate leaves out both the rate and the time left. In
// the 3 GB row 2147483648 bytes remain at 1024 a second, which is 2097152 s, or 582:32:32.
TEST(ProgressText, SizesRatesAndTimeLeft) {
    struct Case {
        std::int64_t maximum, position;
        double rate;
        const char* text;
    } const cases[] = {
        {1000, 0, 0, "0% 0 Б из 1000 Б"},
        {2048, 1024, 0, "50% 1,0 КБ из 2,0 КБ"},
        {18 * 1048576, 9 * 1048576, 1048576, "50% 9,0 МБ из 18,0 МБ, 1,0 МБ/с, осталось 0:09"},
        {3 * 1073741824LL, 1073741824LL, 1024,
         "33% 1,0 ГБ из 3,0 ГБ, 1,0 КБ/с, осталось 582:32:32"},
        // Done: no time left; a position past the total shows 100%.
        {1000, 1000, 500, "100% 1000 Б из 1000 Б, 500 Б/с"},
        {1000, 1200, 0, "100% 1,2 КБ из 1000 Б"},
        {100, 99, 0.5, "99% 99 Б из 100 Б, 0 Б/с, осталось 0:02"},
    };
    // The last row shows that the time left uses the unrounded rate: 0.5 is printed as 0 Б/с, yet
    // the one remaining byte still gives 1 / 0.5 = 2 seconds.
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressText(c.maximum, c.position, c.rate), c.text) << c.text;
    }
    // A part of a second counts as a whole one, and the carry reaches the minutes: 59.2 becomes 60
    // s and so 1:00. The hours field first appears with the full hour.
    EXPECT_EQ(DurationText(59.2), "1:00");
    EXPECT_EQ(DurationText(3600), "1:00:00");
}

TEST(ProgressMeter, PlainLinesAtEachTenthAndAtFileEnds) {
    // With false the meter writes whole lines for a log or a pipe instead of redrawing a bar.
    ProgressMeter meter(false);
    std::string out;
    double now = 0;
    // Steps of 3%: a line at each tenth crossed, never two for one tenth.
    for (int position = 0; position <= 1000; position += 30)
        out += meter.Update(1000, position, now += 0.1);
    // The loop ends at 990, the last multiple of 30, so the full size needs a call of its own.
    out += meter.Update(1000, 1000, now += 0.1);
    std::vector<std::string> lines;
    std::smatch match;
    // Each search starts where the previous match ended. The iterators stay valid because out is
    // no longer changed here.
    for (auto it = out.cbegin();
         std::regex_search(it, out.cend(), match, std::regex("Передано (\\d+)%"));
         it = match.suffix().first) {
        lines.push_back(match[1]);
    }
    // These are the first percentages at or past each tenth: 9 is followed by 12, 18 by 21, 39 by
    // 42. The 99% at position 990 belongs to the tenth that 90 already opened, so it adds no line.
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "12", "21", "30", "42", "51", "60", "72", "81",
                                               "90", "100"}));
    EXPECT_EQ(out.find('\r'), std::string::npos);

    // A file's end gets a line of its own unless the position was just written.
    meter.Reset();
    // After Reset the first position is written whatever its percentage, and the clock may start
    // again from 0. The next one, 5%, lies in the same tenth and stays unwritten, which is why
    // FileDone then has a line to give. A second FileDone finds that position already written.
    EXPECT_NE(meter.Update(1000, 10, 0), "");
    EXPECT_EQ(meter.Update(1000, 50, 0.1), "");
    EXPECT_EQ(meter.FileDone(0.1), "Передано 5% 50 Б из 1000 Б, файл передан\n");
    EXPECT_EQ(meter.FileDone(0.2), "");
    // Plain lines carry their own newline, so there is no open line left to close.
    EXPECT_EQ(meter.EndLine(), "");
}

// Calls come every millisecond. A draw on the first call, one per tenth of a second after it and
// one at the end make about 11; the bounds of 10 and 12 leave room for rounding in the clock
// values.
TEST(ProgressMeter, TerminalRedrawsInPlaceAtMostTenTimesASecond) {
    ProgressMeter meter(true);
    int redraws = 0;
    std::string last;
    // 1000 steps in one second.
    for (int i = 1; i <= 1000; ++i) {
        const std::string out = meter.Update(1000, i, i / 1000.0);
        if (out.empty()) continue;
        ++redraws;
        // The carriage return goes back to the start of the line and the closing escape sequence
        // erases what a longer previous text left behind. A newline in between would turn the bar
        // into a scrolling list.
        EXPECT_EQ(out.front(), '\r');
        EXPECT_TRUE(out.ends_with("\x1b[K")) << out;
        EXPECT_EQ(out.find('\n'), std::string::npos);
        last = out;
    }
    EXPECT_LE(redraws, 12);
    EXPECT_GE(redraws, 10);
    // The end is always drawn, once.
    EXPECT_TRUE(last.starts_with("\r100% ")) << last;
    // The last Update already drew 100%, so FileDone adds nothing. EndLine closes the open bar
    // once and then has nothing more to close.
    EXPECT_EQ(meter.FileDone(1.0), "");
    EXPECT_EQ(meter.EndLine(), "\n");
    EXPECT_EQ(meter.EndLine(), "");
}

// An unattended run of the terminal front end with a stand-in link session, its printed text and
// its exit code.
class TerminalRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogStart("kviron-update", work_.Path());
        InstallPayload({{"package.tar", Bytes("package")}}, "AUF");
    }
    // Runs after the test body, when locals captured by reference in a session lambda are gone, so
    // the sessions are dropped along with the command line and the payload.
    void TearDown() override {
        SetLinkSessions({});
        ReadCommandLine({});
        ReleaseFilesToSend();
    }

    // Starts an unattended run over HTTP, with the extra options placed after the fixed ones. The
    // command text given to RunInTerminal is separate from the arguments, so the log shows that
    // text and not the full list.
    int Run(LinkSession http, std::vector<std::string> options = {}, bool terminal = false) {
        std::vector<std::string> arguments = {"auto:" + (work_.Path() / "report.txt").string(),
                                              "--channel", "HTTP", "--address", "127.0.0.1:9"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        ReadCommandLine(arguments);
        SetLinkSessions({.http = std::move(http)});
        // The callback only appends, so without this a second run in the same test would be
        // compared together with the output of the first.
        printed_.clear();
        return RunInTerminal(store_, "kviron-update auto", terminal,
                             [this](std::string_view text) { printed_ += text; });
    }
    // Reads the file afresh on each call and keeps its bytes as they are, so comparisons see the
    // report's \r\n line ends.
    std::string Report() const {
        const std::vector<std::uint8_t> bytes = ReadWholeFile(work_.Path() / "report.txt");
        return std::string(bytes.begin(), bytes.end());
    }

    // Must stay the first member: store_ builds its path from it, and members are initialised in
    // the order of declaration.
    const WorkFolder work_;
    SettingsStore store_{work_.Path() / "settings.json"};
    std::string printed_;
};

// Two files of 1000 bytes, sent in steps of 100, then the success.
void TwoFiles(UpdateThread& session) {
    // Printed as 2,0 КБ, since 2000 / 1024 is 1.95.
    session.FTotalBytes = 2000;
    for (int file = 0; file < 2; ++file) {
        for (int step = 1; step <= 10; ++step) {
            session.FFileBytesDone = step * 100;
            session.UpdateProgress();
        }
        // The finished file moves into the base as the count for the current file returns to 0.
        // The sum therefore stays at 1000 after the first file instead of falling back or counting
        // it twice.
        session.FBytesDoneBase += 1000;
        session.FFileBytesDone = 0;
        session.UpdateProgress();
    }
    // A session that returns without reporting an outcome ends with code 3, as the "nothing" case
    // below shows.
    session.SessionSucceeded();
}

TEST_F(TerminalRunTest, OutcomeOfEachExitCode) {
    struct Case {
        const char* name;
        LinkSession session;
        int code;
        const char* last;
    } const cases[] = {
        {"updated", TwoFiles, 0, "Итог: обновление выполнено (код 0)\n"},
        {"failed", [](UpdateThread&) { throw Error(ErrorKind::Io, "Обрыв связи с прибором"); }, 1,
         "Обрыв связи с прибором\nИтог: ошибка, отказ от обновления или неверная командная "
         "строка (код 1)\n"},
        // A session that ends having done nothing and refused nothing.
        {"nothing", [](UpdateThread&) {}, 3,
         "Итог: ничего не сделано (например, окно закрыто до начала сеанса) (код 3)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.session), c.code);
        // The first line: the caption (this test program has no version data) and the link.
        EXPECT_TRUE(
            printed_.starts_with("до версии  — HTTP, адрес 127.0.0.1:9\nУстановка связи...\n"))
            << printed_;
        EXPECT_TRUE(printed_.ends_with(c.last)) << printed_;
    }
}

TEST_F(TerminalRunTest, DamagedModemOptionsEndTheRunBeforeAnyDial) {
    store_.WriteString(kModemOptionsKey, "Baud", "fast");  // an integer value
    store_.Save();
    bool dialled = false;
    // Run always selects HTTP, so this test reads its own command line and fills the packet
    // session, which serves the modem link.
    ReadCommandLine(std::vector<std::string>{"auto", "--channel", "Модем"});
    SetLinkSessions({.packet = [&dialled](UpdateThread&) { dialled = true; }});
    const int code = RunInTerminal(store_, "kviron-update auto", false,
                                   [this](std::string_view text) { printed_ += text; });
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(dialled);
    EXPECT_TRUE(printed_.starts_with("до версии  — Модем\n")) << printed_;
    EXPECT_TRUE(printed_.ends_with("(код 1)\n")) << printed_;
}

// The log begins as the window's does: the caption, then the command line.
TEST_F(TerminalRunTest, TheLogBeginsWithTheCaptionAndTheCommandLine) {
    InstallPayload({{"package.tar", Bytes("package")}}, "AUF", testing::ReleaseVersion());
    EXPECT_EQ(Run(TwoFiles), 0);
    const std::vector<std::string> log = LogLines();
    // Stops the test here when lines are missing, because the checks below index the list
    // directly.
    ASSERT_GE(log.size(), 3u);
    EXPECT_TRUE(log[1].ends_with(
        "\ti\tОбновление встроенного ПО (firmware) УСПД КВИРОН-7 до версии 13.997"))
        << log[1];
    EXPECT_TRUE(log[2].ends_with("\ti\tКомандная строка [kviron-update auto]")) << log[2];
}

TEST_F(TerminalRunTest, PlainProgressAndTheSuccessBox) {
    // Each step is 100 of 2000 bytes, or 5%. The first step is written at once, 10% opens a new
    // tenth, 15% is passed over and 20% is written again.
    EXPECT_EQ(Run(TwoFiles), 0);
    const std::string expected =
        "Передано 5% 100 Б из 2,0 КБ\n"  // the first step, then one line a tenth
        "Передано 10% 200 Б из 2,0 КБ\n"
        "Передано 20% 400 Б из 2,0 КБ\n";
    EXPECT_NE(printed_.find(expected), std::string::npos) << printed_;
    EXPECT_NE(printed_.find("Передано 50% 1000 Б из 2,0 КБ\n"), std::string::npos) << printed_;
    EXPECT_NE(printed_.find("Передано 100% 2,0 КБ из 2,0 КБ\nОперация успешно завершена\n"),
              std::string::npos)
        << printed_;
}

TEST_F(TerminalRunTest, RepeatedFailuresArePrintedOnceAndQuietPrintsOnlyTheEnd) {
    const LinkSession failing = [](UpdateThread&) {
        throw Error(ErrorKind::Io, "Не удалось подключиться");
    };
    EXPECT_EQ(Run(failing), 1);
    // Only the second failure is printed with its number; the blank after the 3 in the check below
    // keeps "попытка 30" and the like from matching.
    EXPECT_NE(printed_.find("Ошибка: Не удалось подключиться — попытка 2 из 101\n"),
              std::string::npos)
        << printed_;
    EXPECT_EQ(printed_.find("попытка 3 "), std::string::npos) << printed_;
    // The report keeps every attempt in the same form, the last one (printed bare) too.
    std::string failures;
    for (int attempt = 0; attempt < 101; ++attempt)
        failures += "Ошибка: Не удалось подключиться\r\n";
    const std::string report = Report();
    EXPECT_TRUE(report.ends_with("\r\n" + failures)) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1 + 101);  // the caption first

    EXPECT_EQ(Run(failing, {"--quiet"}), 1);
    EXPECT_EQ(printed_,
              "Не удалось подключиться\nИтог: ошибка, отказ от обновления или неверная командная "
              "строка (код 1)\n");

    // Quiet and updated: nothing at all. Quiet and refused: the refusal, then the outcome.
    EXPECT_EQ(Run(TwoFiles, {"--quiet"}), 0);
    EXPECT_EQ(printed_, "");
    // A refusal shown without an exception also gives code 1, and its \r\n is printed as a plain
    // newline.
    EXPECT_EQ(
        Run([](UpdateThread& s) { s.ShowFailureMessage("Менять\r\nне следует"); }, {"--quiet"}), 1);
    EXPECT_EQ(printed_,
              "Менять\nне следует\nИтог: ошибка, отказ от обновления или неверная командная "
              "строка (код 1)\n");
}

TEST_F(TerminalRunTest, TheDeadlineCancelsAsASignalDoes) {
    // Polls for cancellation every 10 ms and gives up after 3000 rounds, about 30 s. A cancel that
    // never arrives thus fails the test by its code and time limit instead of hanging it.
    const LinkSession waiting = [](UpdateThread& s) {
        for (int i = 0; i < 3000 && !s.Terminated(); ++i) s.SleepMs(10);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(waiting, {"--deadline", "1"}), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const std::string limit = "Истекло время работы, заданное параметром --deadline: 1 с";
    EXPECT_TRUE(printed_.ends_with(limit + "\nПроцедура прервана пользователем\n"
                                           "Итог: процедура прервана пользователем (код 2)\n"))
        << printed_;
    EXPECT_NE(Report().find(limit + "\r\nПроцедура прервана пользователем\r\n"), std::string::npos);

    // SIGTERM during the session: the same end without the time limit's line.
    std::thread stopper([] {
        // Gives the run time to begin. A signal raised before its handler is in place would take
        // the default action and end the whole test program.
        std::this_thread::sleep_for(300ms);
        std::raise(SIGTERM);
    });
    EXPECT_EQ(Run(waiting), 2);
    // A std::thread that is still joinable when destroyed terminates the program.
    stopper.join();
    EXPECT_TRUE(
        printed_.ends_with("Процедура прервана пользователем\n"
                           "Итог: процедура прервана пользователем (код 2)\n"))
        << printed_;
    EXPECT_EQ(printed_.find("--deadline"), std::string::npos);
}

TEST_F(TerminalRunTest, OnATerminalTheBarEndsWithANewlineBeforeTheNextLine) {
    EXPECT_EQ(Run(TwoFiles, {}, true), 0);
    EXPECT_NE(printed_.find("\r100% 2,0 КБ из 2,0 КБ\x1b[K\nОперация успешно завершена\n"),
              std::string::npos)
        << printed_;
    EXPECT_EQ(printed_.find("Передано"), std::string::npos);
}

}  // namespace
}  // namespace kviron
