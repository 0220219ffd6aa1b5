// The one session driver of every front end. A run is what one press of Start (or one unattended
// program start) asks for: the runner creates, configures and starts a session, restarts a failed
// one up to kRestartLimit times, cancels it for the operator, a signal or the deadline, and sets
// the exit code of each of these events, and notes the attempts and failures for the run's
// result (RunResult). The window (app/Unit1) and the terminal front end
// (console/TerminalFront) are thin adapters over it: they show what the runner tells them through
// SessionFront and the operator interface, and nothing of the run's logic is theirs.
//
// Thread rules: main thread only. A session's end handler reaches the runner on the main thread;
// a handler that arrives after the runner is gone does nothing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/LinkEntries.h"
#include "session/ModemOptions.h"
#include "session/Operator.h"
#include "session/UpdateThread.h"

namespace kviron {

// How often a failed session is started again within one run: the 101st failure is shown.
inline constexpr int kRestartLimit = 100;

// The link of a run: the same for each of its attempts.
struct SessionSetup {
    ChannelKind kind = ckCom;
    LinkEntries entries;
    TModemOptions modem{};      // used when kind is ckModem
    std::string reportCaption;  // the text the session report starts with (the window's caption)
};

// Why a running session is cancelled; what the cancel reports depends on it.
enum class StopCause {
    Operator,    // the Cancel button, or the window closed during a session: exit code 2, box
    Signal,      // SIGINT, SIGTERM or the deadline: exit code 2, a box only in automatic mode
    ProgramEnd,  // the program ends through its normal exit: nothing reported
};

// What a front end shows of a run. Each call comes on the main thread, from inside the runner.
class SessionFront {
  public:
    virtual ~SessionFront() = default;
    // An attempt is about to start (0: the first of the run): the session view.
    virtual void AttemptStarting(int attempt) = 0;
    // A failed attempt is started again (`retry` counts from 1 to kRestartLimit); the failure is
    // already logged and reported.
    virtual void AttemptRetried(std::string_view message, int retry) = 0;
    // The run is over and its outcome set: back to the start view (automatic mode: the end).
    virtual void ReturnToStart() = 0;
    // After a run's end: the support mail may be offered (`success`: the report of a success;
    // otherwise the log after a failure).
    virtual void OfferMail(bool success) = 0;
    // A line for the engineer's terminal (standard error).
    virtual void PrintError(std::string_view text) = 0;
    // The run ends as on SIGINT or SIGTERM (the deadline has passed).
    virtual void StopAsSignal() = 0;
};

class SessionRunner {
  public:
    using Clock = std::chrono::steady_clock;

    SessionRunner(OperatorInterface& ui, SessionFront& front);
    ~SessionRunner();
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    // Starts a run with `setup`: the restart count begins again, and the first attempt starts.
    // A modem run dials with the command line's --modem-port and --phone of an unattended run
    // over the kept modem options (ApplyModemLinkOptions). A serial run whose port is a path to
    // something that is no terminal fails at once, as Fail does (SerialChannelProblem).
    void Start(SessionSetup setup);
    // Ends a run that cannot start: exit code 1, "Ошибка: " + message in the log, the error box,
    // back to the start view.
    void Fail(std::string_view message);

    // A session of this run is current: started and not yet returned to the start view.
    bool Running() const { return current_ != nullptr; }
    // Cancels the current session, if any, and reports the cancel as `cause` asks.
    void Cancel(StopCause cause);
    // The current session has returned to the start view; its end still reports the outcome.
    void Release() { current_.reset(); }
    // The front end has ended the run: the ends of sessions still running only close their links.
    void Finish();
    bool Finished() const { return finished_; }
    // Every session this runner started has run its end.
    bool AllEnded() const { return ended_ == started_; }

    // The deadline of an unattended run (--deadline), counted from now; none without the option.
    void ArmDeadline();
    std::optional<Clock::time_point> Deadline() const { return deadline_; }
    // The deadline has passed: logged, reported, printed, and the run stops as on a signal. Once.
    void DeadlineReached();

  private:
    void StartAttempt();
    void SessionEnded(UpdateThread& session, int attempt);

    OperatorInterface& ui_;
    SessionFront& front_;
    SessionSetup setup_;
    std::shared_ptr<UpdateThread> current_;
    int retries_ = 0;
    int started_ = 0;  // also the number of the session started last: earlier ones only close
    bool latestCancelled_ = false;
    int ended_ = 0;
    bool finished_ = false;
    std::optional<Clock::time_point> deadline_;
    bool deadlineReached_ = false;
    std::shared_ptr<SessionRunner*> self_;  // the end handlers' way back; empty once destroyed
};

}  // namespace kviron
