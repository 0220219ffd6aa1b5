// The fleet's journal DIR/journal.jsonl: append-only, one JSON object a line, each line written
// whole with one write() and brought to disk (fdatasync) before the runner goes on:
//   {"event":"started","name":…,"time":…,"check":…}
//   {"event":"ended","time":…, and the RunRecord's fields}
// An "ended" line's "time" is the record's end; its "started" the time of the "started" line.
// A later run with the same DIR reads it back: what each device's last "ended" line said (with
// the times of its "started" and "ended" lines when the line has none of its own), and
// which devices started without an "ended" after it (the runner died while they ran). A line that
// is no JSON object of this shape (one torn by a kill during its write) is skipped with a warning.
//
// One Journal per DIR at a time: Open locks the file (flock), so a second runner on the same
// DIR is refused. Not thread-safe: one owner writes.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/RunRecord.h"
#include "platform/FileDescriptor.h"

namespace kviron::fleet {

struct JournalState {
    std::map<std::string, RunRecord, std::less<>> lastEnded;  // by name
    std::set<std::string, std::less<>> interrupted;           // a "started" without a later "ended"
    std::vector<std::string> warnings;  // "FILE:LINE: …" for each skipped line
};

// What the journal's text says; `fileName` names the file in the warnings.
JournalState ReadJournal(std::string_view text, std::string_view fileName);

class Journal {
  public:
    // Opens (or creates) `path` for appending and locks it. A last line without its line end
    // (torn) is closed with one first, so the next line stands on its own. Throws Error(Io) with
    // the operator's text when the file cannot be opened or another runner holds it.
    explicit Journal(const std::filesystem::path& path);

    // Returns the line's time.
    std::string Started(std::string_view name, bool check);
    // The line's time is the record's end (now, when it has none).
    void Ended(const RunRecord& record);

  private:
    // Writes one line with one write() and waits until it is on disk. Throws Error(Io).
    void Append(const nlohmann::ordered_json& line);

    std::filesystem::path path_;
    FileDescriptor fd_;
};

// The current time as ISO 8601 UTC ("2026-01-15T08:30:00Z").
std::string UtcTimeText();

}  // namespace kviron::fleet
