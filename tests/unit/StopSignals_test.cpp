// The stop-signal pipe: a signal becomes a byte to read; after the pipe is gone a late signal
// no longer ends the process.
#include "platform/StopSignals.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <cstdlib>
#include <vector>

namespace kviron {
namespace {

TEST(StopSignalPipe, SignalBecomesReadableByte) {
    const StopSignalPipe signals;
    ASSERT_GE(signals.ReadEnd(), 0);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    pollfd entry{signals.ReadEnd(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 1000), 1);
    signals.Drain();
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
}

// The fleet runner's own set: each signal of the set comes out of the pipe as its number, in
// order. Exits 3 when all holds.
[[noreturn]] void RaiseOwnSet() {
    constexpr int kSet[] = {SIGHUP, SIGUSR1};
    const StopSignalPipe signals(kSet);
    std::raise(SIGUSR1);
    std::raise(SIGHUP);
    std::raise(SIGUSR1);
    pollfd entry{signals.ReadEnd(), POLLIN, 0};
    const bool ready = ::poll(&entry, 1, 1000) == 1;
    const std::vector<int> came = signals.Drain();
    const std::vector<int> expected = {SIGUSR1, SIGHUP, SIGUSR1};
    std::exit(ready && came == expected ? 3 : 4);
}

TEST(StopSignalPipe, OwnSetOfSignalsTellsWhichCame) {
    EXPECT_EXIT(RaiseOwnSet(), ::testing::ExitedWithCode(3), "");
}

TEST(StopSignalPipe, LateSignalAfterTheRunDoesNotKill) {
    // A second SIGTERM while the process ends (as `timeout` sends one to the child and one to
    // its group): the process lives on to exit with the code its run decided.
    EXPECT_EXIT(
        {
            { const StopSignalPipe signals; }
            std::raise(SIGTERM);
            std::raise(SIGINT);
            std::exit(2);
        },
        ::testing::ExitedWithCode(2), "");
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace kviron
