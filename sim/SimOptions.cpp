/*
 * Turns the simulator's command line and JSON device profiles into a checked SimOptions, and holds
 * the help text. ParseCommandLine first loads the profiles into options.profile and then walks the
 * arguments, so options override profile keys wherever they stand on the line. The small parsers
 * at the top take a piece of text and the name to blame, and either return a value or throw
 * through Fail; ApplyProfile shares several of them with the command line and turns their error
 * kind into Format. Checks that need the whole picture (fleet against other options, the TLS pair,
 * faults against links) run after the last argument is read.
 */
#include "sim/SimOptions.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/Error.h"
#include "platform/Stream.h"

namespace kviron::sim {
namespace {

// Raises InvalidArgument, the kind for a bad option. Code reached from a profile may use it too,
// because ApplyProfile catches that kind and rethrows the same message as Format. Being noreturn,
// it lets callers go on to dereference or use a value right after the check.
[[noreturn]] void Fail(const std::string& message) {
    throw Error(ErrorKind::InvalidArgument, message);
}

// Whole decimal numbers only, both bounds inclusive. The text must be a number from end to end:
// std::from_chars skips no blanks and takes no leading "+", so " 5" and "+5" are refused. `option`
// serves only the message.
int ParseInt(std::string_view text, std::string_view option, int lowest, int highest) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Each test catches something the others miss. "12a" parses as 12 but stops at the "a", so
    // `end` falls short; "99999999999" consumes every digit but reports out of range and leaves
    // `value` at 0, which the bounds alone would accept when `lowest` is 0.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value < lowest || value > highest) {
        Fail("неверное значение " + std::string(option) + ": \"" + std::string(text) +
             "\" (нужно целое от " + std::to_string(lowest) + " до " + std::to_string(highest) +
             ")");
    }
    return value;
}

// Used for both command-line options and profile keys; `option` is then "--version" or "version"
// and appears in the message as given.
Version ParseVersionOption(std::string_view text, std::string_view option) {
    const std::optional<Version> v = ParseVersion(text);
    if (!v) {
        Fail("неверная версия " + std::string(option) + ": \"" + std::string(text) +
             "\" (нужно вида 12.150, части от 0 до 65535)");
    }
    return *v;
}

// Takes exactly eight hexadecimal digits, in either case, and stores each pair as one byte in the
// order written: "0012A4F3" gives 00, 12, A4, F3. No "0x" prefix or separators.
std::array<std::uint8_t, 4> ParseSerial(std::string_view text, std::string_view option) {
    std::array<std::uint8_t, 4> serial{};
    // The length is settled first, and `ok` also guards the loop, so the pointer arithmetic below
    // stays inside the text when it is shorter than eight characters.
    bool ok = text.size() == 8;
    for (std::size_t i = 0; ok && i < 4; ++i) {
        const auto [end, error] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, serial[i], 16);
        // The end check is needed as well as the error check: for the pair "1G" from_chars
        // succeeds with 1 and stops at the "G".
        ok = error == std::errc() && end == text.data() + 2 * i + 2;
    }
    if (!ok) {
        Fail("неверный серийный номер " + std::string(option) + ": \"" + std::string(text) +
             "\" (нужно 8 шестнадцатеричных цифр)");
    }
    return serial;
}

// For ports to listen on, so 0 is allowed and asks for a free port. ParseEndpoint starts at 1
// instead, since a port to connect to must be a real one.
int ParsePort(std::string_view text, std::string_view option) {
    return ParseInt(text, option, 0, 65535);
}

// Reads "HOST:PORT" or a bare "PORT". "example:8000" gives host "example" and port 8000; the whole
// text is the port when there is no colon.
Endpoint ParseEndpoint(std::string_view text, std::string_view option) {
    Endpoint endpoint;
    // Searches from the right because the port comes last: a host that has colons of its own, as
    // in "::1:8000", splits into "::1" and 8000.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        endpoint.host = std::string(text.substr(0, colon));
        text = text.substr(colon + 1);
    }
    endpoint.port = ParseInt(text, option, 1, 65535);
    // ":8000" passes the split with an empty host, which means the local machine.
    if (endpoint.host.empty()) endpoint.host = "127.0.0.1";
    return endpoint;
}

// Splits at the first colon, so a password may contain colons but a login may not: "user:a:b" is
// login "user" with password "a:b". Either half may be empty. The message does not repeat the
// text, which could hold a password.
Credential ParseCredential(std::string_view text, std::string_view option) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        Fail("неверное значение " + std::string(option) + ": нужно ЛОГИН:ПАРОЛЬ");
    }
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Splits at the first "=", so the path may contain "=" but the stored name may not, and the name
// must not be empty. The contents are read here, while the options are parsed; later changes to
// the file on disk do not reach the stored copy.
StoredFile ParseFileOption(std::string_view text, std::string_view option) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        Fail("неверное значение " + std::string(option) + ": нужно ИМЯ=ФАЙЛ");
    }
    return {std::string(text.substr(0, eq)), ReadWholeFile(std::string(text.substr(eq + 1)))};
}

// "putfile:503:2" means request "putfile", status 503, twice. Without the last part `count` keeps
// the default that StatusFault gives it. The request name is matched exactly, case included.
StatusFault ParseStatusFault(std::string_view text, std::string_view option) {
    StatusFault fault;
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos)
        Fail("неверное значение " + std::string(option) + ": нужно ЗАПРОС:КОД[:K]");
    fault.request = std::string(text.substr(0, first));
    // The accepted request names. The help text lists the same names by hand, so a change here has
    // to be made there too.
    static const char* const kRequests[] = {"version", "dev_info", "ident",  "file_info", "putfile",
                                            "getfile", "delfile",  "reboot", "channels"};
    bool known = false;
    for (const char* r : kRequests) known = known || fault.request == r;
    if (!known) Fail("неизвестный запрос в " + std::string(option) + ": " + fault.request);
    std::string_view rest = text.substr(first + 1);
    const std::size_t second = rest.find(':');
    // When there is no second colon, `second` is npos and substr takes all of `rest`, so both
    // forms go through this one line. Only error codes, 400 to 599, are accepted.
    fault.status = ParseInt(rest.substr(0, second), option, 400, 599);
    if (second != std::string_view::npos) {
        fault.count = ParseInt(rest.substr(second + 1), option, 1, 1000000);
    }
    return fault;
}

// "N" or "N:always".
void ParseRefusePortion(std::string_view text, std::string_view option, FaultOptions& faults) {
    // Splits off the suffix first and looks for the dash only in what is left. "3-5:always" sets
    // refusePortion to 3, refusePortionLast to 5 and refusePortionAlways to true; "3" sets just
    // the first. A leading dash, as in "-1", leaves an empty first number, which ParseInt refuses.
    const std::size_t colon = text.find(':');
    const std::string_view range = text.substr(0, colon);
    const std::size_t dash = range.find('-');
    faults.refusePortion = ParseInt(range.substr(0, dash), option, 0, 1000000);
    if (dash != std::string_view::npos) {
        // The first number is the lower bound for the second, so "5-3" is refused while "5-5" is a
        // range of one. refusePortion must therefore be set before this line.
        faults.refusePortionLast =
            ParseInt(range.substr(dash + 1), option, *faults.refusePortion, 1000000);
    }
    if (colon != std::string_view::npos) {
        if (text.substr(colon + 1) != "always")
            Fail("неверное значение " + std::string(option) +
                 ": нужно N, N-M, N:always или N-M:always");
        faults.refusePortionAlways = true;
    }
}

// Accepts the result in any case, with "-" or "_" for the blank, so it needs no quoting in a
// shell: "no-carrier:2" becomes "NO CARRIER" with a count of 2. The normalized text is what gets
// stored.
void ParseDialResult(std::string_view text, std::string_view option, FaultOptions& faults) {
    const std::size_t colon = text.find(':');
    std::string result(text.substr(0, colon));
    for (char& c : result) {
        // The cast to unsigned char matters: std::toupper is undefined for negative values, which
        // a plain char can hold for non-ASCII bytes.
        c = c == '-' || c == '_' ? ' '
                                 : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (result != "BUSY" && result != "NO CARRIER" && result != "NO ANSWER") {
        Fail("неверное значение " + std::string(option) + ": нужно BUSY, NO-CARRIER или NO-ANSWER");
    }
    faults.dialResult = result;
    // A count of 0 stands for "every time". It cannot clash with a typed count, because those
    // start at 1 and "BUSY:0" is refused.
    faults.dialResultCount =
        colon == std::string_view::npos ? 0 : ParseInt(text.substr(colon + 1), option, 1, 1000000);
}

// "ГДЕ:ЧТО", "ГДЕ:ЧТО:K" or "ГДЕ:ЧТО:always".
PhaseFault ParsePhaseFault(std::string_view text, std::string_view option) {
    // Keeps the option together with its full text for the messages, since --fault may be given
    // several times and the name alone would not tell which one is wrong.
    const std::string shown = std::string(option) + " " + std::string(text);
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos || first == 0) {
        Fail("неверное значение " + shown + ": нужно ГДЕ:ЧТО[:K|always]");
    }
    PhaseFault fault;
    fault.where = std::string(text.substr(0, first));
    std::string_view rest = text.substr(first + 1);
    const std::size_t second = rest.find(':');
    fault.what = std::string(rest.substr(0, second));
    // Checks each word on its own only. Whether this fault can happen in this phase, and whether a
    // link serves the phase, is left to CheckPhaseFaults, which runs once all options are known.
    if (!IsWebPhase(fault.where) && !IsPacketPhase(fault.where)) {
        Fail("неизвестная фаза в " + shown + ": \"" + fault.where +
             "\" (веб: version, dev_info, ident, file_info, channels, putfile-first, "
             "putfile-middle, putfile-last, getfile, reboot, connect; пакеты: identify, serial, "
             "login, devinfo, header, portion-first, portion-middle, portion-last, wait, read, "
             "restart, connect, greeting, dial)");
    }
    if (!IsFaultKind(fault.what)) {
        Fail("неизвестный сбой в " + shown + ": \"" + fault.what +
             "\" (drop, refuse, silent, hold, crc, address, truncate, overlong, garble, 401, "
             "stale, restart, endless, drip)");
    }
    if (second != std::string_view::npos) {
        const std::string_view count = rest.substr(second + 1);
        // "always" is stored as 0, which a typed count cannot be. Thus "connect:silent:always"
        // gives where "connect", what "silent", count 0. Without this part PhaseFault's own
        // default count stays.
        fault.count = count == "always" ? 0 : ParseInt(count, option, 1, 1000000);
    }
    return fault;
}

// A phase fault must make sense for a role the links serve: the web server (HTTP, HTTPS), or
// the packet device (TCP and PGC both ways, serial line, modem; "connect" only over TCP/PGC,
// "greeting" only over PGC, "dial" only on the modem).
void CheckPhaseFaults(const SimOptions& options) {
    // Two checks per fault: first that the phase and the fault go together for at least one role,
    // then that a configured link plays that role. It throws at the first fault that fails, so the
    // order of --fault options decides which one is reported.
    const LinkOptions& l = options.links;
    const bool web = l.httpPort || l.httpsPort;
    const bool pgc = l.pgcListenPort || l.pgcConnect;
    // PGC runs over TCP, so a PGC link alone is enough for the "connect" phase; the reverse does
    // not hold, and "greeting" needs PGC itself.
    const bool tcp = l.tcpListenPort || l.tcpConnect || pgc;
    const bool packets = tcp || l.serialPty || l.modemPty;
    for (const PhaseFault& f : options.faults.phaseFaults) {
        const bool webFits = WebFaultFits(f.where, f.what);
        const bool packetFits = PacketFaultFits(f.where, f.what);
        const std::string shown = "--fault " + f.where + ":" + f.what;
        if (!webFits && !packetFits) {
            Fail("сбой " + shown + " не имеет смысла: " + f.what + " не бывает в фазе " + f.where);
        }
        // With no link set there is no role to compare with, so only the pairing check above
        // applies.
        if (!l.Any()) continue;
        // Narrows the packet links to those that have this phase. With only --tcp-listen,
        // "greeting" and "dial" come out false, while a phase such as "login" takes the default
        // branch and is served.
        const bool packetServed = f.where == "connect"    ? tcp
                                  : f.where == "greeting" ? pgc
                                  : f.where == "dial"     ? l.modemPty
                                                          : packets;
        // One matching role is enough. A phase known to both roles, such as "connect", passes if
        // either the web server or a suitable packet link is configured and the fault fits there.
        if (!(webFits && web) && !(packetFits && packetServed)) {
            Fail("сбой " + shown + " не имеет смысла для заданных связей: фаза " + f.where +
                 (f.where == "connect" ? " есть только у веб-сервера и подключений TCP и PGC"
                  : f.where == "greeting" ? " есть только у PGC (--pgc-listen, --pgc-connect)"
                  : f.where == "dial" ? " есть только у модема (--modem-pty)"
                  : webFits ? " есть только у веб-сервера (--http, --https)"
                            : " есть только у пакетного протокола (--tcp-*, --pgc-*, "
                              "--serial-pty, --modem-pty)"));
        }
    }
}

// Null clears the value, while a key left out of the profile never gets here and keeps what was
// set before. The InvalidArgument thrown on a bad value becomes Format in ApplyProfile.
std::optional<Version> OptionalVersion(const nlohmann::json& value, const char* key) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string())
        Fail(std::string("профиль: ") + key + " должен быть строкой вида 12.150 или null");
    return ParseVersionOption(value.get<std::string>(), key);
}

}  // namespace

// Applies a profile file on top of what `profile` already holds. Malformed JSON is reported as
// Format with the file's name; an error from reading the file itself passes through as it is,
// being outside the try block.
void LoadProfile(const std::filesystem::path& path, DeviceProfile& profile) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
        throw Error(ErrorKind::Format, "профиль " + path.string() + " не читается: " + e.what());
    }
    // Needed before the keys are walked: a file with a bare null has no items and would otherwise
    // pass as an empty profile.
    if (!json.is_object())
        throw Error(ErrorKind::Format, "профиль " + path.string() + ": нужен объект JSON");
    // The profile's own folder goes along so that relative paths under "files" are found next to
    // the profile and not in the current directory.
    ApplyProfile(json, path.parent_path(), profile);
}

// Sets only the fields whose keys are present, leaving the others alone, so several sources can be
// layered. It works key by key and throws at the first bad one; keys handled before that stay
// applied, so `profile` must not be used as complete after an exception.
void ApplyProfile(const nlohmann::json& json, const std::filesystem::path& folder,
                  DeviceProfile& profile) {
    const auto text = [&](const char* key) -> std::string {
        const auto& v = json.at(key);
        if (!v.is_string())
            throw Error(ErrorKind::Format, std::string("профиль: ") + key + " должен быть строкой");
        return v.get<std::string>();
    };
    const auto boolean = [&](const char* key) {
        const auto& v = json.at(key);
        if (!v.is_boolean())
            throw Error(ErrorKind::Format,
                        std::string("профиль: ") + key + " должен быть true или false");
        return v.get<bool>();
    };
    // Compares as long long before narrowing to int, so a value like 5000000000 is refused and not
    // cut down to something in range. A number written as 20.0 is a float to the JSON library and
    // is refused too.
    const auto integer = [&](const nlohmann::json& v, const char* key, int lowest, int highest) {
        if (!v.is_number_integer() || v.get<long long>() < lowest || v.get<long long>() > highest) {
            throw Error(ErrorKind::Format, std::string("профиль: ") + key +
                                               " должен быть целым от " + std::to_string(lowest) +
                                               " до " + std::to_string(highest));
        }
        return v.get<int>();
    };
    try {
        for (const auto& [key, value] : json.items()) {
            if (key == "version") {
                profile.version = ParseVersionOption(text("version"), "version");
            } else if (key == "special") {
                profile.special = boolean("special");
            } else if (key == "debug") {
                profile.debug = boolean("debug");
            } else if (key == "version_extra") {
                profile.versionExtra = text("version_extra");
            } else if (key == "machine") {
                profile.machine = text("machine");
            } else if (key == "kernel_version") {
                // Null removes the kernel version, as "none" does for --kernel on the command
                // line.
                profile.kernelVersion =
                    value.is_null()
                        ? std::nullopt
                        : std::optional<int>(integer(value, "kernel_version", 0, 1000000000));
            } else if (key == "serial_number") {
                profile.serial = ParseSerial(text("serial_number"), "serial_number");
            } else if (key == "build_text") {
                profile.buildText = text("build_text");
            } else if (key == "applet_version") {
                profile.appletVersion = OptionalVersion(value, "applet_version");
            } else if (key == "after_restart") {
                profile.afterRestart = OptionalVersion(value, "after_restart");
            } else if (key == "phone") {
                profile.phone = text("phone");
            } else if (key == "address") {
                profile.address = integer(value, "address", 0, 255);
            } else if (key == "credentials") {
                if (!value.is_array())
                    throw Error(ErrorKind::Format, "профиль: credentials должен быть списком");
                // The profile's list replaces the credentials already there, unlike "files" below,
                // which adds to them. An empty list leaves none, and then any login is accepted.
                profile.credentials.clear();
                for (const auto& c : value) {
                    // The contains() tests have to come first: `c` is const, and operator[] on a
                    // const JSON object must not be given a missing key.
                    if (!c.is_object() || !c.contains("login") || !c.contains("password") ||
                        !c["login"].is_string() || !c["password"].is_string()) {
                        throw Error(ErrorKind::Format,
                                    "профиль: в credentials нужны login и password (строки)");
                    }
                    profile.credentials.push_back(
                        {c["login"].get<std::string>(), c["password"].get<std::string>()});
                }
            } else if (key == "open_version") {
                profile.openVersion = boolean("open_version");
            } else if (key == "files") {
                if (!value.is_array())
                    throw Error(ErrorKind::Format, "профиль: files должен быть списком");
                for (const auto& f : value) {
                    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) {
                        throw Error(ErrorKind::Format,
                                    "профиль: у каждого файла в files нужно имя name");
                    }
                    StoredFile file{f["name"].get<std::string>(), {}};
                    // "path" wins when both are given. A relative path is taken from `folder`; an
                    // absolute one replaces it, as the / operator of std::filesystem::path does.
                    if (f.contains("path") && f["path"].is_string()) {
                        file.bytes = ReadWholeFile(folder / f["path"].get<std::string>());
                    } else if (f.contains("text") && f["text"].is_string()) {
                        const std::string t = f["text"].get<std::string>();
                        // The text is stored as its UTF-8 bytes, with no line end added.
                        file.bytes.assign(t.begin(), t.end());
                    } else {
                        throw Error(ErrorKind::Format,
                                    "профиль: у файла " + file.name + " нужен path или text");
                    }
                    profile.files.push_back(std::move(file));
                }
            } else {
                // An unknown key is an error, so a misspelled one does not silently leave a
                // default in force. A new profile key needs a branch above and a mention in the
                // help text.
                throw Error(ErrorKind::Format, "профиль: неизвестный ключ " + key);
            }
        }
    } catch (const Error& e) {
        // The shared parsers blame the caller's arguments, but here the mistake is in a profile,
        // so the same message goes out as Format. Other kinds, such as those from reading a file,
        // are rethrown unchanged.
        if (e.kind() == ErrorKind::InvalidArgument) throw Error(ErrorKind::Format, e.what());
        throw;
    }
}

// Makes two passes over the arguments, then the checks that need all of them. `args` is expected
// without the program name, since each element from the first on is treated as an option. Throws
// InvalidArgument on a bad option and lets LoadProfile's errors through.
SimOptions ParseCommandLine(std::span<const std::string> args) {
    SimOptions options;
    // Set before any profile is loaded, so that both a profile's "after_restart" and
    // --after-restart can override the build's release version.
    options.profile.afterRestart = ParseVersion(KVIRON_SIM_RELEASE_VERSION);
    // The first pass loads profiles only. In "--version 12.151 --profile p.json" the profile is
    // applied first and 12.151 still wins. Several profiles are layered in the order given. The
    // bound i + 1 skips a --profile that ends the line; the second pass reports its missing value.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--profile") LoadProfile(args[i + 1], options.profile);
    }
    DeviceProfile& p = options.profile;
    LinkOptions& links = options.links;
    FaultOptions& faults = options.faults;
    // With --fleet the devices come from its file; only these options go with it.
    static const char* const kFleetOptions[] = {
        "--fleet",   "--transcript",         "--public-key", "--tls-dir", "--tls-cert",
        "--tls-key", "--exit-after-seconds", "--help",       "-h"};
    // The first option that does not go with --fleet. It is only remembered here, because --fleet
    // may come later on the line.
    std::string notForFleet;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument and moves `i` past it, so call it exactly once for each option
        // with a value. `arg` is a reference to the option's own element and still names the
        // option afterwards, whichever order ParseInt(value(), arg, ...) evaluates its arguments
        // in. The next argument is taken as it is, even if it begins with "--".
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) Fail("нет значения для " + arg);
            return args[++i];
        };
        if (notForFleet.empty() && std::find(std::begin(kFleetOptions), std::end(kFleetOptions),
                                             arg) == std::end(kFleetOptions)) {
            notForFleet = arg;
        }
        if (arg == "--help" || arg == "-h") {
            // Only sets a flag; parsing goes on, so a wrong option after --help still throws.
            options.help = true;
        } else if (arg == "--fleet") {
            options.fleet = value();
        } else if (arg == "--profile") {
            // The call is still needed to step over the path, which would otherwise be read as an
            // unknown option.
            value();  // read above
        } else if (arg == "--transcript") {
            options.transcript = value();
        } else if (arg == "--public-key") {
            options.publicKey = value();
        } else if (arg == "--exit-after-seconds") {
            // The upper bound is 31536000 seconds, that is 365 days.
            options.exitAfterSeconds = ParseInt(value(), arg, 1, 86400 * 365);
        } else if (arg == "--exit-after-restart") {
            options.exitAfterRestart = true;
        } else if (arg == "--version") {
            p.version = ParseVersionOption(value(), arg);
        } else if (arg == "--special") {
            p.special = true;
        } else if (arg == "--debug") {
            p.debug = true;
        } else if (arg == "--version-extra") {
            p.versionExtra = value();
        } else if (arg == "--machine") {
            p.machine = value();
        } else if (arg == "--kernel") {
            const std::string& v = value();
            p.kernelVersion =
                v == "none" ? std::nullopt : std::optional<int>(ParseInt(v, arg, 0, 1000000000));
        } else if (arg == "--serial-number") {
            p.serial = ParseSerial(value(), arg);
        } else if (arg == "--build-text") {
            p.buildText = value();
        } else if (arg == "--applet") {
            const std::string& v = value();
            p.appletVersion =
                v == "none" ? std::nullopt : std::optional<Version>(ParseVersionOption(v, arg));
        } else if (arg == "--after-restart") {
            p.afterRestart = ParseVersionOption(value(), arg);
        } else if (arg == "--phone") {
            p.phone = value();
        } else if (arg == "--address") {
            p.address = ParseInt(value(), arg, 0, 255);
        } else if (arg == "--credential") {
            // Adds to the credentials from the profile; it does not replace them. --file below
            // works the same way.
            p.credentials.push_back(ParseCredential(value(), arg));
        } else if (arg == "--open-version") {
            p.openVersion = true;
        } else if (arg == "--file") {
            p.files.push_back(ParseFileOption(value(), arg));
        } else if (arg == "--http") {
            links.httpPort = ParsePort(value(), arg);
        } else if (arg == "--https") {
            links.httpsPort = ParsePort(value(), arg);
        } else if (arg == "--tls-dir") {
            links.tlsDir = value();
        } else if (arg == "--tls-cert") {
            links.tlsCert = value();
        } else if (arg == "--tls-key") {
            links.tlsKey = value();
        } else if (arg == "--tcp-listen") {
            links.tcpListenPort = ParsePort(value(), arg);
        } else if (arg == "--tcp-connect") {
            links.tcpConnect = ParseEndpoint(value(), arg);
        } else if (arg == "--pgc-listen") {
            links.pgcListenPort = ParsePort(value(), arg);
        } else if (arg == "--pgc-connect") {
            links.pgcConnect = ParseEndpoint(value(), arg);
        } else if (arg == "--serial-pty") {
            links.serialPty = true;
        } else if (arg == "--modem-pty") {
            links.modemPty = true;
        } else if (arg == "--modem-connect-delay-ms") {
            links.modemConnectDelayMs = ParseInt(value(), arg, 0, 600000);
        } else if (arg == "--modem-speed") {
            links.modemSpeed = ParseInt(value(), arg, 300, 1000000);
        } else if (arg == "--refuse-connections") {
            faults.refuseConnections = ParseInt(value(), arg, 1, 1000000);
        } else if (arg == "--drop-connections") {
            faults.dropConnections = ParseInt(value(), arg, 1, 1000000);
        } else if (arg == "--cut-put-after") {
            // "1000:2" cuts after 1000 bytes of the body, two times. Without ":K" cutPutCount is
            // left as it was. 0 bytes is allowed, unlike the counts, which start at 1.
            const std::string& v = value();
            const std::size_t colon = v.find(':');
            faults.cutPutAfter = static_cast<std::size_t>(
                ParseInt(std::string_view(v).substr(0, colon), arg, 0, 2000000000));
            if (colon != std::string::npos)
                faults.cutPutCount =
                    ParseInt(std::string_view(v).substr(colon + 1), arg, 1, 1000000);
        } else if (arg == "--keep-first-bytes") {
            faults.keepFirstBytes = static_cast<std::size_t>(ParseInt(value(), arg, 0, 2000000000));
        } else if (arg == "--flip-byte") {
            faults.flipByte = ParseInt(value(), arg, 1, 1000000);
        } else if (arg == "--answer-401") {
            // "always" and a number go to separate fields, so here, unlike in --dial-result, no
            // number has to stand for "always".
            const std::string& v = value();
            if (v == "always") {
                faults.unauthorizedAlways = true;
            } else {
                faults.unauthorized = ParseInt(v, arg, 1, 1000000);
            }
        } else if (arg == "--answer-status") {
            // Collected in a list, so the option can be repeated for different requests; --fault
            // does the same, while most other fault options overwrite a single value.
            faults.statusFaults.push_back(ParseStatusFault(value(), arg));
        } else if (arg == "--silent-packets") {
            faults.silentPackets = ParseInt(value(), arg, 1, 1000000);
        } else if (arg == "--refuse-portion") {
            ParseRefusePortion(value(), arg, faults);
        } else if (arg == "--stale-portion") {
            faults.stalePortion = ParseInt(value(), arg, 0, 1000000);
        } else if (arg == "--wrong-address-portion") {
            faults.wrongAddressPortion = ParseInt(value(), arg, 0, 1000000);
        } else if (arg == "--drop-line-portion") {
            faults.dropLinePortion = ParseInt(value(), arg, 0, 1000000);
        } else if (arg == "--standard-crc-only") {
            faults.standardCrcOnly = true;
        } else if (arg == "--answer-delay-ms") {
            faults.answerDelayMs = ParseInt(value(), arg, 1, 600000);
        } else if (arg == "--serial-baud") {
            faults.serialBaud = ParseInt(value(), arg, 50, 4000000);
        } else if (arg == "--dial-result") {
            ParseDialResult(value(), arg, faults);
        } else if (arg == "--fault") {
            faults.phaseFaults.push_back(ParsePhaseFault(value(), arg));
        } else {
            Fail("неизвестный параметр: " + arg);
        }
    }
    // Checked after the loop so that the order does not matter: both "--fleet f.json --http 0" and
    // "--http 0 --fleet f.json" fail and name --http.
    if (!options.fleet.empty() && !notForFleet.empty()) {
        Fail("--fleet не сочетается с " + notForFleet +
             ": устройства парка, их связи и сбои задаются в его файле");
    }
    // True when exactly one of the two is set; both or neither is fine.
    if (links.tlsCert.empty() != links.tlsKey.empty())
        Fail("--tls-cert и --tls-key задаются вместе");
    // Has to wait until all links are known: in "--fault dial:endless --modem-pty" the fault comes
    // before the link that makes it valid.
    CheckPhaseFaults(options);
    return options;
}

// Returned word for word from a raw string, so line breaks and alignment are printed as typed, and
// a closing parenthesis directly followed by a double quote would end it early. Nothing ties the
// text to the parsers: defaults, ranges, phase names and fault kinds are repeated here by hand and
// must be updated together with the code above.
std::string HelpText() {
    return R"(kviron-sim — имитатор УСПД КВИРОН-7 для проверки и обучения.

Запуск: kviron-sim [ПАРАМЕТРЫ]
Открывает заданные связи, печатает по строке на каждую (адрес, порт или путь терминала)
и строку "Готов"; работает до SIGINT/SIGTERM или до условия --exit-after-*.

Общие:
  --profile ФАЙЛ              профиль устройства (JSON); параметры ниже его переопределяют
  --fleet ФАЙЛ                парк: много устройств в одном процессе, из файла JSON (см. в
                              конце); с ним задаются только --transcript, --public-key,
                              --exit-after-seconds, --tls-dir, --tls-cert и --tls-key
  --transcript ФАЙЛ           протокол: строка JSON на каждый запрос и пакет, в конце сводка
  --public-key ФАЙЛ           открытый ключ для проверки подписи package.tar
                              (по умолчанию демонстрационный ключ сборки)
  --exit-after-seconds N      завершиться через N секунд
  --exit-after-restart        завершиться после перезапуска (запрос перезапуска или
                              самостоятельная установка пакета), когда связь стихнет на 1 с
  --help                      эта справка

Устройство:
  --version X.Y               версия ПО (по умолчанию 12.150)
  --special, --debug          признаки специальной и отладочной сборки
  --version-extra ТЕКСТ       ещё слова в ответе на запрос версии по HTTP (например DB_2)
  --machine ИМЯ               имя машины в dev_info (по умолчанию kviron7)
  --kernel N|none             версия ядра в dev_info (по умолчанию 20)
  --serial-number HEX8        серийный номер, 8 шестнадцатеричных цифр (по умолчанию 0012A4F3)
  --build-text ТЕКСТ          сведения о построении в расширенном ответе серийного номера
  --applet X.Y|none           версия апплетов (страница channels.htm); по умолчанию нет
  --after-restart X.Y         версия после установки обновления (по умолчанию версия выпуска)
  --phone НОМЕР               номер телефона устройства для PGC и модема (по умолчанию 1001)
  --address N                 MODBUS-номер, 0..255 (по умолчанию 1)
  --credential ЛОГИН:ПАРОЛЬ   принимаемая учётная запись (можно несколько); без них
                              принимается любая
  --open-version              на запрос версии по HTTP отвечать без проверки учётной записи
  --file ИМЯ=ФАЙЛ             файл, который уже хранится на устройстве (можно несколько)

Связь (порт 0 — любой свободный; всё только на 127.0.0.1):
  --http ПОРТ                 веб-сервер HTTP
  --https ПОРТ                веб-сервер HTTPS; создаёт свой УЦ и сертификат и печатает путь УЦ
  --tls-dir ПАПКА             куда положить УЦ и сертификат (по умолчанию временная папка)
  --tls-cert ФАЙЛ --tls-key ФАЙЛ   взять готовый сертификат сервера и ключ
  --tcp-listen ПОРТ           пакетный протокол: ждать подключения (для «RawTCP Client»)
  --tcp-connect [ХОСТ:]ПОРТ   пакетный протокол: подключаться к программе («RawTCP Server»)
  --pgc-listen ПОРТ           шлюз PGC: ждать подключения и приветствия (для «PGC Client»)
  --pgc-connect [ХОСТ:]ПОРТ   устройство за PGC: подключаться и называть свой номер
                              («PGC Server»)
  --serial-pty                последовательная линия на псевдотерминале (печатает путь)
  --modem-pty                 модем Hayes на псевдотерминале (печатает путь)
  --modem-connect-delay-ms MS задержка ответа на ATD (по умолчанию 500)
  --modem-speed N             скорость в строке CONNECT (по умолчанию 9600)

Сбои (по умолчанию нет):
  --refuse-connections K      сбросить первые K принятых подключений сразу (веб-сервер,
                              --tcp-listen, --pgc-listen)
  --drop-connections K        закрыть первые K подключений после первого запроса, без ответа
  --cut-put-after N[:K]       закрыть соединение после N байт тела PUT (K раз, по умолчанию 1)
  --keep-first-bytes N        при первой записи каждого файла сохранить только N байт
  --flip-byte K               испортить один байт в K следующих сохранённых файлах
  --answer-401 K|always       отвечать 401 на K следующих запросов или всегда
  --answer-status ЗАПРОС:КОД[:K]  отвечать кодом (4xx/5xx) на запрос version, dev_info,
                              ident, file_info, putfile, getfile, delfile, reboot или channels;
                              K раз или всегда
  --silent-packets K          не отвечать на первые K пакетов
  --refuse-portion N[-M][:always]  отказать (функция + 0x80) в порции N файла (или в порциях
                              с N по M) один раз или всегда
  --stale-portion N           ответить на порцию N номером предыдущей, один раз
  --wrong-address-portion N   ответить на порцию N с чужим MODBUS-номером, один раз
  --drop-line-portion N       на порции N файла оборвать линию: модем теряет несущую,
                              последовательная линия исчезает (один раз)
  --standard-crc-only         принимать и отвечать только в стандартном порядке CRC
  --answer-delay-ms D         задерживать каждый ответ на D мс
  --serial-baud B             последовательная линия и модем на связи со скоростью B бод:
                              пакет принимается и ответ отдаётся не быстрее, чем по линии
  --dial-result РЕЗУЛЬТАТ[:K] отвечать на ATD BUSY, NO-CARRIER или NO-ANSWER (K раз или всегда)
  --fault ГДЕ:ЧТО[:K|always]  сбой ЧТО в фазе ГДЕ, K раз (по умолчанию один) или всегда;
                              можно несколько. При сбое в протокол пишется строка
                              {"fault":ЧТО,"where":ГДЕ,"n":N}, на вывод — "FAULT ГДЕ ЧТО".
                              ГДЕ у веб-сервера: version, dev_info, ident, file_info, channels,
                              getfile, reboot; putfile-first (запись первого файла),
                              putfile-middle (середина тела первой записи от 4096 байт),
                              putfile-last (запись package.tar или commit_update);
                              connect (новое подключение).
                              ГДЕ у пакетов: identify (0x60), serial (0x65/0x6D), login (0x4E),
                              devinfo (0x7C), header (0x53/0x46), portion-first (первая порция
                              первого файла), portion-middle (порция с серединой первого файла),
                              portion-last (последняя порция package.tar или commit_update),
                              wait (0x57), read (0x55/0x7A), restart (0x75), connect
                              (подключение TCP или PGC); greeting (приветствие шлюза PGC:
                              ответ на приветствие у --pgc-listen, строка перед устройством
                              у --pgc-connect); dial (ответ модема на ATD).
                              ЧТО: drop — закрыть соединение без ответа (модем теряет несущую,
                              последовательная линия исчезает); refuse — сбросить подключение
                              (только connect); silent — не отвечать (веб: держать соединение
                              до 120 с); hold — задержать ответ на 30 с; crc, address — ответ с
                              неверной CRC или чужим номером (пакеты); truncate — ответ короче
                              (веб: тело короче Content-Length); overlong — лишние байты в конце
                              ответа; garble — ответ 200 с мусором той же длины (веб); 401 —
                              ответ 401 (веб); stale — номер предыдущей порции (порции);
                              restart — устройство перезапускается: обрывает все соединения и
                              линии, 2 с не принимает подключений и звонков, недополученный
                              файл теряется, версия остаётся прежней; endless — вместо ответа
                              бесконечный поток мусора на полной скорости, пока другая сторона
                              не закроет соединение или порт (модем: не сбросит DTR) или
                              имитатор не остановится (веб: ответ 200 без Content-Length, тело
                              до закрытия соединения; пакеты — в любой фазе, кроме connect, по
                              линии и модему со скоростью --serial-baud; единственный сбой в
                              фазах greeting и dial); drip — то же, по байту в секунду (веб)

Парк (--fleet ФАЙЛ): объект JSON
  {"defaults": {КЛЮЧИ},
   "devices": [{"name": "web", "link": "http", "count": 500, "group": "первая"}, ...]}
Ключи устройства: name — имя (с count: name-001 … name-500); link — связь: http, https,
tcp (ждёт подключения «RawTCP Client»), pgc (шлюз для «PGC Client»), serial, modem (каждое
на своём псевдотерминале); count — сколько одинаковых устройств (по умолчанию 1); port —
порт (с count — подряд; по умолчанию любой свободный); group, deadline — в строку перечня;
faults — список сбоев, как у --fault ("connect:silent:always"); options — список параметров
сбоев и модема, как в командной строке (["--answer-delay-ms", "200"]); и ключи профиля
(version, serial_number, phone, address, credentials, after_restart, ...). Ключ из defaults
действует у каждого устройства, которое не задаёт свой. serial_number и phone с count растут
на 1 от устройства к устройству; без них у каждого устройства свои (серийные номера с
00100001, телефоны с 1001). У всех HTTPS один УЦ: его путь — строкой "CA ПУТЬ" на stderr.
Когда все устройства готовы, печатает строку
  name;channel;address;port;modbus;phone;baud;proxy;group;deadline
по строке перечня на каждое устройство (HTTP и HTTPS: адрес 127.0.0.1:ПОРТ; RawTCP Client и
PGC Client: адрес 127.0.0.1:ПОРТ и MODBUS-номер, у PGC и номер; последовательная линия:
канал — путь терминала; модем: канал Модем, адрес — путь терминала, номер телефона) и
строку READY. Сбои не печатаются. В протоколе у каждой строки поле "device" — имя устройства.
)";
}

}  // namespace kviron::sim
