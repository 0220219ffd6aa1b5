// What the package modules need from the program around them while they build the list of files
// to send: the session log, the operator's message boxes, and the two ways the program ends.
// The session layer implements it; tests use a recording fake.
#pragma once

#include <string_view>

namespace kviron {

class PackageHost {
  public:
    virtual ~PackageHost() = default;

    // Writes an error line (mark "*") to the session log.
    virtual void LogError(std::string_view text) = 0;
    // Shows a modal error message with a single OK button and returns when it is closed (in
    // automatic mode the host reports it instead of showing it).
    virtual void ShowError(std::string_view caption, std::string_view text) = 0;
    // Ends the whole process at once with `exitCode`: no clean-up, no other window, no further
    // log line.
    [[noreturn]] virtual void TerminateProcess(int exitCode) = 0;
    // Asks the program to end through its normal exit (closing log line included). May return;
    // the caller then unwinds with Error(ProgramEnding).
    virtual void EndProgram() = 0;
};

}  // namespace kviron
