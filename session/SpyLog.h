// The session log: the one trace of everything the program does, written by every module through
// LogLine. It lives in the file "comlog.txt" of the current folder when the command line contains
// "comlog" (any letter case), otherwise in memory; either way LogLines gives the whole text back
// (for the support mail). HiResClock gives the microsecond time stamps of the lines.
//
// Thread rules: LogLine, LogLines and the clock may be called from any thread. LogStart and
// LogEnd are called once, at program start and end, while no other thread logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kviron {

// The second column of a line.
enum LogLevel : std::uint8_t {
    llInfo = 0,       // "i"  steps, decisions, messages shown to the operator
    llPacketIn = 1,   // "<-" bytes received on a serial, modem or TCP link
    llPacketOut = 2,  // "->" bytes sent on such a link
    llHttpIn = 3,     // "<=" an answer of the device's web server
    llHttpOut = 4,    // "=>" a request to the device's web server
    llError = 5,      // "*"  errors and cancellation
    llPlain = 6,      // no column: the closing line
};

// A local date-time: days since 1899-12-30 with the time of day as fraction. Extended precision
// keeps whole microseconds exact at present-day dates.
using DateTime = long double;

// A wall clock with microsecond resolution: the local date-time at Start plus the elapsed time of
// the monotonic counter, so stamps do not follow later changes of the system clock.
class HiResClock {
  public:
    // Takes the base pair (local date-time and counter value). Called at program start.
    static void Start();
    // The current local date-time as days since 1899-12-30 with the time as fraction.
    static DateTime ClockNow();
    // "HH:MM:SS.uuuuuu" of a date-time (microseconds rounded to nearest), or "HH:MM:SS.zzz" with
    // the system's time separator when the counter is not usable.
    static std::string FormatStamp(DateTime dateTime);
    static bool Usable();
};

// Number of characters (UTF-8 code points) of a text; the log's and the device's length limits
// count characters.
std::size_t CharacterCount(std::string_view text);

// The text with every CR LF pair replaced by one blank: how a multi-line message is logged.
std::string CrLfAsBlanks(std::string_view text);

// Starts the log: file mode when `commandLine` contains "comlog" in any letter case and
// "comlog.txt" can be created in `folder` (emptied when it is this user's own file; a link or
// another user's file there is replaced, never written through: see platform/OwnFile.h), memory
// mode otherwise, said on stderr. A line that cannot be written (a full disk) is lost; the first
// such loss is said on stderr.
// Writes the begin line (stamp, date "DD/MM/YYYY" with the system's date separator, "Begin").
// Calling it again starts a new log (tests).
void LogStart(std::string_view commandLine,
              const std::filesystem::path& folder = std::filesystem::current_path());

// Appends one line: stamp, TAB, tag, TAB, text (no tag column for llPlain). A text of 5120
// characters or more is replaced by its character count and " байт". Lines end with CR LF.
// Never fails: an input/output error loses the line. In file mode a deleted file is created anew.
void LogLine(std::string_view text, LogLevel level = llInfo);

// The whole log: in file mode the physical lines read back from the file, in memory mode a copy
// of the lines in the order written.
std::vector<std::string> LogLines();

// The same lines as LogLines, handed to `visit` one by one without a copy of the whole log: in
// memory mode the kept lines, in file mode the file read in 64 KiB pieces. Holds the log's lock
// throughout, so `visit` must not log (other threads' LogLine calls wait until the end); an
// exception thrown by `visit` ends the walk and passes to the caller. A file that cannot be read
// gives no lines.
void ForEachLogLine(const std::function<void(std::string_view line)>& visit);

// True while the log is kept in the file.
bool LogInFile();
// The log file's path (empty in memory mode).
std::filesystem::path LogFilePath();

// Writes the closing line ("Finish", llPlain); in memory mode the list is then released.
void LogEnd();

}  // namespace kviron
