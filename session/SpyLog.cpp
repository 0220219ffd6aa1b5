/*
 * Keeps the session log as time-stamped lines, either in a file or in memory, and reads them back.
 * LogStart picks the place and clears the previous state, so it comes before the lines that are to
 * be kept. LogLine takes the time from HiResClock, formats it, and hands the finished line to
 * StoreLine; LogLines and ForEachLogLine split the stored text into lines again. The clock and the
 * log each have their own lock. A stamp is made before the log's lock is taken, so lines from
 * different threads may be stored slightly out of stamp order.
 */
#include "session/SpyLog.h"

#include "package/strfunc.h"
#include "platform/FileDescriptor.h"
#include "platform/OwnFile.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kviron {

namespace {

constexpr DateTime kUnixEpochDay = 25569.0L;  // 1970-01-01 in days since 1899-12-30
constexpr std::size_t kLongTextLimit = 5120;
constexpr std::size_t kReadPiece = 64 * 1024;  // ForEachLogLine reads the log file in pieces

// Nanoseconds of a clock that setting the system time does not move. Its zero point is arbitrary,
// so only differences between two readings mean anything.
std::int64_t CounterNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Local time as days with a fraction. localtime_r is called only for tm_gmtoff, the seconds east
// of UTC: at UTC+2 it adds 7200, so midnight UTC becomes 02:00.
DateTime SystemDateTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    time_t seconds = ts.tv_sec;
    localtime_r(&seconds, &local);
    const DateTime localSeconds =
        static_cast<DateTime>(ts.tv_sec + local.tm_gmtoff) + ts.tv_nsec / 1e9L;
    return kUnixEpochDay + localSeconds / 86400.0L;
}

struct ClockState {
    ClockState() { TakeBase(); }
    // Takes the base pair; the caller holds the lock (or is the constructor).
    void TakeBase() {
        timespec resolution{};
        const bool counterWorks = clock_getres(CLOCK_MONOTONIC, &resolution) == 0 &&
                                  resolution.tv_sec == 0 && resolution.tv_nsec > 0;
        // Ticks per second, matching the nanoseconds CounterNow returns; 0 marks a counter that is
        // missing or no finer than a second, and ClockNow then falls back to the system time.
        frequency = counterWorks ? 1000000000 : 0;
        usable = frequency > 100;
        if (usable) {
            // The two readings are taken back to back, because any delay between them would stay
            // in every later time as a constant offset.
            baseDateTime = SystemDateTime();
            baseCount = CounterNow();
        }
    }
    std::mutex lock;  // guards the base pair
    bool usable = false;
    std::int64_t frequency = 0;
    DateTime baseDateTime = 0;
    std::int64_t baseCount = 0;
};

// The clock starts with its first use; HiResClock::Start takes a new base at program start.
ClockState& Clock() {
    static ClockState state;
    return state;
}

// The separator that the user's locale puts between the parts of a date or a time.
char LocaleSeparator(nl_item item, char fallback) {
    // Reads the time locale from the environment into an object of its own, so the locale of the
    // process stays as it is.
    locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return fallback;
    const char* format = nl_langinfo_l(item, loc);
    char separator = fallback;
    // Skips each conversion and the blanks and takes the first other character: "%d.%m.%Y" gives
    // '.'. A format such as "%T" holds none, so the fallback stays.
    for (const char* p = format; p && *p; ++p) {
        if (*p == '%') {
            if (p[1]) ++p;
            continue;
        }
        if (*p != ' ') {
            separator = *p;
            break;
        }
    }
    // `format` belongs to `loc`, so the locale may be freed only after the scan.
    freelocale(loc);
    return separator;
}

// In file mode the lines go to `file` and `lines` stays empty; in memory mode `file` is empty. All
// fields are read and changed under `lock`.
struct LogState {
    std::mutex lock;
    bool fileMode = false;
    std::filesystem::path file;
    OwnFileIdentity identity;  // the file the log created; never written through another
    bool writeFailed = false;  // a failed write was told on stderr (once)
    std::vector<std::string> lines;
};

LogState& Log() {
    static LogState state;
    return state;
}

// A null result means that the line gets no tag column at all, not an empty one.
const char* TagOf(LogLevel level) {
    switch (level) {
        case llInfo:
            return "i";
        case llPacketIn:
            return "<-";
        case llPacketOut:
            return "->";
        case llHttpIn:
            return "<=";
        case llHttpOut:
            return "=>";
        case llError:
            return "*";
        case llPlain:
            break;
    }
    return nullptr;
}

// Tells the operator on stderr that the log file cannot be kept (a full or read-only disk, a
// name taken by a link or another user's file); the log itself may be where the problem is.
void TellLogProblem(const std::filesystem::path& file, const std::string& problem) {
    std::fprintf(stderr, "kviron-update: журнал сеанса %s не записан: %s\n", file.c_str(),
                 problem.c_str());
}

// Appends to the log file, creating it anew when it has gone; the name is written only while it
// names the file the log created. Errors lose the line; the first one is told on stderr.
void AppendToFile(LogState& log, std::string_view line) {
    std::string problem;
    FileDescriptor fd = AppendToOwnFile(log.file, log.identity, problem);
    // The cause is recognised by its text, so this literal must match the wording AppendToOwnFile
    // reports; with any other problem the file is not created anew.
    if (!fd.valid() && problem == "нет файла") fd = CreateOwnFile(log.file, problem, &log.identity);
    if (fd.valid() && !WriteAll(fd.get(), line)) problem = std::strerror(errno);
    if (!fd.valid() || !problem.empty()) {
        if (!log.writeFailed) TellLogProblem(log.file, problem);
        log.writeFailed = true;
    }
}

// Stores one finished line (without its line end); the caller holds the log's lock.
void StoreLine(LogState& log, std::string line) {
    if (log.fileMode) {
        // Only the file carries line ends; lines in memory are stored bare, and both readers strip
        // the ends again.
        line += "\r\n";
        AppendToFile(log, line);
    } else {
        log.lines.push_back(std::move(line));
    }
}

std::string DateText(DateTime dateTime) {
    // The value is already local time, so gmtime_r is used to split it without shifting it a
    // second time. For example, 25570.5 is 1.5 days or 129600 seconds after the epoch, which gives
    // 02/01/1970 with '/' as separator.
    const time_t seconds = static_cast<time_t>(std::floor((dateTime - kUnixEpochDay) * 86400.0L));
    tm day{};
    gmtime_r(&seconds, &day);
    const char sep = LocaleSeparator(D_FMT, '/');
    char text[32];
    std::snprintf(text, sizeof text, "%.2d%c%.2d%c%.4d", day.tm_mday, sep, day.tm_mon + 1, sep,
                  day.tm_year + 1900);
    return text;
}

}  // namespace

void HiResClock::Start() {
    ClockState& clock = Clock();
    std::lock_guard<std::mutex> guard(clock.lock);
    clock.TakeBase();
}

bool HiResClock::Usable() {
    ClockState& clock = Clock();
    std::lock_guard<std::mutex> guard(clock.lock);
    return clock.usable;
}

// Adds the time elapsed on the counter to the base: 43200 seconds after the base the result is
// larger by 0.5. A change of the system time or of the daylight saving offset therefore shows only
// after a new base is taken.
DateTime HiResClock::ClockNow() {
    ClockState& clock = Clock();
    std::lock_guard<std::mutex> guard(clock.lock);
    if (!clock.usable) return SystemDateTime();
    const std::int64_t elapsed = CounterNow() - clock.baseCount;
    return clock.baseDateTime +
           static_cast<DateTime>(elapsed) / static_cast<DateTime>(clock.frequency) / 86400.0L;
}

std::string HiResClock::FormatStamp(DateTime dateTime) {
    char text[40];
    // Usable takes and releases the clock's lock itself, so this must not be called with that lock
    // held.
    if (Usable()) {
        // The whole value is rounded before it is split, so a fraction of 0.9999996 s carries into
        // the next second instead of printing as 1000000. The remainder by 24 drops the days:
        // 25569.5 gives 12:00:00.000000.
        const std::int64_t us = std::llround(dateTime * 86400000000.0L);
        std::snprintf(
            text, sizeof text, "%.2d:%.2d:%.2d.%.6d", static_cast<int>((us / 3600000000LL) % 24),
            static_cast<int>((us / 60000000LL) % 60), static_cast<int>((us % 60000000LL) / 1000000),
            static_cast<int>(us % 1000000));
        return text;
    }
    // Without the fine counter the stamp has three decimals, cut off rather than rounded, and uses
    // the locale's separator.
    const std::int64_t ms = static_cast<std::int64_t>(std::floor(dateTime * 86400000.0L));
    const char sep = LocaleSeparator(T_FMT, ':');
    std::snprintf(text, sizeof text, "%.2d%c%.2d%c%.2d.%.3d", static_cast<int>((ms / 3600000) % 24),
                  sep, static_cast<int>((ms / 60000) % 60), sep, static_cast<int>((ms / 1000) % 60),
                  static_cast<int>(ms % 1000));
    return text;
}

std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "Ошибка" is 12
        // bytes but 6 characters.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string CrLfAsBlanks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the pair CR LF turns into one blank, "a\r\nb" into "a b"; a CR or LF standing alone
        // is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            result += ' ';
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

void LogStart(std::string_view commandLine, const std::filesystem::path& folder) {
    LogState& log = Log();
    const DateTime now = HiResClock::ClockNow();
    // Built before the log's lock is taken, as in LogLine, so the clock's lock is not requested
    // while the log's is held.
    std::string begin = HiResClock::FormatStamp(now) + "\t" + DateText(now) + "\tBegin";
    std::lock_guard<std::mutex> guard(log.lock);
    log.lines.clear();
    log.fileMode = false;
    log.file.clear();
    log.writeFailed = false;
    // The word switches the file on wherever it stands in the command line, in upper or lower
    // case.
    if (ContainsIgnoringCase(commandLine, "comlog")) {
        const std::filesystem::path file = folder / "comlog.txt";
        std::string problem;
        // This descriptor closes at the end of the block. Later lines open the file again through
        // AppendToFile, which relies on the identity stored here.
        const FileDescriptor fd = CreateOwnFile(file, problem, &log.identity);
        if (fd.valid()) {
            log.fileMode = true;
            log.file = file;
        } else {
            // fileMode is still false at this point, so the lines, beginning with the one below,
            // collect in memory.
            TellLogProblem(file, problem + "; журнал ведётся в памяти");
        }
    }
    StoreLine(log, std::move(begin));
}

void LogLine(std::string_view text, LogLevel level) {
    try {
        std::string line = HiResClock::FormatStamp(HiResClock::ClockNow());
        line += '\t';
        if (const char* tag = TagOf(level)) {
            line += tag;
            line += '\t';
        }
        const std::size_t characters = CharacterCount(text);
        // A text of 5119 characters is logged in full; from 5120 on, only its character count is
        // written in its place.
        if (characters >= kLongTextLimit) {
            line += std::to_string(characters) + " байт";
        } else {
            line += text;
        }
        LogState& log = Log();
        std::lock_guard<std::mutex> guard(log.lock);
        StoreLine(log, std::move(line));
    } catch (...) {
        // The log never fails its caller; the line is lost.
    }
}

std::vector<std::string> LogLines() {
    LogState& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    // Returns a copy made under the lock, so the caller can go through it while other threads keep
    // logging.
    if (!log.fileMode) return log.lines;
    std::vector<std::string> lines;
    std::ifstream in(log.file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        // CR LF counts as one line end: in "a\r\nb" the end is found at 1 and the next line starts
        // at 3. A line end at the very end of the file adds no empty last line.
        start =
            end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

// `visit` runs while the log's lock is held, so it must not call LogLine or another log function,
// which would wait for the same lock. The view it receives is valid only during the call, since
// the buffers behind it are reused.
void ForEachLogLine(const std::function<void(std::string_view line)>& visit) {
    LogState& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    if (!log.fileMode) {
        for (const std::string& line : log.lines) visit(line);
        return;
    }
    const FileDescriptor fd(::open(log.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return;
    // A line is split at CR LF, CR or LF, as LogLines does; `partial` holds the start of a line
    // that runs on into the next piece, `skipLf` a CR that ended the previous piece.
    std::vector<char> buffer(kReadPiece);
    std::string partial;
    bool skipLf = false;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is repeated; any other error ends the loop like the end
        // of the file, and a line already begun is still delivered below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        if (skipLf && piece.front() == '\n') start = 1;
        skipLf = false;
        while (start < piece.size()) {
            const std::size_t end = piece.find_first_of("\r\n", start);
            if (end == std::string_view::npos) {
                partial.append(piece.substr(start));
                break;
            }
            // A line that lies wholly within one piece is passed on without copying; only a line
            // crossing a border is put together in `partial`.
            if (partial.empty()) {
                visit(piece.substr(start, end - start));
            } else {
                partial.append(piece.substr(start, end - start));
                visit(partial);
                partial.clear();
            }
            start = end + 1;
            if (piece[end] == '\r') {
                // The LF belonging to this CR may open the next piece. With "ab\r" followed by
                // "\ncd\r\n", the LF is skipped there, and the lines are "ab" and "cd" with no
                // empty one between.
                if (start == piece.size()) {
                    skipLf = true;
                } else if (piece[start] == '\n') {
                    ++start;
                }
            }
        }
    }
    // The last line may have no line end, and the loop alone would drop it.
    if (!partial.empty()) visit(partial);
}

bool LogInFile() {
    LogState& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.fileMode;
}

// Empty while the log is kept in memory.
std::filesystem::path LogFilePath() {
    LogState& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.file;
}

void LogEnd() {
    LogLine("Finish", llPlain);
    LogState& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity. In memory mode the lines cannot be read after this; a log file stays readable.
    if (!log.fileMode) std::vector<std::string>().swap(log.lines);
}

}  // namespace kviron
