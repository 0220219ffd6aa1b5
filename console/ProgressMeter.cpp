/*
 * Turns byte positions into progress text, with all timing taken from the caller's clock. Update
 * stores the position and decides whether a line is due; FileDone reports that stored position
 * again at a file's end. Both build the text through Line, and on a terminal they pass it through
 * Redraw, which remembers what is shown until EndLine closes it.
 */
#include "console/ProgressMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kviron {

namespace {

constexpr double kRedrawInterval = 0.1;
constexpr double kRateAfter = 0.5;

std::string OneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string result = text;
    for (char& c : result) {
        if (c == '.') c = ',';
    }
    return result;
}

}  // namespace

std::string ByteCountText(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " Б";
    const char* const units[] = {"КБ", "МБ", "ГБ", "ТБ"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // Stops at the last unit, so larger values just grow. 18874368 bytes become 18432, then 18,
    // giving "18,0 МБ".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return OneDecimal(value) + " " + units[unit];
}

std::string DurationText(double seconds) {
    // Rounded up so that 0.2 seconds left shows as 0:01; 0:00 means nothing is left.
    const long long whole = seconds <= 0 ? 0 : static_cast<long long>(std::ceil(seconds));
    char text[48];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

std::string ProgressText(std::int64_t maximum, std::int64_t position, double bytesPerSecond) {
    // Integer division rounds down: 999 of 1000 is 99%, and 100% appears only once the maximum is
    // reached.
    const int percent =
        maximum <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(100, position * 100 / maximum));
    std::string line =
        std::to_string(percent) + "% " + ByteCountText(position) + " из " + ByteCountText(maximum);
    if (bytesPerSecond > 0) {
        line += ", " + ByteCountText(static_cast<std::int64_t>(bytesPerSecond)) + "/с";
        if (position < maximum) {
            line += ", осталось " +
                    DurationText(static_cast<double>(maximum - position) / bytesPerSecond);
        }
    }
    return line;
}

double ProgressMeter::Rate(double now) const {
    const double elapsed = now - startTime_;
    // Zero stands for "not known yet" and makes ProgressText leave out both rate and time left.
    // Otherwise the rate is the average since the start point, not a momentary speed.
    if (startTime_ < 0 || elapsed < kRateAfter || position_ <= startPosition_) return 0;
    return static_cast<double>(position_ - startPosition_) / elapsed;
}

std::string ProgressMeter::Line(double now) const {
    return ProgressText(maximum_, position_, Rate(now));
}

std::string ProgressMeter::Update(std::int64_t maximum, std::int64_t position, double now) {
    if (maximum <= 0) return {};
    if (maximum != maximum_) {
        // Another total: another session or pass; tenths count again.
        maximum_ = maximum;
        tenthsWritten_ = -1;
        lastWritten_ = -1;
    }
    // A position that moves back starts the measurement again. Bytes before the start point don't
    // count: from 4 MB to 10 MB in 2 seconds is 3 MB/s.
    if (startTime_ < 0 || position < position_) {
        startTime_ = now;
        startPosition_ = position;
    }
    position_ = position;
    const bool complete = position >= maximum;
    if (terminal_) {
        // The final position skips the interval, so the full line is not lost to it.
        if (drawn_ && !complete && now - lastDraw_ < kRedrawInterval) return {};
        return Redraw(now);
    }
    const int tenths = static_cast<int>(std::min<std::int64_t>(10, position * 10 / maximum));
    // A jump from 12 to 47 of 100 writes one line, for tenth 4; the next is due at 50.
    if (tenths <= tenthsWritten_ || position == lastWritten_) return {};
    tenthsWritten_ = tenths;
    lastWritten_ = position;
    return "Передано " + Line(now) + "\n";
}

std::string ProgressMeter::FileDone(double now) {
    if (maximum_ <= 0) return {};
    if (terminal_) {
        if (drawn_ && now - lastDraw_ < kRedrawInterval) return {};
        return Redraw(now);
    }
    if (position_ == lastWritten_) return {};
    lastWritten_ = position_;
    // Counts this tenth as written: after a file's end at 32 of 100, Update stays silent until 40.
    tenthsWritten_ = static_cast<int>(std::min<std::int64_t>(10, position_ * 10 / maximum_));
    return "Передано " + Line(now) + ", файл передан\n";
}

std::string ProgressMeter::Redraw(double now) {
    std::string line = Line(now);
    // The same text again (a file's end, the bar filled at the end) is not drawn twice.
    if (drawn_ && line == drawnText_) return {};
    lastDraw_ = now;
    drawn_ = true;
    drawnText_ = line;
    return "\r" + line + "\x1b[K";
}

std::string ProgressMeter::EndLine() {
    if (!drawn_) return {};
    // With no line drawn, the next Update draws at once, whatever the interval or the previous
    // text.
    drawn_ = false;
    drawnText_.clear();
    return "\n";
}

void ProgressMeter::Reset() {
    maximum_ = 0;
    position_ = 0;
    startPosition_ = 0;
    startTime_ = -1;
    tenthsWritten_ = -1;
    lastWritten_ = -1;
}

}  // namespace kviron
