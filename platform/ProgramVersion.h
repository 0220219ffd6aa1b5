// The program's own version data: the payload version it carries, its build marks and its version
// strings, read from the version data of its resources and cached process-wide. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ProgramResources.h"

namespace kviron {

// The payload version text of `version` as the program shows it: "%d.%d" of P1 and P2.
std::string PayloadVersionTextOf(const VersionData& version);

// The string value `name` from the first entry of the translation list ("\\StringFileInfo\\" +
// eight upper-case hex digits + "\\" + name), or empty text when the program has no version data,
// no translation list or no such value.
std::string VersionString(std::string_view name);

// Cached on the first call that finds version data (tried again on later calls until then); when
// there is none the values are zero and empty, and the build counts as standard and normal.
// Filled again after UseProgramResources has replaced the program's resources.
std::int64_t ProgramVersionNumber();  // P1 * 65536 + P2 as a signed 32-bit number, widened
std::string PayloadVersionText();     // "%d.%d" of P1 and P2, e.g. "13.997"
std::string ProductVersionText();     // the "ProductVersion" string
bool IsStandardBuild();               // P4 == 0 (otherwise a special build)
bool IsNormalBuild();                 // P3 == 0 (otherwise a debug build)

}  // namespace kviron
