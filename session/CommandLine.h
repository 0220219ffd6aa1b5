// The command line and automatic mode. Read once at program start, after the session log has
// started and before the window exists; fixed for the rest of the run.
//
//   "auto" (first four characters, any case) starts the session by itself, answers no dialogs and
//   closes the window afterwards; "auto:FILE" also writes the report file FILE (emptied at start).
//   Only the first such argument counts.
//
// Thread rules: ReadCommandLine runs once on the main thread; the readers and ReportLine may be
// called from any thread afterwards.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kviron {

// The process's whole command line as one text: the arguments (program path first) joined by
// blanks, an argument containing a blank or being empty enclosed in double quotes.
std::string WholeCommandLine(int argc, const char* const* argv);

// Sets AutoMode, SkipCheck and ReportFileName from the arguments (without the program path) and
// creates the report file empty. An error creating the file is ignored (its lines are then lost).
void ReadCommandLine(std::span<const std::string> arguments);

bool AutoMode();
// An argument contains "skipcheck" (any letter case): the HTTP session reads no file back.
bool SkipCheck();
// The report file as an absolute path (a relative name is taken from the current folder at
// start), or empty text when there is none.
const std::string& ReportFileName();

// Appends `text` and CR LF to the report file when there is one. Never fails; a report file that
// was deleted while the program runs is not created again.
void ReportLine(std::string_view text);

}  // namespace kviron
