#include "session/SessionRunner.h"

#include "package/strfunc.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/RunResult.h"
#include "session/SpyLog.h"

namespace kviron {

SessionRunner::SessionRunner(OperatorInterface& ui, SessionFront& front)
    : ui_(ui), front_(front), self_(std::make_shared<SessionRunner*>(this)) {}

SessionRunner::~SessionRunner() {
    *self_ = nullptr;
}

void SessionRunner::Start(SessionSetup setup) {
    setup_ = std::move(setup);
    // A path to something that is no terminal is refused before any attempt: opening it could
    // block on a FIFO or write to a file.
    if (setup_.kind == ckCom) {
        if (const std::optional<std::string> problem =
                SerialChannelProblem(setup_.entries["cbCOM_Text"])) {
            Fail(*problem);
            return;
        }
    }
    if (setup_.kind == ckModem) ApplyModemLinkOptions(CommandLineLinkOptions(), setup_.modem);
    retries_ = 0;
    StartAttempt();
}

void SessionRunner::StartAttempt() {
    front_.AttemptStarting(retries_);
    std::shared_ptr<UpdateThread> session = UpdateThread::Create(ui_);
    session->FChannelKind = setup_.kind;
    try {
        ConfigureSession(*session, setup_.entries);
        if (setup_.kind == ckModem) session->SetModemOptions(setup_.modem);
    } catch (const std::exception& error) {
        // The start view comes back with the entries as they are; no session runs.
        Fail(error.what());
        return;
    }
    session->FReportCaption = setup_.reportCaption;
    const int attempt = ++started_;
    NoteAttempt();
    session->OnTerminate = [self = std::weak_ptr<SessionRunner*>(self_),
                            attempt](UpdateThread& ended) {
        const std::shared_ptr<SessionRunner*> runner = self.lock();
        if (runner && *runner) (*runner)->SessionEnded(ended, attempt);
    };
    latestCancelled_ = false;
    current_ = session;
    session->Start();
}

void SessionRunner::Fail(std::string_view message) {
    SetExitCode(kExitFailed);
    LogLine("Ошибка: " + std::string(message), llError);
    NoteError(std::string(message));
    ui_.ShowBox(BoxKind::Error, "", message);
    front_.ReturnToStart();
}

void SessionRunner::SessionEnded(UpdateThread& session, int attempt) {
    ++ended_;
    // A session the run has left behind (cancelled, or followed by a newer one) ends quietly.
    if (finished_ || attempt != started_ || latestCancelled_) {
        session.CloseLink();
        return;
    }
    if (!session.FatalException()) {
        front_.ReturnToStart();
        front_.OfferMail(true);
        session.CloseLink();
        return;
    }
    const std::string message = session.FatalMessage();
    LogLine("Ошибка: " + CrLfAsBlanks(message), llError);
    NoteError(CrLfAsBlanks(message));
    SetExitCode(kExitFailed);
    // One report line for each failed session, the last one (shown in the box) too.
    ReportLine("Ошибка: " + message);
    if (retries_ < kRestartLimit) {
        ++retries_;
        front_.AttemptRetried(message, retries_);
        session.CloseLink();
        StartAttempt();
        return;
    }
    front_.ReturnToStart();
    ui_.ShowReportedError(message);
    front_.OfferMail(false);
    session.CloseLink();
}

void SessionRunner::Cancel(StopCause cause) {
    if (current_) {
        latestCancelled_ = true;
        current_->Cancel();
        current_.reset();
    }
    if (cause == StopCause::ProgramEnd) return;
    SetExitCode(kExitCancelled);
    LogLine(kCancelText, llError);
    // A stop by signal waits for no operator: no box (automatic mode still reports it).
    if (cause == StopCause::Operator || AutoMode()) ui_.ShowBox(BoxKind::Error, "", kCancelText);
}

void SessionRunner::Finish() {
    finished_ = true;
    current_.reset();
}

void SessionRunner::ArmDeadline() {
    deadline_.reset();
    if (const std::optional<long> seconds = DeadlineSeconds()) {
        deadline_ = Clock::now() + std::chrono::seconds(*seconds);
    }
}

void SessionRunner::DeadlineReached() {
    if (deadlineReached_) return;
    deadlineReached_ = true;
    const std::string text = DeadlineReachedText();
    NoteError(text);
    LogLine(text, llError);
    ReportLine(text);
    front_.PrintError(text);
    front_.StopAsSignal();
}

}  // namespace kviron
