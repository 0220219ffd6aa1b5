// Text routines whose exact edge behaviour other modules rely on: separator positions, fields of
// a separated text (the update kind code), whole numbers, trimming, comparison that ignores the
// case of Latin letters, and splitting of an address typed by the operator (device and proxy
// addresses). Positions are 1-based byte positions; texts are byte strings, so UTF-8 passes
// through untouched. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kviron {

// Position of the first byte of the n-th occurrence of `separator` in `text` (each search resumes
// one byte after the start of the previous find). When only k < n occur, the text's length plus
// (n - k). n = 0 gives 0; n = -1 gives the position of the last occurrence, 0 when none. Other
// negative n give 0. An empty separator never occurs.
int SeparatorPos(std::string_view separator, std::string_view text, int n);

// Field n (from 1) of `text` split at `separator`: field 1 is the text before the first
// separator (the whole text when there is none); a field beyond the last one, or between two
// adjacent separators, is empty.
std::string FieldOf(std::string_view text, int n, std::string_view separator);

// A whole decimal number (optional "+" or "-", digits only, within 32 bits), or nothing.
std::optional<std::int32_t> WholeNumber(std::string_view text);

// Whether a whole number may open with "+" ("-" always may).
enum class PlusSign { Allowed, Refused };

// `text` as a whole decimal number of type Number (std::int32_t or std::int64_t): an optional
// sign, then digits only, within Number's range; WholeNumber's rule for std::int32_t with "+"
// allowed. Otherwise throws Error(Format) with the operator's text
// "'<text>' не является целым числом".
template <typename Number = std::int32_t>
Number WholeNumberOrFail(std::string_view text, PlusSign plus = PlusSign::Allowed);

// The text without blanks and control characters (every byte up to the blank, 0x00 to 0x20) at
// either end; other bytes, UTF-8 ones included, stay.
std::string_view Trimmed(std::string_view text);

// Comparisons that take the Latin letters A-Z and a-z as the same; every other byte, UTF-8 ones
// included, must match exactly. The same in every locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool ContainsIgnoringCase(std::string_view text, std::string_view part);

// The parts of an address. `path` is also an input: the base path for relative addresses.
struct UrlParts {
    std::string protocol, user, password, host, port, path;
};

// Splits `address` into protocol, user, password, host, port and path; relative addresses
// ("./x", "../x") are resolved against `basePath`. Never fails: text that fits no rule ends up as
// host or path.
UrlParts ParseUrl(std::string_view address, std::string_view basePath = {});

}  // namespace kviron
