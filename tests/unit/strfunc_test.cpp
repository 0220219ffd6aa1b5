/*
 * Pins down string helpers for separators, fields, whole numbers, trimming, case and addresses
 * through tables of inputs and expected results. Each test loops over its own table and shares no
 * state with the others, so a new edge case is one more row. The EXPECT checks are not fatal: a
 * wrong result is reported with its input and the loop goes on.
 */
#include "package/strfunc.h"

#include <gtest/gtest.h>

#include "platform/Error.h"

namespace kviron {
namespace {

// Positions count from 1, which leaves 0 for "not found" when n = -1 asks for the last find. A
// positive n beyond the finds gives the text's length plus the number still missing: "a.b.c" has 5
// bytes and 2 finds, so n = 3 gives 5 + 1 = 6 and n = 4 gives 7.
TEST(SeparatorPos, CountsFindsAndMissingOnes) {
    struct Case {
        const char* separator;
        const char* text;
        int n;
        int expected;
    } const cases[] = {
        {".", "a.b.c", 1, 2},  {".", "a.b.c", 2, 4}, {".", "a.b.c", 3, 6}, {".", "a.b.c", 4, 7},
        {".", "a.b.c", -1, 4}, {".", "a.b.c", 0, 0}, {".", "abc", 1, 4},   {".", "abc", -1, 0},
        {"aa", "aaa", 2, 2},  // each search resumes one byte after the previous find
        {"..", "x..y", 1, 2},  {".", "", 1, 1},      {".", "", 3, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SeparatorPos(c.separator, c.text, c.n), c.expected)
            << c.separator << " in " << c.text << " n=" << c.n;
    }
}

// Fields count from 1, and a text without the separator is wholly field 1. A field past the end
// and one between adjacent separators both come back empty, so the result cannot tell "AUF" field
// 2 from "a..b" field 2.
TEST(FieldOf, SplitsAtTheSeparator) {
    struct Case {
        const char* text;
        int n;
        const char* expected;
    } const cases[] = {
        {"AUF", 1, "AUF"},           {"AUF", 2, ""},        {"AUL.xyz", 1, "AUL"},
        {"AUL.xyz", 2, "xyz"},       {"AUL.xy.z", 2, "xy"}, {"AUL.xy.z", 3, "z"},
        {"AUL.xy.z", 4, ""},         {"a..b", 2, ""},       {".a", 1, ""},
        {"AUL.машина", 2, "машина"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FieldOf(c.text, c.n, "."), c.expected) << c.text << " field " << c.n;
    }
}

// An empty optional keeps a refused text apart from the value 0. "96OO" ends in letters, not
// zeros: good leading digits do not save a text with a bad tail.
TEST(WholeNumber, DecimalDigitsWithinThirtyTwoBits) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    } const cases[] = {
        {"0", 0},           {"115200", 115200},
        {"+5", 5},          {"-1", -1},
        {"", {}},           {" 5", {}},
        {"5 ", {}},         {"96OO", {}},
        {"+", {}},          {"+-5", {}},
        {"-+5", {}},        {"--5", {}},
        {"0x10", {}},       {"2147483647", 2147483647},
        {"2147483648", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(WholeNumber(c.text), c.value) << c.text;
}

TEST(WholeNumberOrFail, ValueOrTheOperatorsText) {
    struct Case {
        std::string_view text;
        bool wide;  // std::int64_t rather than std::int32_t
        PlusSign plus;
        // Held in 64 bits so that one column serves both widths; empty means the call must throw.
        std::optional<std::int64_t> value;
    } const cases[] = {
        {"115200", false, PlusSign::Allowed, 115200},
        {"-0", false, PlusSign::Allowed, 0},
        {"+5", false, PlusSign::Allowed, 5},
        {"+5", false, PlusSign::Refused, {}},
        {"+5", true, PlusSign::Refused, {}},
        {"-5", true, PlusSign::Refused, -5},
        {"+-5", false, PlusSign::Allowed, {}},
        {"2147483647", false, PlusSign::Allowed, 2147483647},
        {"2147483648", false, PlusSign::Allowed, {}},
        {"-2147483649", false, PlusSign::Allowed, {}},
        {"4294967295", true, PlusSign::Refused, 4294967295},
        {"9223372036854775807", true, PlusSign::Allowed, 9223372036854775807},
        {"9223372036854775808", true, PlusSign::Allowed, {}},
        {"", false, PlusSign::Allowed, {}},
        {"", true, PlusSign::Refused, {}},
        {" 5", false, PlusSign::Allowed, {}},
        {"5\r", true, PlusSign::Refused, {}},
        {"0x10", false, PlusSign::Allowed, {}},
        {"150спец", false, PlusSign::Allowed, {}},
    };
    for (const Case& c : cases) {
        // The width is a template argument, fixed at compile time, so the row's flag has to choose
        // between two calls; the 32-bit result widens without loss.
        const auto parse = [&]() -> std::int64_t {
            if (c.wide) return WholeNumberOrFail<std::int64_t>(c.text, c.plus);
            return WholeNumberOrFail(c.text, c.plus);
        };
        if (c.value) {
            EXPECT_EQ(parse(), *c.value) << c.text;
            continue;
        }
        // Caught by hand because both the kind and the text of the error are checked; ADD_FAILURE
        // is reached only if parse() returned a value.
        try {
            parse();
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Format) << c.text;
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(c.text) + "' не является целым числом");
        }
    }
}

// The row with NUL bytes passes its length, 5, because a view made from the bare literal would end
// at the first NUL. The 0xA0 row guards against a signed comparison: where char is signed, such
// bytes are negative and would count as below the blank.
TEST(Trimmed, BlanksAndControlBytesAtEitherEnd) {
    struct Case {
        std::string_view text, expected;
    } const cases[] = {
        {" \t\r\n12 150\r\n ", "12 150"},
        {std::string_view("\0\x01x\x1F\0", 5), "x"},
        {"\x7Fx\x7F", "\x7Fx\x7F"},                // DEL is above the blank
        {"\xA0серийный\xA0", "\xA0серийный\xA0"},  // bytes from 0x80 on stay
        {"a \t b", "a \t b"},
        {" \r\n\t", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Trimmed(c.text), c.expected) << c.text;
}

TEST(IgnoringCase, LatinLettersOnly) {
    struct Case {
        std::string_view text, other;
        bool equals, startsWith, contains;  // other equals / begins / is part of text
    } const cases[] = {
        {"HTTPS", "https", true, true, true},
        {"Package.TGZ", "package.tgz", true, true, true},
        {"auto:report.txt", "AUTO", false, true, true},
        {"au", "auto", false, false, false},
        {"xSkipCheck", "skipcheck", false, false, true},
        {"--COMLOG", "comlog", false, false, true},
        {"comlo", "comlog", false, false, false},
        {"abc", "", false, true, true},
        {"", "", true, true, true},
        // Only A-Z and a-z fold: the bytes 0x20 apart elsewhere stay different.
        {"[@^", "{`~", false, false, false},
        {"\xC0", "\xE0", false, false, false},
        {"МОДЕМ", "модем", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EqualsIgnoringCase(c.text, c.other), c.equals) << c.text << " / " << c.other;
        // Equality must hold with the arguments swapped too; the prefix and substring checks below
        // depend on their order, as "au" does not start with "auto".
        EXPECT_EQ(EqualsIgnoringCase(c.other, c.text), c.equals) << c.other << " / " << c.text;
        EXPECT_EQ(StartsWithIgnoringCase(c.text, c.other), c.startsWith)
            << c.text << " / " << c.other;
        EXPECT_EQ(ContainsIgnoringCase(c.text, c.other), c.contains) << c.text << " / " << c.other;
    }
}

// In "admin:p@ss@host:443" the first colon ends the user and the last @ ends the password, so a
// password may contain @. The port stays text and need not be a number. A leading "./" replaces
// the last segment of the base path and each "../" drops one more: "../x.htm" on "/a/b/c.htm"
// loses "c.htm" and "b", giving "/a/x.htm". An empty address takes nothing from the base.
TEST(ParseUrl, SplitsAddresses) {
    struct Case {
        const char* address;
        const char* base;
        UrlParts expected;  // protocol, user, password, host, port, path
    } const cases[] = {
        {"", "/base/x", {"", "", "", "", "", ""}},
        {"192.168.1.5", "", {"", "", "", "192.168.1.5", "", ""}},
        {"device:8080", "", {"", "", "", "device", "8080", ""}},
        {"https://admin:p@ss@host:443/crq?x",
         "",
         {"https", "admin", "p@ss", "host", "443", "/crq?x"}},
        {"http://host/a", "", {"http", "", "", "host", "", "/a"}},
        {"user@host", "", {"", "user", "", "host", "", ""}},
        {"u:pw@proxy", "", {"", "u", "pw", "proxy", "", ""}},
        {"host?q=1", "", {"", "", "", "host", "", "?q=1"}},
        {"host:port", "", {"", "", "", "host", "port", ""}},
        // An upper-case letter before "://" is no protocol; the rest of the rules apply.
        {"Ftp://x/y", "", {"http", "", "", "Ftp", "", "//x/y"}},
        {"HTTP://host/p", "", {"http", "", "", "", "", "/host/p"}},
        {"http:/page", "", {"http", "", "", "", "", "/page"}},
        {"/index.htm", "", {"http", "", "", "", "", "/index.htm"}},
        {"mailto:support@example", "", {"mailto", "support", "", "example", "", ""}},
        {"./x.htm", "/a/b/c.htm", {"", "", "", "", "", "/a/b/x.htm"}},
        {"./x.htm", "nobase", {"", "", "", "", "", "/x.htm"}},
        {"../x.htm", "/a/b/c.htm", {"", "", "", "", "", "/a/x.htm"}},
        {"../../x.htm", "/a/b/c.htm", {"", "", "", "", "", "/x.htm"}},
    };
    for (const Case& c : cases) {
        const UrlParts got = ParseUrl(c.address, c.base);
        EXPECT_EQ(got.protocol, c.expected.protocol) << c.address;
        EXPECT_EQ(got.user, c.expected.user) << c.address;
        EXPECT_EQ(got.password, c.expected.password) << c.address;
        EXPECT_EQ(got.host, c.expected.host) << c.address;
        EXPECT_EQ(got.port, c.expected.port) << c.address;
        EXPECT_EQ(got.path, c.expected.path) << c.address;
    }
}

}  // namespace
}  // namespace kviron
