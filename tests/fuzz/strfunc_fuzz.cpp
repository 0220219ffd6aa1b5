// The text routines of package/strfunc on operator-typed text: separator positions, fields, whole
// numbers and address splitting. Input: separator, NUL, text, NUL, base path (missing parts empty).
#include <charconv>

#include "package/strfunc.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace kviron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::AsText(data, size);
    const std::size_t first = input.find('\0');
    const std::string_view separator = input.substr(0, first);
    std::string_view text, base;
    if (first != std::string_view::npos) {
        text = input.substr(first + 1);
        const std::size_t second = text.find('\0');
        if (second != std::string_view::npos) {
            base = text.substr(second + 1);
            text = text.substr(0, second);
        }
    }
    const int length = static_cast<int>(text.size());

    for (const int n : {-2, -1, 0, 1, 2, 3, 7}) {
        const int pos = SeparatorPos(separator, text, n);
        if (n == 0 || n < -1) {
            FUZZ_CHECK(pos == 0);
        } else if (n == -1) {
            FUZZ_CHECK(pos >= 0 && pos <= length);
            if (pos > 0) FUZZ_CHECK(text.substr(pos - 1, separator.size()) == separator);
        } else {
            // Found: a position of the separator; missing: past the text's end.
            FUZZ_CHECK(pos >= 1 && pos <= length + n);
            if (pos <= length) FUZZ_CHECK(text.substr(pos - 1, separator.size()) == separator);
        }
        if (n >= 0) {
            const std::string field = FieldOf(text, n, separator);
            FUZZ_CHECK(field.size() <= text.size());
            FUZZ_CHECK(fuzz::IsPartOf(field, text));
            if (!separator.empty()) FUZZ_CHECK(field.find(separator) == std::string::npos);
        }
    }

    if (const std::optional<std::int32_t> number = WholeNumber(text)) {
        // Digits only after an optional sign, and the value they spell.
        std::string_view digits = text;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        FUZZ_CHECK(!digits.empty());
        FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string_view::npos);
        std::int64_t value = 0;
        for (const char c : digits) {
            value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{1} << 40);
        }
        if (text[0] == '-') value = -value;
        FUZZ_CHECK(value == *number);
    }

    const UrlParts parts = ParseUrl(text, base);
    // The protocol is taken from the address or is one of the defaults.
    FUZZ_CHECK(parts.protocol == "http" || parts.protocol == "mailto" ||
               fuzz::IsPartOf(parts.protocol, text));
    for (const std::string* part : {&parts.user, &parts.password, &parts.host, &parts.port}) {
        FUZZ_CHECK(part->size() <= text.size());
    }
    FUZZ_CHECK(parts.path.size() <= text.size() + base.size() + 1);
    return 0;
}
