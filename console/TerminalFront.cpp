#include "console/TerminalFront.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>

#include "package/strfunc.h"
#include "platform/FileDescriptor.h"
#include "platform/SettingsStore.h"
#include "platform/StopSignals.h"
#include "session/Caption.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/LinkEntries.h"
#include "session/ModemOptions.h"
#include "session/SessionRunner.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"

namespace kviron {

namespace {

constexpr auto kEndingLimit = std::chrono::seconds(15);
constexpr std::size_t kHeldLimit = 20;
constexpr auto kRetryLineInterval = std::chrono::seconds(10);

// A text for the terminal: CR LF and lone CR become line ends, and the text ends with one.
std::string TerminalLines(std::string_view text) {
    std::string lines;
    lines.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines += '\n';
        } else {
            lines += text[i];
        }
    }
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    // A label's text may begin with a blank to keep it off the frame.
    const std::size_t first = lines.find_first_not_of(' ');
    return (first == std::string::npos ? std::string() : lines.substr(first)) + "\n";
}

void WriteToStandardError(std::string_view text) {
    // A closed or full standard error must not stop the update.
    static_cast<void>(WriteAll(STDERR_FILENO, text));
}

// The unattended run in the terminal: a front end of the session runner that prints what the
// window would show, ended by the session's end, a signal or the time limit.
class TerminalRun : public SessionFront {
  public:
    TerminalRun(MainLoop& loop, TerminalOperator& ui, SettingsStore& settings)
        : loop_(loop), ui_(ui), settings_(settings), runner_(ui, *this) {
        ui_.OnFinish = [this] { runner_.Finish(); };
    }

    int Execute(const std::string& commandLine) {
        SetExitCode(kExitNothingDone);
        SessionSetup setup;
        setup.reportCaption = WindowCaption();
        ReportLine(setup.reportCaption);
        LogLine(setup.reportCaption);
        LogLine("Командная строка [" + commandLine + "]");
        RestoreLinkEntries(settings_, setup.entries);
        ApplyLinkOptions(CommandLineLinkOptions(), setup.entries);
        setup.kind = ChannelKindOf(setup.entries["cbCOM_Text"], ckCom);

        const StopSignalPipe signals;
        runner_.ArmDeadline();

        // The modem's options from the settings; an unreadable stored value ends the run (an
        // unattended run must not dial with guessed options). A port path that leads to no
        // terminal is refused by the runner.
        std::optional<std::string> startProblem;
        if (setup.kind == ckModem) {
            try {
                setup.modem = LoadModemOptions(settings_);
                ApplyModemLinkOptions(CommandLineLinkOptions(), setup.modem);
            } catch (const std::exception& error) {
                startProblem = error.what();
            }
        }
        const bool modemKnown = setup.kind == ckModem && !startProblem;
        ui_.Print(setup.reportCaption + " — " +
                  LinkSummary(setup.entries, modemKnown ? &setup.modem : nullptr));
        const LinkEntries entries = setup.entries;
        if (startProblem) {
            runner_.Fail(*startProblem);
        } else {
            runner_.Start(std::move(setup));
        }
        WaitForTheEnd(signals);
        return Conclude(entries);
    }

    // Every session started has ended (its end handler has run).
    bool AllEnded() const { return runner_.AllEnded(); }

    void AttemptStarting(int attempt) override {
        ui_.NewAttempt();
        if (attempt == 0) ui_.Print("Установка связи...");
    }

    void AttemptRetried(std::string_view message, int retry) override {
        // A link that fails at once fails a hundred times in a second: the same failure again is
        // printed once in ten seconds.
        const auto now = MainLoop::Clock::now();
        if (message != lastRetryMessage_ || now - lastRetryPrinted_ >= kRetryLineInterval) {
            lastRetryMessage_ = message;
            lastRetryPrinted_ = now;
            ui_.Print("Ошибка: " + CrLfAsBlanks(message) + " — попытка " +
                      std::to_string(retry + 1) + " из " + std::to_string(kRestartLimit + 1));
        }
    }

    void ReturnToStart() override { runner_.Finish(); }
    void OfferMail(bool) override {}
    void PrintError(std::string_view text) override { ui_.Print(text, true); }

    // Cancel from outside (a signal, the time limit): as the window's Cancel, reported.
    void StopAsSignal() override {
        if (runner_.Running()) runner_.Cancel(StopCause::Signal);
        runner_.Finish();
    }

  private:
    // Runs the main loop until the run has finished and its sessions have ended, acting on stop
    // signals and the deadline meanwhile.
    void WaitForTheEnd(const StopSignalPipe& signals) {
        std::optional<MainLoop::Clock::time_point> finishedAt;
        for (;;) {
            const auto now = MainLoop::Clock::now();
            if (runner_.Finished() && !finishedAt) finishedAt = now;
            if (runner_.Finished() && runner_.AllEnded()) return;
            // A session that does not end after a cancel is left behind, as the window does.
            if (finishedAt && now - *finishedAt > kEndingLimit) return;
            auto until = now + std::chrono::seconds(1);
            const std::optional<MainLoop::Clock::time_point> deadline = runner_.Deadline();
            if (deadline && !runner_.Finished()) until = std::min(until, *deadline);
            if (loop_.RunOnce(signals.ReadEnd(), until)) {
                signals.Drain();
                StopAsSignal();
            }
            if (deadline && !runner_.Finished() && MainLoop::Clock::now() >= *deadline) {
                runner_.DeadlineReached();
            }
        }
    }

    // Saves the entries and prints the outcome line; returns the exit code.
    int Conclude(const LinkEntries& entries) {
        // The entries go back as the window saves them when it closes (a value kept in clear
        // text is sealed then); the window's position stays as it was.
        try {
            if (WriteLinkEntries(settings_, entries)) settings_.Save();
        } catch (const std::exception& error) {
            LogLine(std::string("Не удалось сохранить параметры: ") + error.what(), llError);
        }
        const int code = ExitCode();
        const std::string outcome =
            "Итог: " + std::string(ExitCodeMeaning(code)) + " (код " + std::to_string(code) + ")";
        if (code != kExitUpdated) ui_.PrintHeld();
        ui_.Print(outcome, code != kExitUpdated);
        return code;
    }

    MainLoop& loop_;
    TerminalOperator& ui_;
    SettingsStore& settings_;
    SessionRunner runner_;
    std::string lastRetryMessage_;
    MainLoop::Clock::time_point lastRetryPrinted_;
};

}  // namespace

TerminalOperator::TerminalOperator(MainLoop& loop, bool terminal, bool quiet,
                                   std::function<void(std::string_view)> write)
    : loop_(loop), quiet_(quiet), write_(std::move(write)), meter_(terminal) {}

double TerminalOperator::Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void TerminalOperator::Emit(std::string_view text) {
    if (!text.empty()) write_(text);
}

void TerminalOperator::Print(std::string_view text, bool error) {
    if (quiet_ && !error) return;
    Emit(meter_.EndLine() + TerminalLines(text));
}

void TerminalOperator::PrintHeld() {
    for (const std::string& text : held_) Emit(meter_.EndLine() + text);
    held_.clear();
}

void TerminalOperator::RunOnMainThread(const std::function<void()>& step) {
    loop_.Run(step);
}

void TerminalOperator::PostToMainThread(std::function<void()> work) {
    loop_.Post(std::move(work));
}

void TerminalOperator::ShowBox(BoxKind kind, std::string_view, std::string_view text, bool) {
    ReportLine(text);
    if (quiet_ && kind == BoxKind::Information) {
        if (held_.size() == kHeldLimit) held_.erase(held_.begin());
        held_.push_back(TerminalLines(text));
        return;
    }
    Print(text, true);
}

bool TerminalOperator::AskAbortIgnore(std::string_view text) {
    ReportLine(text);
    Print(text, true);
    return true;
}

void TerminalOperator::SetProgress(long long maximum, long long position) {
    maximum_ = maximum;
    position_ = position;
    if (!quiet_) Emit(meter_.Update(maximum, position, Now()));
}

void TerminalOperator::FileFinished() {
    if (!quiet_) Emit(meter_.FileDone(Now()));
}

void TerminalOperator::FillProgress() {
    if (maximum_ > 0) SetProgress(maximum_, maximum_);
}

void TerminalOperator::ResetView() {
    if (OnFinish) OnFinish();
}

void TerminalOperator::SetFoundVersionText(std::string_view text) {
    if (text == foundText_) return;
    foundText_ = text;
    Print(text);
}

void TerminalOperator::SetNewVersionText(std::string_view text) {
    if (text == newText_) return;
    newText_ = text;
    Print(text);
}

void TerminalOperator::EndProgram() {
    PostToMainThread([this] {
        if (OnFinish) OnFinish();
    });
}

int RunInTerminal(SettingsStore& settings, const std::string& commandLine) {
    // A closed standard error (a reader that went away) must not end the update.
    std::signal(SIGPIPE, SIG_IGN);
    return RunInTerminal(settings, commandLine, ::isatty(STDERR_FILENO) == 1, WriteToStandardError);
}

int RunInTerminal(SettingsStore& settings, const std::string& commandLine, bool terminal,
                  std::function<void(std::string_view)> write) {
    auto loop = std::make_unique<MainLoop>();
    auto ui =
        std::make_unique<TerminalOperator>(*loop, terminal, QuietRequested(), std::move(write));
    auto run = std::make_unique<TerminalRun>(*loop, *ui, settings);
    const int code = run->Execute(commandLine);
    if (!run->AllEnded()) {
        // A session that did not end after its cancel still holds these and may still post to
        // the loop: they stay until the process ends.
        static_cast<void>(loop.release());
        static_cast<void>(ui.release());
        static_cast<void>(run.release());
    }
    return code;
}

}  // namespace kviron
