#include "fleet/FleetRun.h"

#include <poll.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

#include "fleet/Child.h"
#include "fleet/Journal.h"
#include "fleet/Results.h"
#include "fleet/Scheduler.h"
#include "platform/Error.h"
#include "platform/StopSignals.h"

namespace kviron::fleet {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> FileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A device's run in progress.
struct Running {
    std::size_t task = 0;
    std::size_t device = 0;
    std::unique_ptr<Child> child;
    Clock::time_point start;
    std::string startedAt;      // the journal's time of the start
    Clock::time_point guardAt;  // SIGTERM from the guard
    std::optional<Clock::time_point> killAt;
    std::optional<long> overdueSeconds;
    bool stopped = false;  // cancelled by the runner's stop
};

// Whether the journal's last record of a device means it is done and is skipped.
bool Done(const RunRecord& record, const FleetOptions& options) {
    if (options.check) return false;
    if (options.force) return record.outcome == "updated";
    return record.outcome == "updated" || record.outcome == "current";
}

std::string LimitText(const FailureLimit& limit) {
    return std::to_string(limit.value) + (limit.percent ? "%" : "");
}

class FleetRunner {
  public:
    FleetRunner(const FleetOptions& options, const Inventory& inventory,
                const std::filesystem::path& program, const std::filesystem::path& out,
                FleetView& view)
        : options_(options),
          inventory_(inventory),
          program_(program),
          out_(out),
          view_(view),
          journal_(out / "journal.jsonl"),
          records_(inventory.devices.size()),
          finished_(inventory.devices.size(), false) {
        settings_ = {program, out, options.deadlineSeconds, options.check, options.force};
    }

    ~FleetRunner() {
        // An error left children running: they are asked to cancel, then killed.
        for (Running& run : running_) run.child->Signal(SIGTERM);
        const Clock::time_point until = Clock::now() + std::chrono::seconds(kStopWaitSeconds);
        while (!running_.empty() && Clock::now() < until) {
            for (auto it = running_.begin(); it != running_.end();) {
                it = it->child->TryReap() ? running_.erase(it) : std::next(it);
            }
            if (!running_.empty()) ::poll(nullptr, 0, 20);
        }
    }

    int Run() {
        const std::optional<std::string> text = FileText(out_ / "journal.jsonl");
        const JournalState state =
            ReadJournal(text.value_or(""), (out_ / "journal.jsonl").string());
        for (const std::string& warning : state.warnings) view_.Note(warning);
        std::vector<Task> tasks;
        std::size_t skipped = 0;
        for (std::size_t i = 0; i < inventory_.devices.size(); ++i) {
            const Device& device = inventory_.devices[i];
            records_[i].name = device.name;
            records_[i].check = options_.check;
            // A device done before keeps its record; any other is "not_started" until it ends.
            if (const auto found = state.lastEnded.find(device.name);
                found != state.lastEnded.end() && Done(found->second, options_)) {
                records_[i] = found->second;
                finished_[i] = true;
                ++skipped;
                continue;
            }
            taskDevice_.push_back(i);
            tasks.push_back({ResourcesOf(device), device.group});
        }
        if (skipped > 0 && !options_.quiet) {
            view_.Note("Пропущено по журналу (уже сделано): " + std::to_string(skipped) +
                       " УСПД; к запуску: " + std::to_string(tasks.size()));
        }
        SchedulerOptions schedulerOptions;
        schedulerOptions.jobs = static_cast<std::size_t>(options_.jobs);
        schedulerOptions.canary = static_cast<std::size_t>(options_.canary);
        schedulerOptions.maxFailed = options_.maxFailed;
        Scheduler scheduler(std::move(tasks), schedulerOptions);
        scheduler_ = &scheduler;
        Loop();
        scheduler_ = nullptr;

        const StopReason stopped = scheduler.Stopped();
        FleetResults results{&inventory_, records_, options_.check, ""};
        results.stopped = stopped == StopReason::Canary      ? "canary"
                          : stopped == StopReason::MaxFailed ? "max_failed"
                          : stopped == StopReason::Signal    ? "signal"
                                                             : "";
        WriteResults(out_, results);
        view_.Summary(records_);
        if (stopSignals_ > 0) return kFleetStopped;
        if (stopped != StopReason::None) return kFleetEmergency;
        for (const RunRecord& record : records_) {
            if (!Succeeded(record.outcome, options_.check)) return kFleetFailures;
        }
        return kFleetDone;
    }

  private:
    void Loop() {
        const StopSignalPipe signals;
        StopReason told = StopReason::None;
        for (;;) {
            for (const std::size_t task : scheduler_->Next()) Start(task);
            if (scheduler_->Stopped() != told) {
                told = scheduler_->Stopped();
                TellStop(told);
            }
            UpdateStatus(false);
            if (scheduler_->Finished()) break;
            std::vector<pollfd> fds;
            fds.push_back({signals.ReadEnd(), POLLIN, 0});
            for (const Running& run : running_) fds.push_back({run.child->EndFd(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 250);
            if (fds[0].revents != 0) {
                signals.Drain();
                OnStopSignal();
            }
            ReapEnded();
            Guard();
        }
    }

    void Start(std::size_t task) {
        const std::size_t index = taskDevice_[task];
        const Device& device = inventory_.devices[index];
        const std::filesystem::path folder = out_ / device.name;
        std::error_code ignored;
        std::filesystem::remove(folder / "result.json", ignored);
        Running run;
        run.startedAt = journal_.Started(device.name, options_.check);
        run.task = task;
        run.device = index;
        run.start = Clock::now();
        const long deadline = DeadlineOf(device, settings_);
        run.guardAt = run.start + std::chrono::seconds(deadline + kGuardGraceSeconds);
        try {
            run.child =
                std::make_unique<Child>(program_, ChildArguments(device, settings_), folder);
        } catch (const Error& error) {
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
            end->stoppedByRunner = it->stopped;
            end->overdueSeconds = it->overdueSeconds;
            const Device& device = inventory_.devices[it->device];
            const RunRecord record =
                RecordOfRun(device.name, *end, FileText(out_ / device.name / "result.json"),
                            SecondsSince(it->start), options_.check);
            Running run = std::move(*it);
            it = running_.erase(it);
            Finish(run, record);
        }
    }

    void Finish(const Running& run, RunRecord record) {
        record.started = run.startedAt;
        record.ended = UtcTimeText();
        journal_.Ended(record);
        records_[run.device] = record;
        finished_[run.device] = true;
        ++endedThisRun_;
        view_.Ended(record);
        const TaskEnd end = Succeeded(record.outcome, options_.check)      ? TaskEnd::Succeeded
                            : run.stopped && record.outcome == "cancelled" ? TaskEnd::Cancelled
                                                                           : TaskEnd::Failed;
        scheduler_->Ended(run.task, end);
    }

    void OnStopSignal() {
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
            run.killAt = std::min(run.killAt.value_or(killAt), killAt);
        }
    }

    // The runner's own bound on every run.
    void Guard() {
        const Clock::time_point now = Clock::now();
        for (Running& run : running_) {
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
            case StopReason::None:
                break;
        }
    }

    void UpdateStatus(bool now) {
        FleetCounts counts;
        counts.total = inventory_.devices.size();
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (!finished_[i]) continue;
            ++counts.done;
            const std::string& outcome = records_[i].outcome;
            if (outcome == "updated") ++counts.updated;
            if (outcome == "current") ++counts.current;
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
    std::filesystem::path out_;
    FleetView& view_;
    ChildSettings settings_;
    Journal journal_;
    std::vector<RunRecord> records_;
    std::vector<bool> finished_;
    std::vector<std::size_t> taskDevice_;  // by task: the device's index
    std::vector<Running> running_;
    Scheduler* scheduler_ = nullptr;
    std::size_t endedThisRun_ = 0;
    int stopSignals_ = 0;
    Clock::time_point started_ = Clock::now();
};

}  // namespace

int RunFleet(const FleetOptions& options, const Inventory& inventory,
             const std::filesystem::path& program, const std::filesystem::path& out,
             FleetView& view) {
    FleetRunner runner(options, inventory, program, out, view);
    return runner.Run();
}

}  // namespace kviron::fleet
