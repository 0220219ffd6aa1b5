// The merge of several runs' results (each a DIR/results.json of kviron-fleet, one relay's share
// of a fleet) into one: the merged results.json and results.csv as texts. Pure: the inputs come
// as texts, nothing is read or written here.
//
//   Each device row carries "relay": its own relay column when it has a value, otherwise the
//   input's relay name (its folder's base name). The same device name twice with identical
//   records is a duplicate: kept once (the first), reported. The same name with different records
//   is a conflict: every such row is kept, each with its relay, reported.
//   Merged results.json: {"check" (all inputs were surveys), "stopped" (the first input's that is
//   not null), "release" (the inputs' release when any names one, else null), "summary" (by
//   outcome over the merged rows), "relays": {NAME: {"source", "stopped", "check", "summary",
//   "release", "missing"}}, "missing" (the names of the missing relays), "duplicates",
//   "conflicts", "devices"}.
//   A missing relay is one whose results were not fetched (it did not answer, or its run has not
//   ended): it has no input, only its name; its entry in "relays" has "missing": true and nulls
//   (an empty "summary"), and the merge tells the operator so.
//   A run's "release" ({"version", "kind", "sha256" of 64 hex digits}) is optional (older runs
//   have none). Inputs of different releases (another sha256) are not merged: the devices of one
//   would count as updated to the other. Merged results.csv: the union of
//   the inventory columns in first-seen order ("relay" always among them), then the result
//   columns; the separator and BOM of the first input whose results.csv told them, else ";" and a
//   BOM.
//   An input that is no results.json of kviron-fleet (no JSON, a field missing or of the wrong
//   kind, larger than kMaxMergeInputBytes), two inputs with the same relay name, a missing relay
//   that is also an input's, or inputs of different releases: an error, and nothing merged.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kviron::fleet {

inline constexpr std::size_t kMaxMergeInputBytes = 64u << 20;

struct MergeInput {
    std::string source;  // the folder as given, for the texts and "source"
    std::string relay;   // the folder's base name
    std::string json;    // its results.json
    // The first line of its results.csv when there is one (its separator and BOM count).
    std::optional<std::string> csvHeader;
};

struct MergeOutput {
    std::string json;  // the merged results.json
    std::string csv;   // the merged results.csv
    // One line a duplicate or conflict, for the operator (Russian).
    std::vector<std::string> duplicates;
    std::vector<std::string> conflicts;
    std::vector<std::string> missing;  // one line a missing relay
    std::optional<std::string> error;  // what keeps the inputs from being merged
};

// `missing`: the names of the relays whose results are missing (each becomes an entry of
// "relays" and of "missing"; a name given twice counts once).
MergeOutput MergeResults(std::span<const MergeInput> inputs,
                         std::span<const std::string> missing = {},
                         std::size_t maxInputBytes = kMaxMergeInputBytes);

}  // namespace kviron::fleet
