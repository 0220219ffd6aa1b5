// The progress of a session as the terminal front end prints it. On a terminal one line is
// redrawn in place ("\r" and erase to the end of the line) at most ten times a second; elsewhere
// (a log file, cron mail) a plain line is written at every tenth of the total and when a file is
// finished. Each call returns the text to write, possibly empty; the caller writes it.
//
// The line: percent of the session's total, bytes done and total, the rate and the time left
// ("45% 8,1 из 18,0 МБ, 2,1 МБ/с, осталось 0:08"); rate and time left appear once half a second
// of transfer has been measured.
//
// Not thread-safe: the front end calls it on the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace kviron {

// "512 Б", "8,1 КБ", "18,0 МБ", "1,2 ГБ" (powers of 1024, one decimal after the comma).
std::string ByteCountText(std::int64_t bytes);
// "0:08", "12:34", "1:02:03".
std::string DurationText(double seconds);
// The progress line's text without line control.
std::string ProgressText(std::int64_t maximum, std::int64_t position, double bytesPerSecond);

class ProgressMeter {
  public:
    explicit ProgressMeter(bool terminal) : terminal_(terminal) {}

    // A new position of `maximum`; `now` in seconds on a steady clock.
    std::string Update(std::int64_t maximum, std::int64_t position, double now);
    // A file has been finished (plain form: a line unless this position was just written).
    std::string FileDone(double now);
    // Before another line is written: ends a progress line drawn on the terminal with a newline,
    // so that it stays visible above. Empty when none is drawn.
    std::string EndLine();
    // A new session: rates and tenths start again.
    void Reset();

  private:
    double Rate(double now) const;
    std::string Line(double now) const;
    std::string Redraw(double now);

    bool terminal_;
    std::int64_t maximum_ = 0;
    std::int64_t position_ = 0;
    std::int64_t startPosition_ = 0;
    double startTime_ = -1;
    double lastDraw_ = -1;
    bool drawn_ = false;             // a progress line is on the terminal, not yet ended
    std::string drawnText_;          // what it shows
    int tenthsWritten_ = -1;         // plain form: the last tenth written
    std::int64_t lastWritten_ = -1;  // plain form: the position of the last line
};

}  // namespace kviron
