// The fleet's journal DIR/journal.jsonl: append-only, one JSON object a line, each line written
// whole with one write() and brought to disk (fdatasync) before the runner goes on:
//   {"event":"run","time":…,"release":{…},"check":…,"force":…}   at each runner's start
//   {"event":"started","name":…,"time":…,"check":…}
//   {"event":"ended","time":…, the RunRecord's fields, "release":{…}}
//   {"event":"stop","reason":"canary"|"max_failed","time":…}      the runner's emergency stop
//   {"event":"clear_stop","time":…}                               --clear-stop lifted it
// An "ended" line's "time" is the record's end; its "started" the time of the "started" line.
// A later run with the same DIR reads it back: the releases its "run" lines name, what each
// device's last "ended" line said (with the times of its "started" and "ended" lines when the
// line has none of its own, and its release), which devices started without an "ended" after it
// (the runner died while they ran), and the emergency stop still standing. A line that is no
// JSON object of this shape (one torn by a kill during its write) is skipped with a warning.
//
// One Journal per DIR at a time: the constructor locks the file (flock), so a second runner on
// the same DIR is refused. Not thread-safe: one owner writes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/Release.h"
#include "fleet/RunRecord.h"
#include "platform/FileDescriptor.h"

namespace kviron::fleet {

// The most a journal may hold; a bigger one is refused, never read or cut.
inline constexpr std::size_t kJournalCap = 256u << 20;

// An emergency stop the journal records and no "clear_stop" has lifted.
struct StandingStop {
    std::string reason;  // "canary" or "max_failed"
    std::string time;
};

struct JournalState {
    std::vector<Release> releases;  // named by the "run" lines, each once, in order
    bool hasRunLine = false;        // false: written before releases were recorded
    bool hasRecords = false;        // any "started" or "ended" line
    std::map<std::string, RunRecord, std::less<>> lastEnded;  // by name
    std::set<std::string, std::less<>> interrupted;           // a "started" without a later "ended"
    std::optional<StandingStop> stop;
    std::vector<std::string> warnings;  // "FILE:LINE: …" for each skipped line
};

// What the journal's text says; `fileName` names the file in the warnings.
JournalState ReadJournal(std::string_view text, std::string_view fileName);

class Journal {
  public:
    // Opens (or creates) `path` for appending and locks it; writes nothing yet. Throws Error(Io)
    // with the operator's text when the file cannot be opened, is no regular file or another
    // runner holds it.
    explicit Journal(const std::filesystem::path& path);

    // The journal's text as it is now, at most kJournalCap bytes. Throws Error(Io) with the
    // operator's text when it cannot be read or is bigger.
    std::string Text() const;

    // Each appends its line and returns the line's time. A last line without its line end (torn
    // by a kill, or by a write that failed) is closed with one first, so each line stands on
    // its own. Throw Error(Io) with the operator's text when the line is not on disk whole.
    std::string Run(const Release& release, bool check, bool force);
    std::string Started(std::string_view name, bool check);
    // The line's time is the record's end (now, when it has none).
    void Ended(const RunRecord& record);
    std::string Stop(std::string_view reason);
    std::string ClearStop();

  private:
    void Append(const nlohmann::ordered_json& line);

    std::filesystem::path path_;
    FileDescriptor fd_;
    bool checkTail_ = true;  // the last line may be torn: look before the next write
};

// The current time as ISO 8601 UTC ("2026-01-15T08:30:00Z").
std::string UtcTimeText();

}  // namespace kviron::fleet
