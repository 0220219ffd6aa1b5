// `kviron-fleet report DIR [--out FILE]`: reads DIR/results.json (one relay's run or a merged
// one) and writes the rollout report (fleet/Report.h) to FILE, by default DIR/report.html, whole
// (a temporary file beside it, then rename). `--help` prints the usage. Exit code 0 when the
// report is written, 1 with a Russian error on standard error otherwise (a wrong command line, a
// missing, too large or damaged results.json, a file that cannot be written).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kviron::fleet {

// `arguments` are the ones after "report".
int RunReportCommand(std::span<const std::string> arguments);

// The usage text of `kviron-fleet report --help`.
std::string_view ReportUsage();

}  // namespace kviron::fleet
