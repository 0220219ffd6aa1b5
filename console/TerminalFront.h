// The terminal front end of unattended runs: used for automatic mode when there is no display
// and with --no-window. It creates no widgets and needs no window system. It runs the same
// unattended run as the window (the link entries from the settings and the command line, the
// session restarted after a failure up to 100 times, SIGINT and SIGTERM as Cancel, the report
// file and the session log) and tells the engineer on standard error what happens:
//
//   - a first line: the window's caption (with the payload version) and the link;
//   - the steps the window's labels show ("Обнаружена версия …", "Идет замена на …");
//   - the transfer's progress (ProgressMeter: redrawn in place on a terminal, plain lines
//     otherwise);
//   - each text the window would show in a box, and each failed attempt that is tried again;
//   - a last line with the outcome and the meaning of the exit code.
//
// With --quiet only errors are printed: error boxes at once, and when the run ends with another
// code than 0 the texts shown last and the last line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/MainLoop.h"
#include "console/ProgressMeter.h"
#include "session/Operator.h"

namespace kviron {

class SettingsStore;

// The operator interface on a terminal. `write` receives every text for standard error (whole
// lines, or the progress line's redraws); `terminal`: standard error is a terminal.
class TerminalOperator : public OperatorInterface {
  public:
    TerminalOperator(MainLoop& loop, bool terminal, bool quiet,
                     std::function<void(std::string_view)> write);

    // Called when the session returns to the start view or the program is asked to end.
    std::function<void()> OnFinish;

    // A line of the front end's own; `error`: printed with --quiet too.
    void Print(std::string_view text, bool error = false);
    // Quiet runs that end with a failure: the held texts, then nothing more is held.
    void PrintHeld();
    // A new session attempt: the progress starts again.
    void NewAttempt() { meter_.Reset(); }

    void RunOnMainThread(const std::function<void()>& step) override;
    void PostToMainThread(std::function<void()> work) override;
    void ShowBox(BoxKind kind, std::string_view caption, std::string_view text,
                 bool ownerless = false) override;
    void ShowReportedError(std::string_view text) override { Print(text, true); }
    void PlaySound(SoundKind) override {}
    void SetProgress(long long maximum, long long position) override;
    void FileFinished() override;
    void FillProgress() override;
    void ResetView() override;
    void SetFoundVersionText(std::string_view text) override;
    void SetNewVersionText(std::string_view text) override;
    bool AskAbortIgnore(std::string_view text) override;
    bool RunAuthDialog(std::string&, std::string&) override { return false; }
    bool AskYesNo(std::string_view, std::string_view) override { return false; }
    void SetClipboardText(std::string_view) override {}
    void EndProgram() override;

  private:
    double Now() const;
    void Emit(std::string_view text);

    MainLoop& loop_;
    bool quiet_;
    std::function<void(std::string_view)> write_;
    ProgressMeter meter_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::string foundText_, newText_;
    std::vector<std::string> held_;  // quiet: the texts that are printed only after a failure
    long long maximum_ = 0, position_ = 0;
};

// The whole unattended run in the terminal front end, from the caption's line to the outcome
// line; returns the exit code. `commandLine`: the whole command line for the log. Main thread;
// the log has started and the command line has been read.
int RunInTerminal(SettingsStore& settings, const std::string& commandLine);
// The same on a given terminal kind and writer (tests).
int RunInTerminal(SettingsStore& settings, const std::string& commandLine, bool terminal,
                  std::function<void(std::string_view)> write);

}  // namespace kviron
