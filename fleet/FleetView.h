// What the engineer sees of a fleet run, on standard error. On a terminal one status block is
// redrawn in place (done, updated, already current, failed, running, waiting, rate, time left)
// under one line per device that ended (name, outcome, seconds); elsewhere plain lines only.
// Quiet: only the failed devices' lines, the notes and the summary, no status block. At the end a
// summary table by outcome and the failed devices with their last error.
//
// Not thread-safe: the runner's thread only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/RunRecord.h"

namespace kviron::fleet {

struct FleetCounts {
    std::size_t total = 0;
    std::size_t done = 0;  // ended, this run or before it
    std::size_t updated = 0;
    std::size_t current = 0;
    std::size_t failed = 0;
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::size_t endedThisRun = 0;
    double elapsedSeconds = 0;
};

class FleetView {
  public:
    FleetView(std::FILE* out, bool terminal, bool quiet, bool check);

    void Ended(const RunRecord& record);
    // A line the engineer always gets (a stop, a warning).
    void Note(std::string_view line);
    // Terminal only: the status block with these counts, redrawn at most twice a second unless
    // `now`.
    void Status(const FleetCounts& counts, bool now = false);
    // Removes the status block and prints the summary of `records`.
    void Summary(const std::vector<RunRecord>& records);

  private:
    void Print(std::string_view lines);
    void ClearBlock();
    void DrawBlock();

    std::FILE* out_;
    bool terminal_;
    bool quiet_;
    bool check_;
    FleetCounts counts_;
    int blockLines_ = 0;
    double drawnAt_ = -1;
};

// The text's width on a terminal: its UTF-8 characters.
std::size_t TextWidth(std::string_view text);

}  // namespace kviron::fleet
