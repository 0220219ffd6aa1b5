// The merge of several runs' results (each a DIR/results.json of kviron-fleet, one relay's share
// of a fleet) into one: the merged results.json and results.csv as texts. Pure: the inputs come
// as texts, nothing is read or written here.
//
//   Each device row carries "relay": its own relay column when it has a value, otherwise the
//   input's relay name (its folder's base name). The same device name twice with identical
//   records is a duplicate: kept once (the first), reported. The same name with different records
//   is a conflict: every such row is kept, each with its relay, reported.
//   Merged results.json: {"check" (all inputs were surveys), "stopped" (the first input's that is
//   not null), "summary" (by outcome over the merged rows), "relays": {NAME: {"source", "stopped",
//   "check", "summary"}}, "duplicates", "conflicts", "devices"}. Merged results.csv: the union of
//   the inventory columns in first-seen order ("relay" always among them), then the result
//   columns; the separator and BOM of the first input whose results.csv told them, else ";" and a
//   BOM.
//   An input that is no results.json of kviron-fleet (no JSON, a field missing or of the wrong
//   kind, larger than kMaxMergeInputBytes) or two inputs with the same relay name: an error, and
//   nothing merged.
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
    std::optional<std::string> error;  // what keeps the inputs from being merged
};

MergeOutput MergeResults(std::span<const MergeInput> inputs,
                         std::size_t maxInputBytes = kMaxMergeInputBytes);

}  // namespace kviron::fleet
