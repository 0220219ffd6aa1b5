/*
 * Runs the update program for the inventory's devices as child processes and turns their ends into
 * journal lines, result records and one exit code. Run checks the folder against its journal,
 * makes a scheduler task of each device not yet done and enters a loop that starts children, waits
 * for their ends or a signal, reaps them and bounds their time. A start is journaled before its
 * process exists, and an end before the scheduler hears of it. Everything happens on the calling
 * thread, as Child requires for reaping.
 */
#include "fleet/FleetRun.h"

#include <poll.h>

#include <chrono>
#include <csignal>
#include <memory>

#include "fleet/Child.h"
#include "fleet/Journal.h"
#include "fleet/Results.h"
#include "fleet/Scheduler.h"
#include "platform/Error.h"
#include "platform/FileDescriptor.h"
#include "platform/StopSignals.h"

namespace kviron::fleet {

namespace {

using Clock = std::chrono::steady_clock;

// A child's result.json: nothing when there is none; one that is no regular file or too big is
// told and taken as damaged (empty text).
std::optional<std::string> ResultText(const std::filesystem::path& path, FleetView& view) {
    ReadFileResult read = ReadRegularFile(path, kResultFileCap);
    if (read.problem == ReadFileProblem::NotFound) return std::nullopt;
    if (read.problem != ReadFileProblem::None) {
        view.Note("Файл " + path.string() + " не прочитан: " + read.message);
        return std::string();
    }
    return std::move(read.text);
}

// The runner's signals, but a hang-up the runner was started to ignore (nohup): that stays
// ignored, as asked.
std::vector<int> WatchedSignals() {
    std::vector<int> watched;
    for (const int signal : kRunnerSignals) {
        struct sigaction current {};
        // A null new action makes sigaction only report the present one. This must be asked before
        // StopSignalPipe is built, while the disposition is still the inherited one.
        if (signal == SIGHUP && ::sigaction(SIGHUP, nullptr, &current) == 0 &&
            current.sa_handler == SIG_IGN) {
            continue;
        }
        watched.push_back(signal);
    }
    return watched;
}

// Uses the steady clock, so setting the system time does not change a measured length or a limit.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A device's run in progress.
struct Running {
    // The scheduler's number; `device` is the index in the inventory. They differ once a device is
    // skipped: with A, B and C where A is done, B is task 0 and device 1.
    std::size_t task = 0;
    std::size_t device = 0;
    // Set in every entry of running_. It is null only in the value Start passes to Finish when the
    // process could not be made.
    std::unique_ptr<Child> child;
    Clock::time_point start;
    std::string startedAt;      // the journal's time of the start
    Clock::time_point guardAt;  // SIGTERM from the guard
    // When the group gets SIGKILL; set only together with a SIGTERM, from a stop signal or from
    // the guard.
    std::optional<Clock::time_point> killAt;
    // Seconds run when the guard stepped in. Having a value also keeps the guard from sending its
    // SIGTERM again.
    std::optional<long> overdueSeconds;
    bool stopped = false;  // cancelled by the runner's stop
};

// Whether the journal's last record of a device means it is done and is skipped: only a record
// of this release.
bool Done(const RunRecord& record, const FleetOptions& options, const Release& release) {
    // A --check run skips nothing, so every device is surveyed each time.
    if (options.check || record.release != release) return false;
    // With --force an "updated" record still counts, so repeating a forced run that was cut off
    // goes on with the rest. A "current" one does not, because force asks for those to be updated
    // too.
    if (options.force) return record.outcome == "updated";
    return record.outcome == "updated" || record.outcome == "current";
}

std::string LimitText(const FailureLimit& limit) {
    return std::to_string(limit.value) + (limit.percent ? "%" : "");
}

// One run over one folder. The options, the inventory and the view are held by reference and must
// outlive the object; the program, the release and the folder are copies.
class FleetRunner {
  public:
    FleetRunner(const FleetOptions& options, const Inventory& inventory,
                const std::filesystem::path& program, const Release& release,
                const std::filesystem::path& out, FleetView& view)
        : options_(options),
          inventory_(inventory),
          program_(program),
          release_(release),
          out_(out),
          view_(view),
          journal_(out / "journal.jsonl"),
          records_(inventory.devices.size()),
          finished_(inventory.devices.size(), false) {
        // Filled by position in the order of ChildSettings. The last two are both bool, so
        // swapping them would compile and exchange --check with --force.
        settings_ = {program, out, options.deadlineSeconds, options.check, options.force};
    }

    ~FleetRunner() {
        // An error left children running: they are asked to cancel, then killed.
        for (Running& run : running_) run.child->Signal(SIGTERM);
        // One limit for all children together, not one for each. Those still in running_
        // afterwards are killed and reaped by Child's destructor when the vector goes.
        const Clock::time_point until = Clock::now() + std::chrono::seconds(kStopWaitSeconds);
        while (!running_.empty() && Clock::now() < until) {
            for (auto it = running_.begin(); it != running_.end();) {
                it = it->child->TryReap() ? running_.erase(it) : std::next(it);
            }
            // Without descriptors poll is just a sleep of 20 ms between the attempts to reap.
            if (!running_.empty()) ::poll(nullptr, 0, 20);
        }
    }

    int Run() {
        // Read before Begin adds this run's own line, so the state tells what earlier runs left.
        const JournalState state = ReadJournal(journal_.Text(), (out_ / "journal.jsonl").string());
        for (const std::string& warning : state.warnings) view_.Note(warning);
        if (const std::optional<int> refused = Begin(state)) return *refused;

        std::vector<Task> tasks;
        std::size_t skipped = 0;
        for (std::size_t i = 0; i < inventory_.devices.size(); ++i) {
            const Device& device = inventory_.devices[i];
            // Filled in for every device, so one that never starts still appears by name in the
            // results.
            records_[i].name = device.name;
            records_[i].check = options_.check;
            // A device done before keeps its record; any other is "not_started" until it ends.
            // One whose last line is a start without an end was cut off: it runs again, whatever
            // an earlier end said.
            if (const auto found = state.lastEnded.find(device.name);
                found != state.lastEnded.end() && !state.interrupted.contains(device.name) &&
                Done(found->second, options_, release_)) {
                records_[i] = found->second;
                finished_[i] = true;
                ++skipped;
                continue;
            }
            // Both vectors grow together, so a task's number is its position in each. A push to
            // only one would attach later results to the wrong device.
            taskDevice_.push_back(i);
            tasks.push_back({ResourcesOf(device), device.group});
        }
        if (skipped > 0 && !options_.quiet) {
            view_.Note("Пропущено по журналу (уже сделано): " + std::to_string(skipped) +
                       " УСПД; к запуску: " + std::to_string(tasks.size()));
        }
        SchedulerOptions schedulerOptions;
        // The casts rely on the ranges ParseFleetArguments keeps, jobs from 1 and canary from 0; a
        // negative number would wrap to a huge count.
        schedulerOptions.jobs = static_cast<std::size_t>(options_.jobs);
        schedulerOptions.canary = static_cast<std::size_t>(options_.canary);
        schedulerOptions.maxFailed = options_.maxFailed;
        Scheduler scheduler(std::move(tasks), schedulerOptions);
        // The scheduler lives in this function, so the pointer is valid only during Loop. The
        // destructor, which also runs after an exception, does not use it.
        scheduler_ = &scheduler;
        Loop();
        scheduler_ = nullptr;

        const StopReason stopped = scheduler.Stopped();
        // A stop signal outranks the scheduler's reason: a run stopped by its canary and then
        // interrupted is reported as "signal".
        const std::string stoppedText = stopSignals_ > 0 ? "signal" : StopText(stopped);
        const bool written = Write(stoppedText);
        view_.Summary(records_);
        // The order is the priority: write failure, signal or drain, emergency stop, then failed
        // devices. A run with a failed device that is interrupted returns 2, not 3.
        if (!written || writeFailed_) return kFleetWriteFailed;
        if (stopSignals_ > 0 || stopped == StopReason::Drain) return kFleetStopped;
        // Only the canary and --max-failed are left here: the signal and drain returned above, and
        // a stop for a failed write comes with writeFailed_.
        if (stopped != StopReason::None) return kFleetEmergency;
        for (const RunRecord& record : records_) {
            if (!Succeeded(record.outcome, options_.check)) return kFleetFailures;
        }
        return kFleetDone;
    }

  private:
    // The folder checked against this run before anything starts: its release, a standing
    // emergency stop, the results of the run before removed, the "run" line written. An exit
    // code when the run must not go on.
    std::optional<int> Begin(const JournalState& state) {
        // Comes first, so a folder of another release is left with its results and journal as they
        // were.
        for (const Release& named : state.releases) {
            if (named == release_) continue;
            view_.Note("Папка прогона " + out_.string() + " — выпуск " + ReleaseText(named) +
                       ", а программа несёт выпуск " + ReleaseText(release_) +
                       ": для нового выпуска нужна новая папка (--out)");
            return kFleetUsage;
        }
        if (!state.hasRunLine && state.hasRecords) {
            view_.Note("Журнал " + (out_ / "journal.jsonl").string() +
                       " записан без сведений о выпуске: ни одна его запись не считается "
                       "сделанной");
        }
        if (state.stop) {
            const std::string stop = state.stop->reason + ", " + state.stop->time;
            if (!options_.clearStop) return StopStanding(state, stop);
            journal_.ClearStop();
            view_.Note("Аварийная остановка (" + stop + ") снята (--clear-stop)");
        } else if (options_.clearStop) {
            view_.Note("Аварийной остановки нет: --clear-stop ничего не меняет");
        }
        // Results left by an earlier run must never pass for this one's.
        for (const char* name : {"results.json", "results.csv"}) {
            // Removing a file that does not exist sets no error, so a new folder passes.
            std::error_code error;
            std::filesystem::remove(out_ / name, error);
            if (error) {
                view_.Note("Файл " + (out_ / name).string() + " не удалён: " + error.message() +
                           "; ничего не запущено");
                return kFleetUsage;
            }
        }
        // Written last, so a refused run leaves no such line. An Error from here is not caught in
        // this class and goes to RunFleet's caller; no child is running yet.
        journal_.Run(release_, options_.check, options_.force);
        return std::nullopt;
    }

    // These words go into the journal's stop line and the results, so folders already on disk
    // carry them. No stop gives an empty text.
    static std::string StopText(StopReason reason) {
        switch (reason) {
            case StopReason::Canary:
                return "canary";
            case StopReason::MaxFailed:
                return "max_failed";
            case StopReason::Signal:
                return "signal";
            case StopReason::Drain:
                return "drain";
            case StopReason::WriteFailed:
                return "write_failed";
            case StopReason::None:
                break;
        }
        return "";
    }

    // The results of the records as they stand; false (told) when they are not written.
    bool Write(const std::string& stopped) {
        FleetResults results{&inventory_, records_, options_.check, stopped, release_};
        try {
            WriteResults(out_, results);
            return true;
        } catch (const Error& error) {
            view_.Note(std::string("Ошибка записи: ") + error.what());
            return false;
        }
    }

    // An emergency stop recorded by an earlier run still stands: nothing starts, the results
    // tell the journal's records.
    int StopStanding(const JournalState& state, const std::string& stop) {
        // Done is not asked here: since nothing will run, a device's last ended record is shown
        // even when it failed.
        for (std::size_t i = 0; i < inventory_.devices.size(); ++i) {
            records_[i].name = inventory_.devices[i].name;
            records_[i].check = options_.check;
            if (const auto found = state.lastEnded.find(records_[i].name);
                found != state.lastEnded.end()) {
                records_[i] = found->second;
            }
        }
        view_.Note("Аварийная остановка (" + stop +
                   ") в силе: новые запуски не начинаются; снять — --clear-stop");
        // Carries the earlier run's reason, so the new results still tell why nothing started.
        const bool written = Write(state.stop->reason);
        view_.Summary(records_);
        return written ? kFleetEmergency : kFleetWriteFailed;
    }

    // A journal line that could not be written: nothing more starts, the running sessions end by
    // themselves; the run ends with kFleetWriteFailed.
    void OnWriteFailure(const Error& error) {
        view_.Note(std::string("Ошибка записи: ") + error.what());
        // Each failed write is told, but only the first stops the scheduler and prints the note
        // below.
        if (writeFailed_) return;
        writeFailed_ = true;
        if (scheduler_ != nullptr) scheduler_->Stop(StopReason::WriteFailed);
        view_.Note("Новые запуски не начинаются, идущие (" + std::to_string(running_.size()) +
                   ") завершаются сами");
    }

    // Each round starts what the scheduler allows, tells a new stop, shows the status, then waits
    // and reaps. Tasks that end in one round make room for the Next of the following one.
    void Loop() {
        const StopSignalPipe signals(WatchedSignals());
        StopReason told = StopReason::None;
        for (;;) {
            for (const std::size_t task : scheduler_->Next()) Start(task);
            // Compared with the reason told last, so a stop is told and journaled once and not in
            // every round.
            if (scheduler_->Stopped() != told) {
                told = scheduler_->Stopped();
                TellStop(told);
            }
            UpdateStatus(false);
            // Tested before the wait, so the end of the last child is not followed by an idle
            // quarter of a second.
            if (scheduler_->Finished()) break;
            // Built anew each round because running_ changes; the signal pipe is always entry 0.
            // The children's entries only wake the poll, since ReapEnded asks every child. The 250
            // ms limit keeps Guard and the status going when nothing happens.
            std::vector<pollfd> fds;
            fds.push_back({signals.ReadEnd(), POLLIN, 0});
            for (const Running& run : running_) fds.push_back({run.child->EndFd(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 250);
            if (fds[0].revents != 0) {
                for (const int signal : signals.Drain()) {
                    if (signal == SIGUSR1) {
                        OnDrainSignal();
                    } else {
                        OnStopSignal();
                    }
                }
            }
            // Reaping goes before Guard, so a child that has already ended is not marked overdue.
            ReapEnded();
            Guard();
        }
    }

    void Start(std::size_t task) {
        const std::size_t index = taskDevice_[task];
        const Device& device = inventory_.devices[index];
        const std::filesystem::path folder = out_ / device.name;
        Running run;
        // The start is journaled first: if the runner dies after this, the next run finds a start
        // without an end and repeats the device.
        if (!writeFailed_) {
            try {
                run.startedAt = journal_.Started(device.name, options_.check);
            } catch (const Error& error) {
                OnWriteFailure(error);
            }
        }
        // True for a failure just now and for an earlier one, so the remaining tasks of the same
        // Next batch are also given back unstarted.
        if (writeFailed_) {
            // Not started: a run the journal cannot show is not made.
            scheduler_->Ended(task, TaskEnd::Cancelled);
            return;
        }
        std::error_code ignored;
        // A result.json from an earlier attempt would be taken for this one's if the child ended
        // without writing its own.
        std::filesystem::remove(folder / "result.json", ignored);
        run.task = task;
        run.device = index;
        run.start = Clock::now();
        const long deadline = DeadlineOf(device, settings_);
        // The child gets the same deadline as an argument and should end by itself; the guard acts
        // only after a further kGuardGraceSeconds.
        run.guardAt = run.start + std::chrono::seconds(deadline + kGuardGraceSeconds);
        try {
            run.child = std::make_unique<Child>(program_, ChildArguments(device, settings_), folder,
                                                run.startedAt);
        } catch (const Error& error) {
            // A process that cannot be started is an ordinary failed device: it gets its end line
            // in the journal and counts as a failure for the scheduler.
            RunRecord record;
            record.name = device.name;
            record.check = options_.check;
            record.outcome = "failed";
            record.meaning = "программа не запущена";
            record.lastError = error.what();
            Finish(run, record);
            return;
        }
        running_.push_back(std::move(run));
    }

    void ReapEnded() {
        for (auto it = running_.begin(); it != running_.end();) {
            std::optional<ChildEnd> end = it->child->TryReap();
            if (!end) {
                ++it;
                continue;
            }
            // The exit status does not tell who ended the child, so the runner adds what it knows:
            // its own stop and the overdue time.
            end->stoppedByRunner = it->stopped;
            end->overdueSeconds = it->overdueSeconds;
            const Device& device = inventory_.devices[it->device];
            const RunRecord record = RecordOfRun(
                device.name, *end, ResultText(out_ / device.name / "result.json", view_),
                SecondsSince(it->start), options_.check);
            // Taken out of running_ before Finish, which may print how many are still running
            // through OnWriteFailure.
            Running run = std::move(*it);
            it = running_.erase(it);
            Finish(run, record);
        }
    }

    void Finish(const Running& run, RunRecord record) {
        record.started = run.startedAt;
        record.ended = UtcTimeText();
        record.release = release_;
        try {
            journal_.Ended(record);
        } catch (const Error& error) {
            OnWriteFailure(error);
        }
        // Kept even when the journal line failed, so the results can still tell this end.
        records_[run.device] = record;
        finished_[run.device] = true;
        ++endedThisRun_;
        view_.Ended(record);
        // Only a run that the runner stopped and that ended "cancelled" is Cancelled. A stopped
        // run that still ended "updated" is a success, and a "cancelled" without the runner's stop
        // is a failure.
        const TaskEnd end = Succeeded(record.outcome, options_.check)      ? TaskEnd::Succeeded
                            : run.stopped && record.outcome == "cancelled" ? TaskEnd::Cancelled
                                                                           : TaskEnd::Failed;
        scheduler_->Ended(run.task, end);
    }

    void OnStopSignal() {
        // The first signal asks the children to cancel; any further one kills their groups at
        // once. The increment comes after the comparison, so the first sees 0.
        if (stopSignals_++ > 0) {
            for (Running& run : running_) run.child->Signal(SIGKILL);
            return;
        }
        scheduler_->Stop();
        view_.Note("Получен сигнал остановки: новые запуски не начинаются, идущие (" +
                   std::to_string(running_.size()) + ") прерываются");
        const Clock::time_point killAt = Clock::now() + std::chrono::seconds(kStopWaitSeconds);
        for (Running& run : running_) {
            run.stopped = true;
            run.child->Signal(SIGTERM);
            // Keeps the nearer limit: if the guard was to kill a run in 5 seconds and the stop
            // allows 30, it stays at 5.
            run.killAt = std::min(run.killAt.value_or(killAt), killAt);
        }
    }

    // SIGUSR1: nothing more starts; the running sessions end by themselves.
    void OnDrainSignal() {
        // A drain after a stop signal has nothing to add. The other way round works: a stop signal
        // during a drain still cancels the running children.
        if (draining_ || stopSignals_ > 0) return;
        draining_ = true;
        scheduler_->Stop(StopReason::Drain);
        view_.Note("Получен SIGUSR1: новые запуски не начинаются, идущие (" +
                   std::to_string(running_.size()) + ") завершаются сами");
    }

    // The runner's own bound on every run.
    void Guard() {
        const Clock::time_point now = Clock::now();
        for (Running& run : running_) {
            // The limit is not cleared, so SIGKILL is sent again each round until the child is
            // reaped.
            if (run.killAt && now >= *run.killAt) {
                run.child->Signal(SIGKILL);
            } else if (!run.overdueSeconds && !run.stopped && now >= run.guardAt) {
                run.overdueSeconds = static_cast<long>(SecondsSince(run.start));
                run.child->Signal(SIGTERM);
                run.killAt = now + std::chrono::seconds(kKillGraceSeconds);
            }
        }
    }

    void TellStop(StopReason reason) {
        // Only these two are journaled. After a signal, a drain or a failed write, the next run on
        // the folder goes on without --clear-stop.
        if (reason == StopReason::Canary || reason == StopReason::MaxFailed) {
            // The stop stands for later runs on this folder until --clear-stop.
            try {
                journal_.Stop(StopText(reason));
            } catch (const Error& error) {
                OnWriteFailure(error);
            }
        }
        switch (reason) {
            case StopReason::Canary:
                view_.Note("Аварийная остановка: пробная группа (--canary " +
                           std::to_string(options_.canary) +
                           ") завершилась не полностью успешно; остальные УСПД не запускаются");
                break;
            case StopReason::MaxFailed:
                view_.Note("Аварийная остановка: неудачных УСПД " +
                           std::to_string(scheduler_->Failed()) + " из " +
                           std::to_string(scheduler_->EndedCount()) +
                           " завершённых, больше допустимого (--max-failed " +
                           LimitText(*options_.maxFailed) + "); новые запуски не начинаются");
                break;
            case StopReason::Signal:  // told when the signal came
            case StopReason::Drain:
            case StopReason::WriteFailed:
            case StopReason::None:
                break;
        }
    }

    void UpdateStatus(bool now) {
        FleetCounts counts;
        counts.total = inventory_.devices.size();
        for (std::size_t i = 0; i < records_.size(); ++i) {
            // Devices skipped by the journal are finished from the start, so they count as done
            // but not in endedThisRun: with 4 skipped and 2 ended now, done is 6 and endedThisRun
            // is 2.
            if (!finished_[i]) continue;
            ++counts.done;
            const std::string& outcome = records_[i].outcome;
            if (outcome == "updated") ++counts.updated;
            if (outcome == "current") ++counts.current;
            // A cancelled device is done but not failed, so done can be more than updated, current
            // and failed together.
            if (!Succeeded(outcome, options_.check) && outcome != "cancelled") ++counts.failed;
        }
        counts.running = running_.size();
        counts.waiting = scheduler_->Waiting();
        counts.endedThisRun = endedThisRun_;
        counts.elapsedSeconds = SecondsSince(started_);
        view_.Status(counts, now);
    }

    const FleetOptions& options_;
    const Inventory& inventory_;
    std::filesystem::path program_;
    Release release_;
    std::filesystem::path out_;
    FleetView& view_;
    ChildSettings settings_;
    Journal journal_;
    // By device index, in the inventory's order, as is finished_; neither changes size after
    // construction.
    std::vector<RunRecord> records_;
    std::vector<bool> finished_;
    std::vector<std::size_t> taskDevice_;  // by task: the device's index
    std::vector<Running> running_;
    Scheduler* scheduler_ = nullptr;
    std::size_t endedThisRun_ = 0;
    int stopSignals_ = 0;
    bool draining_ = false;
    // Never reset: after one failed write this object starts no more children.
    bool writeFailed_ = false;
    Clock::time_point started_ = Clock::now();
};

}  // namespace

int RunFleet(const FleetOptions& options, const Inventory& inventory,
             const std::filesystem::path& program, const Release& release,
             const std::filesystem::path& out, FleetView& view) {
    // The runner is destroyed before the caller gets control, also after an exception, so no child
    // in running_ outlives this call.
    FleetRunner runner(options, inventory, program, release, out, view);
    return runner.Run();
}

}  // namespace kviron::fleet
