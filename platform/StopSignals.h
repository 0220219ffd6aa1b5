// SIGINT and SIGTERM as a readable pipe: the handlers write the signal's number into it, so the
// main loop of either front end (the window's event loop, the terminal's poll) sees a stop request
// as input and cancels the running session in its own thread. kviron-fleet watches more signals
// (a hang-up, a drain request) the same way. One object per process.
#pragma once

#include <span>
#include <vector>

namespace kviron {

class StopSignalPipe {
  public:
    // Installs the handlers of SIGINT and SIGTERM; without a pipe (no descriptors left) signals
    // keep their defaults.
    StopSignalPipe();
    // The same for the signals `numbers` (each below 256).
    explicit StopSignalPipe(std::span<const int> numbers);
    // Closes the pipe; from then on its signals are ignored (the process is ending).
    ~StopSignalPipe();
    StopSignalPipe(const StopSignalPipe&) = delete;
    StopSignalPipe& operator=(const StopSignalPipe&) = delete;

    // The end to watch for reading; -1 without a pipe.
    int ReadEnd() const;
    // Reads what is waiting (never blocks): the signals that came, in their order.
    std::vector<int> Drain() const;

  private:
    std::vector<int> signals_;
};

}  // namespace kviron
