/*
 * Cuts fields out of separated text, reads whole numbers strictly, compares with Latin case folded
 * and splits addresses. FieldOf takes both ends of a field from SeparatorPos, which counts on past
 * the text's end when separators run out. Both number functions go through ParsedWholeNumber, and
 * the other two comparisons rest on StartsWithIgnoringCase. ParseUrl settles relative addresses
 * first, then cuts off the scheme, the path and last the login and port.
 */
#include "package/strfunc.h"

#include <charconv>

#include "platform/Error.h"

namespace kviron {

namespace {

template <typename Number>
std::optional<Number> ParsedWholeNumber(std::string_view text, PlusSign plus) {
    // from_chars reads "-" itself but not "+", so an allowed plus is taken off here; a refused one
    // stays and fails the parse.
    if (plus == PlusSign::Allowed && text.starts_with('+')) {
        text.remove_prefix(1);
        // One sign only: from_chars would take the "-" of "+-5".
        if (text.starts_with('-')) return std::nullopt;
    }
    Number value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars stops without an error after the 12 of "12a", so the whole text must be used up.
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

char FoldedCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

int SeparatorPos(std::string_view separator, std::string_view text, int n) {
    if (separator.empty()) return n >= 1 ? static_cast<int>(text.size()) + n : 0;
    if (n == -1) {
        std::size_t at = text.rfind(separator);
        return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
    }
    if (n < 1) return 0;
    std::size_t from = 0;
    int found = 0;
    std::size_t last = 0;
    while (found < n) {
        std::size_t at = text.find(separator, from);
        if (at == std::string_view::npos) break;
        ++found;
        last = at;
        // One byte on, not past the separator, so finds may overlap: "aa" is found in "aaa" at 1
        // and 2.
        from = at + 1;
    }
    if (found == n) return static_cast<int>(last) + 1;
    return static_cast<int>(text.size()) + (n - found);
}

// In "a,b" split at ",", field 2 has start 2 + 1 = 3 and end 3 + 1 = 4, giving "b". Field 3 has
// start and end 5, so it is empty, as is a field between adjacent separators.
std::string FieldOf(std::string_view text, int n, std::string_view separator) {
    const int start = n == 1 ? 1 : SeparatorPos(separator, text, n - 1) + 1;
    const int end = SeparatorPos(separator, text, n);
    if (end <= start || start < 1) return {};
    const std::size_t from = static_cast<std::size_t>(start - 1);
    if (from >= text.size()) return {};
    return std::string(text.substr(from, static_cast<std::size_t>(end - start)));
}

std::optional<std::int32_t> WholeNumber(std::string_view text) {
    return ParsedWholeNumber<std::int32_t>(text, PlusSign::Allowed);
}

template <typename Number>
Number WholeNumberOrFail(std::string_view text, PlusSign plus) {
    if (const std::optional<Number> value = ParsedWholeNumber<Number>(text, plus)) return *value;
    throw Error(ErrorKind::Format, "'" + std::string(text) + "' не является целым числом");
}

// The template's body is in this file, so another Number type needs its own line here.
template std::int32_t WholeNumberOrFail<std::int32_t>(std::string_view, PlusSign);
template std::int64_t WholeNumberOrFail<std::int64_t>(std::string_view, PlusSign);

std::string_view Trimmed(std::string_view text) {
    // Without the cast, a signed char would make UTF-8 bytes negative and trim them as blanks.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (FoldedCase(text[i]) != FoldedCase(prefix[i])) return false;
    }
    return true;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    // Adding instead of subtracting avoids a wrap when part is longer than text. An empty part is
    // found at once, even in empty text.
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (StartsWithIgnoringCase(text.substr(i), part)) return true;
    }
    return false;
}

namespace {

// The base path up to and including its last "/", or "/" when it has none.
std::string DirectoryOf(std::string_view path) {
    // The result always ends in "/", which the "../" loop needs before it takes off the last byte.
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string("/")
                                           : std::string(path.substr(0, slash + 1));
}

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

UrlParts ParseUrl(std::string_view address, std::string_view basePath) {
    UrlParts parts;
    if (address.empty()) return parts;

    if (address.starts_with("./")) {
        parts.path = DirectoryOf(basePath) + std::string(address.substr(2));
        return parts;
    }
    if (address.starts_with("../")) {
        std::string dir = DirectoryOf(basePath);
        std::string_view rest = address.substr(3);
        // With base "/a/b/c.htm" and "../../x", dir goes "/a/b/", "/a/", "/" and the path is "/x".
        // Going above the root stays at "/", since DirectoryOf gives "/" for an empty text.
        for (;;) {
            dir.pop_back();
            dir = DirectoryOf(dir);
            if (!rest.starts_with("../")) break;
            rest.remove_prefix(3);
        }
        parts.path = dir + std::string(rest);
        return parts;
    }

    std::size_t scheme = address.find("://");
    if (scheme != std::string_view::npos) {
        for (std::size_t i = 0; i < scheme; ++i) {
            if (!IsSchemeChar(address[i])) {
                parts.protocol = "http";
                scheme = std::string_view::npos;
                break;
            }
        }
    }

    std::string_view rest;
    if (scheme != std::string_view::npos) {
        parts.protocol = std::string(address.substr(0, scheme));
        rest = address.substr(scheme + 3);
    } else if (address.starts_with("/")) {
        parts.protocol = "http";
        if (address.size() > 1 && address[1] != '/') {
            parts.path = std::string(address);
            return parts;
        }
        rest = address.substr(1);
    } else if (StartsWithIgnoringCase(address, "http:")) {
        parts.protocol = "http";
        if (address.size() > 6 && address[6] != '/') {
            parts.path = std::string(address.substr(5));
            return parts;
        }
        rest = address.size() > 6 ? address.substr(6) : std::string_view();
    } else if (StartsWithIgnoringCase(address, "mailto:")) {
        parts.protocol = "mailto";
        rest = address.substr(address.find(':') + 1);
    } else {
        rest = address;
    }

    // The path is cut off before "@" and ":" are looked for, so "host/a:b" gives no port.
    const std::size_t pathStart = rest.find_first_of("/?");
    std::string_view authority = rest;
    if (pathStart != std::string_view::npos) {
        parts.path = std::string(rest.substr(pathStart));
        authority = rest.substr(0, pathStart);
    }

    // The last "@" ends the login, so a password may hold one: "u:p@q@host:80" gives user "u",
    // password "p@q", host "host" and port "80".
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.rfind(':');
    if (at == std::string_view::npos && colon == std::string_view::npos) {
        parts.host = std::string(authority);
        return parts;
    }
    if (colon != std::string_view::npos && (at == std::string_view::npos || colon > at)) {
        parts.port = std::string(authority.substr(colon + 1));
        const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
        parts.host = std::string(authority.substr(hostStart, colon - hostStart));
        if (at == std::string_view::npos) return parts;
    } else {
        // An "@" is certain here: with neither mark the function has returned, and a colon alone
        // takes the branch above.
        parts.host = std::string(authority.substr(at + 1));
    }
    const std::string_view userPart = authority.substr(0, at);
    // The first colon counts here, so a password may hold colons too.
    const std::size_t userColon = userPart.find(':');
    parts.user = std::string(userPart.substr(0, userColon));
    if (userColon != std::string_view::npos)
        parts.password = std::string(userPart.substr(userColon + 1));
    return parts;
}

}  // namespace kviron
