/*
 * Writes per-device lines, a two-line status block and a closing table to one stream. All output
 * passes through Print, which erases the block, writes the new lines where it stood and draws the
 * block again below them from the counts that Status stored last. blockLines_ tells the next erase
 * how far up to go, so other output to the same terminal between two calls would make it erase the
 * wrong lines. Summary sets the stored total to zero, which keeps the block from coming back.
 */
#include "fleet/FleetView.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace kviron::fleet {

namespace {

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

std::string Duration(double seconds) {
    // Rounds to the nearest second first, so 59.6 becomes 60 and reads as 1 min 0 s. From an hour
    // up the seconds are dropped: 3725 gives 1 h 2 min.
    const long whole = static_cast<long>(seconds + 0.5);
    if (whole < 60) return std::to_string(whole) + " с";
    if (whole < 3600)
        return std::to_string(whole / 60) + " мин " + std::to_string(whole % 60) + " с";
    return std::to_string(whole / 3600) + " ч " + std::to_string(whole % 3600 / 60) + " мин";
}

std::string Padded(std::string_view text, std::size_t width) {
    std::string padded(text);
    // Padding goes by characters, not bytes: a Cyrillic letter takes two bytes in UTF-8, and a
    // byte count would leave the columns ragged.
    const std::size_t shown = TextWidth(text);
    if (shown < width) padded.append(width - shown, ' ');
    return padded;
}

// Each line of `lines` cut to `width` characters.
std::string WithinWidth(std::string_view lines, std::size_t width) {
    std::string cut;
    std::size_t column = 0;
    for (const char c : lines) {
        if (c == '\n') {
            // Only the first byte of a character advances the column. With a width of 3, the
            // fourth character's first byte raises it to 4 and is dropped; its continuation bytes
            // then fall into the next branch and go too, so no character is cut in half. Newlines
            // are kept even after a cut, which preserves the line count.
            column = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++column > width) {
            continue;
        } else if (column > width) {
            continue;
        }
        cut += c;
    }
    return cut;
}

bool IsFailure(const RunRecord& record) {
    // Devices that never started or were cancelled are neither successes nor failures here, so
    // they get no error text and no place in the failed list.
    return record.outcome != "not_started" && record.outcome != "cancelled" &&
           !Succeeded(record.outcome, record.check);
}

}  // namespace

std::size_t TextWidth(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Bytes of the form 10xxxxxx continue a character and are not counted.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

FleetView::FleetView(std::FILE* out, bool terminal, bool quiet, bool check)
    : out_(out), terminal_(terminal), quiet_(quiet), check_(check) {}

void FleetView::Print(std::string_view lines) {
    ClearBlock();
    std::fwrite(lines.data(), 1, lines.size(), out_);
    DrawBlock();
    std::fflush(out_);
}

void FleetView::ClearBlock() {
    if (blockLines_ == 0) return;
    // Moves the cursor up by the block's lines, then to column one, and erases to the end of the
    // screen. This relies on the cursor standing at the start of the line just below the block, so
    // whatever is printed has to end with a newline.
    const std::string up = "\x1b[" + std::to_string(blockLines_) + "A\r\x1b[J";
    std::fwrite(up.data(), 1, up.size(), out_);
    blockLines_ = 0;
}

void FleetView::DrawBlock() {
    // The total is zero before the first Status and after Summary.
    if (!terminal_ || quiet_ || counts_.total == 0) return;
    const FleetCounts& c = counts_;
    std::string block = "Готово " + std::to_string(c.done) + " из " + std::to_string(c.total) +
                        (check_ ? ": " : ": обновлено " + std::to_string(c.updated) + ", ") +
                        "уже на этой версии " + std::to_string(c.current) + ", с ошибкой " +
                        std::to_string(c.failed) + "\n";
    block += "Идёт " + std::to_string(c.running) + ", ждут " + std::to_string(c.waiting);
    // The estimate needs a rate above zero, hence both conditions. 30 devices ended in 120 s give
    // 15.0 a minute; with 45 running or waiting, 45 * 60 / 15 = 180 s are left. Devices done in
    // earlier runs are not in endedThisRun, as they would inflate the rate.
    if (c.endedThisRun > 0 && c.elapsedSeconds > 0) {
        const double perMinute = static_cast<double>(c.endedThisRun) * 60 / c.elapsedSeconds;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", perMinute);
        block += "; " + std::string(rate) + " УСПД/мин, осталось ~" +
                 Duration(static_cast<double>(c.running + c.waiting) * 60 / perMinute);
    }
    block += "\n";
    // A line wider than the terminal would wrap, and the block would not be found again.
    winsize size{};
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        block = WithinWidth(block, size.ws_col - 1);
    }
    std::fwrite(block.data(), 1, block.size(), out_);
    // Must equal the number of newlines written above, or ClearBlock erases too much or too
    // little.
    blockLines_ = 2;
}

void FleetView::Ended(const RunRecord& record) {
    if (quiet_ && !IsFailure(record)) return;
    std::string line =
        record.name + ": " + OutcomeText(record.outcome) + " (" + Seconds(record.seconds) + " с)";
    if (IsFailure(record) && record.lastError) line += " — " + *record.lastError;
    Print(line + "\n");
}

void FleetView::Note(std::string_view line) {
    Print(std::string(line) + "\n");
}

void FleetView::Status(const FleetCounts& counts, bool now) {
    // Stored even when nothing is drawn now, so the next Ended or Note redraws the block with
    // fresh numbers.
    counts_ = counts;
    if (!terminal_) return;
    // A negative drawnAt_ means Status has not drawn yet, so the first call is not held back.
    if (!now && drawnAt_ >= 0 && counts.elapsedSeconds - drawnAt_ < 0.5) return;
    drawnAt_ = counts.elapsedSeconds;
    Print("");
}

void FleetView::Summary(const std::vector<RunRecord>& records) {
    counts_.total = 0;  // the block is not drawn again
    std::map<std::pair<int, std::string>, int> byOutcome;
    for (const RunRecord& record : records) {
        // The order number comes first in the key, so the map sorts the table by it and not by
        // alphabet.
        ++byOutcome[{OutcomeOrder(record.outcome), OutcomeText(record.outcome)}];
    }
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& [key, count] : byOutcome) counts.emplace_back(key.second, count);
    std::size_t width = 0;
    for (const auto& [text, count] : counts) width = std::max(width, TextWidth(text));
    std::string summary = "Итог (" + std::to_string(records.size()) + " УСПД):\n";
    for (const auto& [text, count] : counts) {
        summary += "  " + Padded(text, width) + "  " + std::to_string(count) + "\n";
    }
    std::string failures;
    for (const RunRecord& record : records) {
        if (!IsFailure(record)) continue;
        failures += "  " + record.name + ": " +
                    record.lastError.value_or(OutcomeText(record.outcome)) + "\n";
    }
    if (!failures.empty()) summary += "Неудачные УСПД:\n" + failures;
    Print(summary);
}

}  // namespace kviron::fleet
