// kviron-fleet merge: the results of several runs (one a relay, each its own DIR) merged into
// one folder.
//   kviron-fleet merge [DIR...] --out OUT [--missing NAME]...
//   kviron-fleet merge --help
// Reads DIR/results.json of each DIR (at most kMaxMergeInputBytes each, a regular file) and
// DIR/results.csv's first line (for its separator), merges them (fleet/Merge.h) and writes
// OUT/results.json and OUT/results.csv, each whole. OUT may not be one of the DIRs. The relay
// name of a DIR is its base name. --missing NAME (repeatable; a relay name as RelayNameProblem
// admits, not one of the DIRs' names) is a relay whose results were not fetched: the merged
// results list it as missing; with only missing relays and no DIR the results are written with
// no device. Duplicates, conflicts and missing relays are one line each on standard error.
// Exit codes: 0 merged; 1 a wrong command line, an input missing or damaged, inputs of
// different releases, OUT not writable (nothing written); 3 merged with conflicts or missing
// relays.
#pragma once

#include <span>
#include <string>

namespace kviron::fleet {

// `arguments` are those after "merge".
int RunMergeCommand(std::span<const std::string> arguments);

}  // namespace kviron::fleet
