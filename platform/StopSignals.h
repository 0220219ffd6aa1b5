// SIGINT and SIGTERM as a readable pipe: the handlers write the signal's number into it, so the
// main loop of either front end (the window's event loop, the terminal's poll) sees a stop request
// as input and cancels the running session in its own thread. One object per process.
#pragma once

namespace kviron {

class StopSignalPipe {
  public:
    // Installs the handlers; without a pipe (no descriptors left) signals keep their defaults.
    StopSignalPipe();
    // Closes the pipe; from then on SIGINT and SIGTERM are ignored (the process is ending).
    ~StopSignalPipe();
    StopSignalPipe(const StopSignalPipe&) = delete;
    StopSignalPipe& operator=(const StopSignalPipe&) = delete;

    // The end to watch for reading; -1 without a pipe.
    int ReadEnd() const;
    // Reads what is waiting (never blocks).
    void Drain() const;
};

}  // namespace kviron
