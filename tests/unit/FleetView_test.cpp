/*
 * Checks the exact text a FleetView writes: device lines, the status block redrawn on a terminal,
 * and the closing summary. Each test hands the view a temporary file, feeds it records and counts
 * made by the helpers, and compares everything written with the expected string. The ViewOutput is
 * declared before the view, so the file stays open for as long as the view exists.
 */
#include "fleet/FleetView.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kviron::fleet {
namespace {

// What a view wrote into a temporary file.
class ViewOutput {
  public:
    ViewOutput() : file_(std::tmpfile()) {}
    ~ViewOutput() { std::fclose(file_); }
    std::FILE* file() const { return file_; }
    // A stream that was written to needs a flush or a seek before it is read. Reading starts at
    // the beginning of the file, so the text also holds the escape sequences and the blocks they
    // erase.
    std::string Text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            text.append(buffer, n);
        }
        return text;
    }

  private:
    std::FILE* file_;
};

RunRecord Record(const char* name, const char* outcome, const char* lastError = nullptr) {
    RunRecord record;
    record.name = name;
    record.outcome = outcome;
    record.seconds = 12.34;
    if (lastError) record.lastError = lastError;
    return record;
}

// The numbers agree with kBlock: 4 done, 2 running and 4 waiting make 10; 4 ended in 60 seconds
// give 4.0 a minute, and the 6 left then take 1.5 minutes.
FleetCounts Counts() {
    FleetCounts counts;
    counts.total = 10;
    counts.done = 4;
    counts.updated = 3;
    counts.failed = 1;
    counts.running = 2;
    counts.waiting = 4;
    counts.endedThisRun = 4;
    counts.elapsedSeconds = 60;
    return counts;
}

constexpr const char* kBlock =
    "Готово 4 из 10: обновлено 3, уже на этой версии 0, с ошибкой 1\n"
    "Идёт 2, ждут 4; 4.0 УСПД/мин, осталось ~1 мин 30 с\n";

TEST(FleetView, TerminalRedrawsTheBlockUnderEachDeviceLine) {
    const ViewOutput output;
    FleetView view(output.file(), true, false, false);
    view.Status(Counts(), true);
    view.Ended(Record("d1", "updated"));
    // The sequence goes up the two lines of the block, returns to the first column and clears to
    // the end of the screen, so the device line takes the old block's place and a new block
    // follows.
    EXPECT_EQ(output.Text(),
              std::string(kBlock) + "\x1b[2A\r\x1b[J" + "d1: обновлено (12.3 с)\n" + kBlock);
}

TEST(FleetView, PlainAndQuietOutput) {
    struct Case {
        bool terminal;
        bool quiet;
        std::string expected;
    } const cases[] = {
        {false, false,
         "d1: обновлено (12.3 с)\nd2: ошибка (12.3 с) — Нет связи\n"
         "d3: прервано (12.3 с)\n"},
        {false, true, "d2: ошибка (12.3 с) — Нет связи\n"},
        {true, true, "d2: ошибка (12.3 с) — Нет связи\n"},
    };
    for (const Case& c : cases) {
        const ViewOutput output;
        FleetView view(output.file(), c.terminal, c.quiet, false);
        view.Status(Counts(), true);
        view.Ended(Record("d1", "updated"));
        view.Ended(Record("d2", "failed", "Нет связи"));
        view.Ended(Record("d3", "cancelled", "Процедура прервана пользователем"));
        EXPECT_EQ(output.Text(), c.expected) << c.terminal << c.quiet;
    }
}

TEST(FleetView, SummaryByOutcomeAndTheFailedDevices) {
    const ViewOutput output;
    FleetView view(output.file(), false, false, false);
    // d6 has no error text, so its line falls back to the word for the outcome.
    view.Summary({Record("d1", "updated"), Record("d2", "failed", "Нет связи"),
                  Record("d3", "current"), Record("d4", "updated"), Record("d5", "not_started"),
                  Record("d6", "failed")});
    EXPECT_EQ(output.Text(),
              "Итог (6 УСПД):\n"
              "  обновлено           2\n"
              "  уже на этой версии  1\n"
              "  ошибка              2\n"
              "  не запускалось      1\n"
              "Неудачные УСПД:\n"
              "  d2: Нет связи\n"
              "  d6: ошибка\n");
}

}  // namespace
}  // namespace kviron::fleet
