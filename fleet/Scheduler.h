// Which device runs next: the fleet's decisions without any process, file or clock, so they can
// be proven alone.
//
//   Stages: with a canary of N, the first N tasks (in the given order) form the first stage; the
//   other tasks follow group by group, the groups in the order they first appear. A stage starts
//   when the one before it has ended; after the canary only when every canary task succeeded.
//   Within a stage tasks start in their order, at most `jobs` at once (the canary stage at most
//   min(jobs, N)). A task whose resource a running task holds waits without taking a slot, and
//   the tasks after it may pass it.
//   The emergency stop: once the failed tasks among the ended ones exceed the limit (a count, or
//   a percentage of the ended tasks), nothing more starts. Stop() (a signal, a drain, a failed
//   write) does the same.
//   Tasks that were stopped from outside (cancelled) count neither as failed nor as ended.
//
// Not thread-safe: one owner drives it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kviron::fleet {

struct Task {
    std::vector<std::string> resources;  // held alone while the task runs
    std::string group;
};

// --max-failed: COUNT, or PERCENT% of the ended tasks.
struct FailureLimit {
    long value = 0;
    bool percent = false;
};

struct SchedulerOptions {
    std::size_t jobs = 8;
    std::size_t canary = 0;
    std::optional<FailureLimit> maxFailed;
};

enum class TaskEnd { Succeeded, Failed, Cancelled };

enum class StopReason { None, Canary, MaxFailed, Signal, Drain, WriteFailed };

class Scheduler {
  public:
    Scheduler(std::vector<Task> tasks, SchedulerOptions options);

    // The tasks to start now, marked running, in order.
    std::vector<std::size_t> Next();
    void Ended(std::size_t task, TaskEnd end);
    // Nothing more starts, for `reason` (not None, Canary or MaxFailed); a stop already made
    // keeps its reason.
    void Stop(StopReason reason = StopReason::Signal);

    // Nothing runs and nothing more will start.
    bool Finished() const;
    StopReason Stopped() const { return stopped_; }

    std::size_t Running() const { return running_.size(); }
    // Tasks that have not started and still may.
    std::size_t Waiting() const;
    std::size_t Failed() const { return failed_; }
    std::size_t EndedCount() const { return ended_; }
    // The stage that runs now (0 is the canary when there is one) and the number of stages.
    std::size_t Stage() const { return stage_; }
    std::size_t Stages() const { return stages_.size(); }

  private:
    enum class State { Pending, Running, Done };
    bool Free(std::size_t task) const;
    void CheckLimit();

    std::vector<Task> tasks_;
    SchedulerOptions options_;
    std::vector<std::vector<std::size_t>> stages_;
    std::vector<State> state_;
    std::vector<std::size_t> running_;
    std::size_t stage_ = 0;
    std::size_t ended_ = 0;
    std::size_t failed_ = 0;
    bool canaryFailed_ = false;
    StopReason stopped_ = StopReason::None;
};

}  // namespace kviron::fleet
