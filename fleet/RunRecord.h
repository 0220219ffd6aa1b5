// What one device's run ended with: its exit code and meaning, the outcome, the versions, the
// serial number, the time, the last error and when the run started and ended. Taken from the
// child's result file
// (`kviron-update --result`) when it is there, whole and of this run; otherwise the exit code
// decides and the last error says the result file is missing. The journal's "ended" lines and
// the results files carry it.
//
// Outcomes: "updated", "current", "would_update", "refused", "failed", "nothing_done" (the
// child's own), "cancelled" (only for a run the runner's stop cancelled: a child that cancelled
// itself at its deadline has "failed"), and "not_started" for a device this run did not start.
// Pure functions, callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "fleet/Release.h"

namespace kviron::fleet {

struct RunRecord {
    std::string name;
    int exitCode = -1;
    std::string meaning;
    std::string outcome = "not_started";
    std::optional<std::string> versionBefore;
    std::optional<std::string> versionAfter;
    std::optional<std::string> serial;
    double seconds = 0;
    int attempts = 0;
    std::optional<std::string> lastError;
    bool check = false;  // the run was a survey (--check)
    // When the run started and ended, UTC ISO 8601 as the journal writes times; nothing for a
    // device not run (and in journals and results written before they were kept).
    std::optional<std::string> started;
    std::optional<std::string> ended;
    // The release the run installed or checked; the journal's "ended" lines carry it (ToJson and
    // RecordFromJson leave it out: the results name the release once, at their top).
    std::optional<Release> release;
};

// How the child process ended, as the runner saw it.
struct ChildEnd {
    int exitCode = 0;                    // when it exited
    int signal = 0;                      // the signal that ended it, 0 when it exited
    bool stoppedByRunner = false;        // the runner sent it SIGTERM on a stop signal
    std::optional<long> overdueSeconds;  // the runner's guard ended it after so many seconds
};

// The record of a run from how the child ended and its result file's text (empty optional when
// there is none). `seconds` is the run's wall time as the runner measured it.
RunRecord RecordOfRun(std::string_view name, const ChildEnd& end,
                      const std::optional<std::string>& resultText, double seconds, bool check);

// What an exit code of kviron-update means, as its --help lists it; empty for another code.
std::string ExitMeaning(int code);

// The outcome for the operator ("обновлено", "уже на этой версии", …).
std::string OutcomeText(std::string_view outcome);
// Where an outcome stands in a summary: updated first, then current, … ; an unknown one last.
int OutcomeOrder(std::string_view outcome);

// Whether a device with this outcome is done: a survey succeeded for "current", "would_update"
// and "refused"; an update for "updated" and "current".
bool Succeeded(std::string_view outcome, bool check);

nlohmann::ordered_json ToJson(const RunRecord& record);
// A record from the journal's or results' JSON; nothing when name, outcome or exit_code is
// missing or of the wrong type (the other fields keep their defaults then).
std::optional<RunRecord> RecordFromJson(const nlohmann::json& json);

}  // namespace kviron::fleet
