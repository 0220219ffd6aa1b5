/*
 * Tests the order and limits of the scheduler without starting real work. Simulate feeds a plan to
 * a Scheduler, gives the tasks it hands out a start time, moves the clock to the earliest end and
 * reports that end back, until the scheduler is finished. The FakeRun it returns holds the
 * intervals, start order, peak and stop reason, which the tests compare with what the plan allows.
 * The last test calls the scheduler directly, because Simulate has no way to stop it from outside.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Scheduler.h"

namespace kviron::fleet {
namespace {

// A launcher on a simulated clock: each task runs for its duration and ends as planned; the
// scheduler is asked again after every end, as the runner does.
struct PlannedTask {
    std::vector<std::string> resources;
    std::string group;
    int duration = 10;
    TaskEnd end = TaskEnd::Succeeded;
};

struct Interval {
    int start = -1;
    int end = -1;
};

struct FakeRun {
    std::vector<Interval> runs;  // by task; start -1: never started
    std::vector<std::size_t> startOrder;
    std::size_t peak = 0;
    StopReason stopped = StopReason::None;
};

// Only resources and group reach the scheduler. Duration and end stay here until the task's time
// is up, so the scheduler cannot know an outcome early. The index in the plan is the task number
// throughout.
FakeRun Simulate(const std::vector<PlannedTask>& plan, SchedulerOptions options) {
    std::vector<Task> tasks;
    for (const PlannedTask& p : plan) tasks.push_back({p.resources, p.group});
    Scheduler scheduler(tasks, options);
    FakeRun run;
    run.runs.resize(plan.size());
    // Several tasks may end at the same time, hence a multimap. Equal keys keep their insertion
    // order, so of two tasks ending at 10 the one started first is reported first.
    std::multimap<int, std::size_t> ends;  // end time -> task
    int now = 0;
    // Bounds the loop, so that a scheduler that never finishes cannot hang the test.
    for (int guard = 0; guard < 10000; ++guard) {
        for (const std::size_t task : scheduler.Next()) {
            run.runs[task].start = now;
            run.startOrder.push_back(task);
            ends.emplace(now + plan[task].duration, task);
        }
        run.peak = std::max(run.peak, scheduler.Running());
        EXPECT_EQ(scheduler.Running(), ends.size());
        if (scheduler.Finished()) break;
        // Checked before the first end is taken: begin() of an empty map must not be dereferenced,
        // and with nothing running the clock could not move on.
        if (ends.empty()) {
            ADD_FAILURE() << "nothing runs, yet the scheduler is not finished";
            break;
        }
        const auto first = ends.begin();
        now = first->first;
        run.runs[first->second].end = now;
        scheduler.Ended(first->second, plan[first->second].end);
        ends.erase(first);
    }
    run.stopped = scheduler.Stopped();
    return run;
}

SchedulerOptions Options(std::size_t jobs, std::size_t canary = 0,
                         std::optional<FailureLimit> maxFailed = std::nullopt) {
    SchedulerOptions options;
    options.jobs = jobs;
    options.canary = canary;
    options.maxFailed = maxFailed;
    return options;
}

// Intervals are half-open: 0 to 10 and 10 to 20 do not overlap, so a task may start in the very
// instant another frees its resource. A task that never started overlaps nothing.
bool Overlap(const Interval& a, const Interval& b) {
    return a.start >= 0 && b.start >= 0 && a.start < b.end && b.start < a.end;
}

std::vector<std::size_t> Started(const FakeRun& run) {
    std::vector<std::size_t> started = run.startOrder;
    std::sort(started.begin(), started.end());
    return started;
}

TEST(FleetScheduler, JobsLimitAndSharedResourcesWaitWithoutASlot) {
    // Rows 0, 2 and 4 share a serial port; 1 and 3 a modem; the rest are free.
    std::vector<PlannedTask> plan(10);
    for (const std::size_t i : {0, 2, 4}) plan[i].resources = {"serial:/dev/ttyS0"};
    for (const std::size_t i : {1, 3}) plan[i].resources = {"serial:/dev/ttyUSB0"};
    const FakeRun run = Simulate(plan, Options(4));
    EXPECT_EQ(run.peak, 4u);
    EXPECT_EQ(Started(run).size(), 10u);
    for (std::size_t a = 0; a < plan.size(); ++a) {
        for (std::size_t b = a + 1; b < plan.size(); ++b) {
            if (plan[a].resources.empty() || plan[a].resources != plan[b].resources) continue;
            EXPECT_FALSE(Overlap(run.runs[a], run.runs[b])) << a << " and " << b;
        }
    }
    // The waiting rows hold no slot: the free rows 5 and 6 start at once, beside 0 and 1.
    const std::vector<std::size_t> firstWave(run.startOrder.begin(), run.startOrder.begin() + 4);
    EXPECT_EQ(firstWave, (std::vector<std::size_t>{0, 1, 5, 6}));
    EXPECT_EQ(run.stopped, StopReason::None);
}

TEST(FleetScheduler, GroupsRunInOrderOfFirstAppearance) {
    std::vector<PlannedTask> plan(7);
    const char* groups[] = {"b", "a", "b", "", "a", "b", ""};
    for (std::size_t i = 0; i < plan.size(); ++i) {
        plan[i].group = groups[i];
        // Unequal durations make the rows of a group end apart: rows 0, 2 and 5 last 5, 7 and 10,
        // so a stage that began at the first end of the one before it would show.
        plan[i].duration = static_cast<int>(5 + i);
    }
    const FakeRun run = Simulate(plan, Options(8));
    const auto stageOf = [&](std::size_t task) {
        const std::string order[] = {"b", "a", ""};
        return std::find(std::begin(order), std::end(order), plan[task].group) - std::begin(order);
    };
    for (std::size_t a = 0; a < plan.size(); ++a) {
        for (std::size_t b = 0; b < plan.size(); ++b) {
            if (stageOf(a) < stageOf(b)) {
                EXPECT_LE(run.runs[a].end, run.runs[b].start) << a << " before " << b;
            }
        }
    }
    EXPECT_EQ(Started(run).size(), 7u);
}

TEST(FleetScheduler, CanaryRunsAloneAndStopsAllWhenOneFails) {
    struct Case {
        const char* what;
        std::vector<TaskEnd> canaryEnds;
        std::size_t started;
        StopReason stopped;
    } const cases[] = {
        {"all canaries succeed", {TaskEnd::Succeeded, TaskEnd::Succeeded}, 6, StopReason::None},
        {"the second canary fails", {TaskEnd::Succeeded, TaskEnd::Failed}, 2, StopReason::Canary},
        {"the first canary fails", {TaskEnd::Failed, TaskEnd::Succeeded}, 2, StopReason::Canary},
    };
    for (const Case& c : cases) {
        std::vector<PlannedTask> plan(6);
        // The third row's group comes first in the file order after the canaries, and rows 0
        // and 1 belong to groups that also hold later rows: the canary takes them out.
        const char* groups[] = {"x", "y", "y", "x", "y", "x"};
        for (std::size_t i = 0; i < plan.size(); ++i) plan[i].group = groups[i];
        plan[0].end = c.canaryEnds[0];
        plan[1].end = c.canaryEnds[1];
        // The first canary ends at 10 while this one runs until 30. Later rows must wait for both,
        // and a failure at 10 still leaves two tasks started.
        plan[1].duration = 30;
        const FakeRun run = Simulate(plan, Options(8, 2));
        EXPECT_EQ(Started(run).size(), c.started) << c.what;
        EXPECT_EQ(run.stopped, c.stopped) << c.what;
        EXPECT_EQ(run.runs[0].start, 0) << c.what;
        EXPECT_EQ(run.runs[1].start, 0) << c.what;
        for (std::size_t i = 2; i < plan.size(); ++i) {
            if (run.runs[i].start >= 0) {
                EXPECT_GE(run.runs[i].start, 30) << c.what << " " << i;
            }
        }
        if (c.stopped == StopReason::None) {
            // After the canary, group y (first seen at row 2) before group x.
            EXPECT_LE(run.runs[4].end, run.runs[3].start) << c.what;
        }
    }
}

// With two jobs and three canaries, tasks 0 and 1 run from 0 to 10 and task 2 from 10 to 20. The
// second slot stays empty meanwhile, although tasks 3 to 5 are waiting.
TEST(FleetScheduler, CanaryRunsAtMostJobsAtOnce) {
    const FakeRun run = Simulate(std::vector<PlannedTask>(6), Options(2, 3));
    EXPECT_EQ(run.peak, 2u);
    EXPECT_EQ(run.startOrder, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    // The canary's third task ran alone before the others started.
    EXPECT_LE(run.runs[2].end, run.runs[3].start);
}

TEST(FleetScheduler, MaxFailedStopsStartingOnceTheLimitIsExceeded) {
    struct Case {
        const char* what;
        // The second member tells a percentage from a count. In both forms the limit has to be
        // exceeded, not just reached.
        FailureLimit limit;
        std::vector<bool> fails;  // by task, one job at a time
        std::size_t started;
        StopReason stopped;
    } const cases[] = {
        {"count 2: the third failure stops",
         {2, false},
         {false, true, true, false, true, false, false},
         5,
         StopReason::MaxFailed},
        {"count 2 never exceeded", {2, false}, {true, false, true, false}, 4, StopReason::None},
        {"count 0: the first failure stops",
         {0, false},
         {false, true, false},
         2,
         StopReason::MaxFailed},
        {"50%: one of two is not above",
         {50, true},
         {false, true, false, true, true, false},
         5,
         StopReason::MaxFailed},
        {"50% never exceeded", {50, true}, {false, true, false, true}, 4, StopReason::None},
        {"10%: a failure first is above", {10, true}, {true, false}, 1, StopReason::MaxFailed},
    };
    for (const Case& c : cases) {
        std::vector<PlannedTask> plan(c.fails.size());
        for (std::size_t i = 0; i < plan.size(); ++i) {
            plan[i].end = c.fails[i] ? TaskEnd::Failed : TaskEnd::Succeeded;
        }
        // With one job, nothing else is running when a failure is reported, so the number started
        // equals the number ended at the stop. In the first 50% case the failures stand at 1 of 2,
        // 1 of 3, 2 of 4 and then 3 of 5, which is 60% and stops the run; measured against all six
        // tasks, 3 would be just 50%.
        const FakeRun run = Simulate(plan, Options(1, 0, c.limit));
        EXPECT_EQ(Started(run).size(), c.started) << c.what;
        EXPECT_EQ(run.stopped, c.stopped) << c.what;
    }
}

TEST(FleetScheduler, RunningTasksEndAfterTheStopAndCancelledOnesAreNoFailures) {
    // The limit of zero failures makes the test strict: a cancelled task counted as failed would
    // exceed it at once.
    Scheduler scheduler(std::vector<Task>(5), Options(2, 0, FailureLimit{0, false}));
    EXPECT_EQ(scheduler.Next(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(scheduler.Waiting(), 3u);
    // Stopping drops the three waiting tasks, but the two already handed out must still be
    // reported through Ended before the scheduler is finished.
    scheduler.Stop();
    EXPECT_TRUE(scheduler.Next().empty());
    EXPECT_FALSE(scheduler.Finished());
    EXPECT_EQ(scheduler.Waiting(), 0u);
    scheduler.Ended(0, TaskEnd::Cancelled);
    scheduler.Ended(1, TaskEnd::Cancelled);
    EXPECT_TRUE(scheduler.Finished());
    EXPECT_EQ(scheduler.Failed(), 0u);
    EXPECT_EQ(scheduler.Stopped(), StopReason::Signal);
}

}  // namespace
}  // namespace kviron::fleet
