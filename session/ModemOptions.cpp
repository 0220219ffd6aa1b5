/*
 * Loads and saves the modem options and converts their time-outs to and from text. Loading starts
 * from a copy of the defaults and replaces the fields for which the store has a value, so a partly
 * filled key still gives a complete record. Time-outs are stored as text and pass through a strict
 * grammar and a range check; a text that fails either keeps the value the field had.
 */
#include "session/ModemOptions.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/Error.h"
#include "platform/SerialPorts.h"

namespace kviron {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Returns the first position at or after `at` that holds no digit. Getting `at` back means there
// were no digits, which the number check relies on.
std::size_t SkipDigits(std::string_view text, std::size_t at) {
    while (at < text.size() && IsDigit(text[at])) ++at;
    return at;
}

// True when the whole text is [sign] digits [. digits] [e [sign] digits] with a digit in the
// mantissa. The grammar keeps out what the conversion would also take ("inf", "nan").
bool IsDecimalNumber(std::string_view text) {
    // Digits may stand on either side of the point: ".5" and "5." pass, "." does not. An exponent
    // needs digits of its own, so "1e" fails. The final comparison refuses leftovers, such as the
    // second point in "1.000.5".
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t integerEnd = SkipDigits(text, at);
    bool digits = integerEnd > at;
    at = integerEnd;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fractionEnd = SkipDigits(text, at + 1);
        digits = digits || fractionEnd > at + 1;
        at = fractionEnd;
    }
    if (!digits) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponentEnd = SkipDigits(text, at);
        if (exponentEnd == at) return false;
        at = exponentEnd;
    }
    return at == text.size();
}

TModemOptions MakeDefaults() {
    return TModemOptions{
        .Prefix = "ATD",
        .Connect = "CONNECT",
        .Errors = "BUSY\r\nNO ANSWER\r\nNO CARRIER\r\nNO DIALTONE",
        .After = "^W+++^W\r\nATH0",
        .Phone = "",
        .Port = SerialPortChoices().front(),
        .Baud = 115200,
        .MbNum = 1,
        .TO_Con = 100,
        .TO_First = 1000,
    };
}

}  // namespace

const TModemOptions& ModemOptionsDefaults() {
    // The ports are looked up on the first call, and the result is kept for the rest of the run,
    // so a port that appears later does not change the default.
    static const TModemOptions defaults = MakeDefaults();
    return defaults;
}

long double ParseTimeout(std::string_view text, long double fallback) {
    std::string number(text);
    // The comma is replaced before the grammar check, which knows only the point: " 1,5 " becomes
    // " 1.5 ", then "1.5" after trimming. Only spaces are trimmed; a tab makes the text
    // unreadable.
    std::replace(number.begin(), number.end(), ',', '.');
    const std::size_t first = number.find_first_not_of(' ');
    if (first == std::string::npos) return fallback;
    number = number.substr(first, number.find_last_not_of(' ') - first + 1);
    // After this check `number` is not empty, so reading its first character below is valid.
    if (!IsDecimalNumber(number)) return fallback;
    // from_chars takes no "+" sign.
    const std::size_t start = number[0] == '+' ? 1 : 0;
    long double value = 0;
    const char* const end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data() + start, end, value);
    if (ec != std::errc() || ptr != end) return fallback;
    // "0" and "-5" pass the grammar and are refused here, because both lie below the lower bound.
    if (value > 1e30L || value < 1e-30L) return fallback;
    return value;
}

std::string TimeoutText(long double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

TModemOptions LoadModemOptions(const SettingsStore& store) {
    TModemOptions options = ModemOptionsDefaults();
    if (!store.KeyExists(kModemOptionsKey)) return options;
    const auto readText = [&](std::string_view name, std::string& field) {
        // A stored empty text replaces the default; only a missing value keeps it.
        if (const auto value = store.ReadString(kModemOptionsKey, name)) field = *value;
    };
    readText("Prefix", options.Prefix);
    readText("Connect", options.Connect);
    readText("Errors", options.Errors);
    readText("After", options.After);
    readText("Phone", options.Phone);
    readText("Port", options.Port);
    if (const auto baud = store.ReadInteger(kModemOptionsKey, "Baud")) options.Baud = *baud;
    if (const auto number = store.ReadInteger(kModemOptionsKey, "MbNum")) {
        // 300 becomes 44, and -1 stays -1, as the remainder takes the sign of the dividend.
        options.MbNum = *number % 256;
    }
    const auto readTimeout = [&](std::string_view name, long double& field) {
        if (const auto value = store.ReadString(kModemOptionsKey, name)) {
            // The field still holds its default here, which makes that default the fallback.
            field = ParseTimeout(*value, field);
        }
    };
    readTimeout("TO_Con", options.TO_Con);
    readTimeout("TO_First", options.TO_First);
    return options;
}

void SaveModemOptions(SettingsStore& store, const TModemOptions& options) {
    try {
        store.WriteString(kModemOptionsKey, "Prefix", options.Prefix);
        store.WriteString(kModemOptionsKey, "Connect", options.Connect);
        store.WriteString(kModemOptionsKey, "Errors", options.Errors);
        store.WriteString(kModemOptionsKey, "After", options.After);
        store.WriteString(kModemOptionsKey, "Phone", options.Phone);
        store.WriteString(kModemOptionsKey, "Port", options.Port);
        store.WriteInteger(kModemOptionsKey, "Baud", options.Baud);
        store.WriteInteger(kModemOptionsKey, "MbNum", options.MbNum);
        store.WriteString(kModemOptionsKey, "TO_Con", TimeoutText(options.TO_Con));
        store.WriteString(kModemOptionsKey, "TO_First", TimeoutText(options.TO_First));
        // Reached only when all the writes succeeded; a write that throws Error skips the save.
        store.Save();
    } catch (const Error&) {
        // Saving the options never reports an error.
    }
}

}  // namespace kviron
