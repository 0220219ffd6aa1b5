// kviron-fleet merge: the results of several runs (one a relay, each its own DIR) merged into
// one folder.
//   kviron-fleet merge DIR... --out OUT
//   kviron-fleet merge --help
// Reads DIR/results.json of each DIR (at most kMaxMergeInputBytes each) and DIR/results.csv's
// first line (for its separator), merges them (fleet/Merge.h) and writes OUT/results.json and
// OUT/results.csv, each whole. OUT may not be one of the DIRs. The relay name of a DIR is its
// base name. Duplicates and conflicts are one line each on standard error.
// Exit codes: 0 merged; 1 a wrong command line, an input missing or damaged, OUT not writable
// (nothing written); 3 merged with conflicts.
#pragma once

#include <span>
#include <string>

namespace kviron::fleet {

// `arguments` are those after "merge".
int RunMergeCommand(std::span<const std::string> arguments);

}  // namespace kviron::fleet
