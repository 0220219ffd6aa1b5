/*
 * Splits a fixed task list into ordered stages of task indices and decides which tasks may start.
 * The caller alternates Next(), which marks the tasks it returns as running, with Ended(), which
 * frees a task's slot and resources and updates the failure figures. Only Next() moves stage_ on,
 * so without a stop one more Next() is needed after the last Ended() before Finished() turns true.
 */
#include "fleet/Scheduler.h"

#include <algorithm>

namespace kviron::fleet {

Scheduler::Scheduler(std::vector<Task> tasks, SchedulerOptions options)
    : tasks_(std::move(tasks)), options_(options), state_(tasks_.size(), State::Pending) {
    // With zero jobs Next() could never start a task, so one is the minimum.
    options_.jobs = std::max<std::size_t>(options_.jobs, 1);
    const std::size_t canary = std::min(options_.canary, tasks_.size());
    options_.canary = canary;
    if (canary > 0) {
        stages_.emplace_back();
        for (std::size_t i = 0; i < canary; ++i) stages_.back().push_back(i);
    }
    std::vector<std::string> groups;
    const std::size_t firstGroupStage = stages_.size();
    for (std::size_t i = canary; i < tasks_.size(); ++i) {
        // A group's position in `groups` is also its stage offset. With a canary of 1 and the
        // groups A, B, A, B, the stages are {0}, {1, 3}, {2}.
        const auto found = std::find(groups.begin(), groups.end(), tasks_[i].group);
        const std::size_t group = static_cast<std::size_t>(found - groups.begin());
        if (found == groups.end()) {
            groups.push_back(tasks_[i].group);
            stages_.emplace_back();
        }
        stages_[firstGroupStage + group].push_back(i);
    }
}

bool Scheduler::Free(std::size_t task) const {
    for (const std::size_t other : running_) {
        for (const std::string& resource : tasks_[task].resources) {
            const std::vector<std::string>& held = tasks_[other].resources;
            if (std::find(held.begin(), held.end(), resource) != held.end()) return false;
        }
    }
    return true;
}

std::vector<std::size_t> Scheduler::Next() {
    std::vector<std::size_t> started;
    while (stopped_ == StopReason::None && stage_ < stages_.size()) {
        const std::vector<std::size_t>& stage = stages_[stage_];
        const bool canaryStage = options_.canary > 0 && stage_ == 0;
        const std::size_t jobs =
            canaryStage ? std::min(options_.jobs, options_.canary) : options_.jobs;
        for (const std::size_t task : stage) {
            // A full stage ends the pass, while a blocked task is only skipped. Free() already
            // sees the tasks started earlier in this pass, as they are in running_.
            if (running_.size() >= jobs) break;
            if (state_[task] != State::Pending || !Free(task)) continue;
            state_[task] = State::Running;
            running_.push_back(task);
            started.push_back(task);
        }
        const bool stageOver = std::all_of(stage.begin(), stage.end(),
                                           [&](std::size_t t) { return state_[t] == State::Done; });
        if (!stageOver) break;
        if (canaryStage && canaryFailed_) {
            stopped_ = StopReason::Canary;
            break;
        }
        ++stage_;
    }
    return started;
}

void Scheduler::Ended(std::size_t task, TaskEnd end) {
    const auto found = std::find(running_.begin(), running_.end(), task);
    // A task that is not running is ignored, so reporting the same end twice counts once.
    if (found == running_.end()) return;
    running_.erase(found);
    state_[task] = State::Done;
    if (end == TaskEnd::Cancelled) return;
    ++ended_;
    if (end == TaskEnd::Failed) {
        ++failed_;
        if (options_.canary > 0 && task < options_.canary) canaryFailed_ = true;
    }
    CheckLimit();
}

void Scheduler::CheckLimit() {
    if (stopped_ != StopReason::None || !options_.maxFailed) return;
    const FailureLimit& limit = *options_.maxFailed;
    // Multiplying out avoids dividing by ended_, and the limit itself is still allowed. At 25%, 1
    // failure in 4 gives 100 > 100 and goes on; 2 in 5 gives 200 > 125 and stops.
    const bool exceeded =
        limit.percent ? static_cast<long double>(failed_) * 100 >
                            static_cast<long double>(limit.value) * static_cast<long double>(ended_)
                      : static_cast<long>(failed_) > limit.value;
    if (exceeded) stopped_ = StopReason::MaxFailed;
}

void Scheduler::Stop(StopReason reason) {
    if (stopped_ == StopReason::None) stopped_ = reason;
}

bool Scheduler::Finished() const {
    if (!running_.empty()) return false;
    return stopped_ != StopReason::None || stage_ >= stages_.size();
}

std::size_t Scheduler::Waiting() const {
    // After a stop, tasks may still be Pending but will never start.
    if (stopped_ != StopReason::None) return 0;
    return static_cast<std::size_t>(std::count(state_.begin(), state_.end(), State::Pending));
}

}  // namespace kviron::fleet
