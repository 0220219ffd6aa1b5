/*
 * Turns the program's arguments into the settings of one run and appends lines to the report file.
 * ParseArguments sorts the arguments with the help of two option tables and touches no state;
 * ReadCommandLine stores its result in the one State() object, completes a proxy password from the
 * environment, creates the report file and checks which options need "auto". The reader functions
 * use State() without a lock, so ReadCommandLine must have finished before other threads call
 * them. WholeCommandLine and CommandLineWords parse the arguments anew and do not depend on
 * State().
 */
#include "session/CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "package/strfunc.h"
#include "platform/FileDescriptor.h"
#include "platform/OwnFile.h"
#include "platform/SerialPorts.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

struct CommandLineState {
    bool autoMode = false;
    bool skipCheck = false;
    bool help = false;
    bool version = false;
    bool noWindow = false;
    bool quiet = false;
    bool check = false;
    bool skipCurrent = false;
    // Empty when no --deadline was given; a stored value is at least 1, because WholeSeconds
    // refuses 0.
    std::optional<long> deadlineSeconds;
    std::string resultFileName;
    std::string reportFileName;
    OwnFileIdentity reportFile;      // the file created at start; never written through another
    bool reportWriteFailed = false;  // a failed write was told on stderr (once)
    LinkOptions link;
    std::optional<UsageError> error;
    std::mutex reportLock;  // keeps lines of concurrent callers whole and in order
};

// The object is built on first use, so a reader called before ReadCommandLine sees the defaults:
// no automatic mode, no files, no error.
CommandLineState& State() {
    static CommandLineState state;
    return state;
}

// The link options and where each keeps its value.
struct LinkOptionSpec {
    std::string_view name;
    // A pointer to the LinkOptions member. It also tells ParseArguments which option it has, since
    // --proxy and --channel are recognised by comparing this pointer.
    std::optional<std::string> LinkOptions::*field;
    bool emptyAllowed;  // an empty value means something ("--proxy=": no proxy)
};
// Parsing and LinkOptions::Empty both walk this table, so a new link option needs a row here
// besides its member in LinkOptions.
constexpr LinkOptionSpec kLinkOptions[] = {
    {"--channel", &LinkOptions::channel, false}, {"--address", &LinkOptions::address, false},
    {"--proxy", &LinkOptions::proxy, true},      {"--port", &LinkOptions::port, false},
    {"--modbus", &LinkOptions::modbus, false},   {"--phone", &LinkOptions::phone, false},
    {"--baud", &LinkOptions::baud, false},       {"--modem-port", &LinkOptions::modemPort, false},
};

// The options without a value, and where each is kept.
struct FlagSpec {
    std::string_view name;
    bool ParsedArguments::*field;
};
// ParseArguments sets the member named here to true. A new flag must also be copied into the state
// by ReadCommandLine, or its reader never sees it.
constexpr FlagSpec kFlags[] = {
    {"--help", &ParsedArguments::help},          {"--version", &ParsedArguments::version},
    {"--no-window", &ParsedArguments::noWindow}, {"--quiet", &ParsedArguments::quiet},
    {"--check", &ParsedArguments::check},        {"--skip-current", &ParsedArguments::skipCurrent},
};

// The whole name is compared, with its dashes and in exact letter case; nullptr lets
// ParseArguments try the other kinds of option.
const FlagSpec* FlagNamed(std::string_view name) {
    for (const FlagSpec& spec : kFlags) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// An absolute path for a file name given on the command line: a relative one is taken from the
// current folder at start.
std::string AbsoluteName(const std::string& text) {
    std::error_code error;
    const std::filesystem::path name = text;
    // The overload with an error code does not throw; if the current folder cannot be determined,
    // the name is kept as it was given. The file need not exist.
    const std::filesystem::path absolute = std::filesystem::absolute(name, error);
    return (error ? name : absolute).string();
}

const LinkOptionSpec* LinkOptionNamed(std::string_view name) {
    for (const LinkOptionSpec& spec : kLinkOptions) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// A whole number of seconds from 1, written in decimal digits only.
std::optional<std::int32_t> WholeSeconds(std::string_view text) {
    // At most nine digits keep the value at or below 999999999, which fits in 32 bits, so the loop
    // below cannot overflow.
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // "90" gives 0 * 10 + 9 = 9, then 9 * 10 + 0 = 90; leading zeros change nothing.
        value = value * 10 + (c - '0');
    }
    if (value < 1) return std::nullopt;
    return value;
}

// A single dash does not make an option: "-x" is sorted among the words.
bool IsOption(std::string_view argument) {
    return argument.starts_with("--");
}

// An empty argument is shown as a pair of quotes, so its place in the joined line stays visible.
std::string Quoted(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t") == std::string_view::npos) {
        return std::string(argument);
    }
    return "\"" + std::string(argument) + "\"";
}

std::string Joined(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = Quoted(program);
    for (const std::string& argument : arguments) line += " " + Quoted(argument);
    return line;
}

std::vector<std::string> ArgumentsOf(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Starts at 1 to leave out the program path. A null entry becomes empty text, because a
    // std::string must not be built from a null pointer.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
    return arguments;
}

// Tells the operator on stderr that the report file cannot be written (a full or read-only disk,
// a name taken by a link or another user's file); the log has it too.
void TellReportProblem(const CommandLineState& state, const std::string& problem) {
    // Printed without regard to --quiet. The callers keep reportWriteFailed, which stops the
    // message from repeating with each lost line.
    const std::string text = "Файл отчёта " + state.reportFileName + " не записан: " + problem;
    std::fprintf(stderr, "kviron-update: %s\n", text.c_str());
    LogLine(text, llError);
}

}  // namespace

bool LinkOptions::Empty() const {
    for (const LinkOptionSpec& spec : kLinkOptions) {
        // An option given with an empty value counts as given: after "--proxy=" the member holds
        // empty text and the result is false.
        if ((this->*spec.field).has_value()) return false;
    }
    return true;
}

std::optional<std::string> ChannelTextOf(std::string_view value) {
    static constexpr std::string_view kNames[] = {"HTTP",          "HTTPS",      "RawTCP Server",
                                                  "RawTCP Client", "PGC Server", "PGC Client"};
    for (std::string_view name : kNames) {
        // Returns the table's spelling, not the operator's, so "https" becomes "HTTPS" and later
        // code can compare with one fixed form.
        if (EqualsIgnoringCase(value, name)) return std::string(name);
    }
    // The Cyrillic name is compared with three complete spellings; mixed forms such as "мОдем" are
    // not taken.
    if (value == "Модем" || value == "модем" || value == "МОДЕМ") return "Модем";
    if (SerialPortTextKind(value) == PortText::Port) return std::string(value);
    return std::nullopt;
}

std::string ChannelProblem(std::string_view value) {
    // This case comes first so that a path to an existing file of the wrong sort gets its own
    // reason instead of the list of permitted kinds.
    if (SerialPortTextKind(value) == PortText::NotATerminal) return NotATerminalText(value);
    return "\"" + std::string(value) +
           "\" не называет тип канала; допустимы HTTP, HTTPS, Модем, порт (например, "
           "/dev/ttyUSB0), RawTCP Server, RawTCP Client, PGC Server, PGC Client";
}

namespace {

// Where the password of a proxy text stands: wider than the address parser's own split, so no
// way of writing a password escapes it: from after the first colon of the user part to the last
// "@". `userEnd` is the position of that "@" (npos when the text has no user part); `colon` the
// colon's (npos when the user part holds none).
struct ProxyUserPart {
    std::size_t userEnd = std::string_view::npos;
    std::size_t colon = std::string_view::npos;
};
ProxyUserPart UserPartOf(std::string_view proxy) {
    ProxyUserPart part;
    // The last "@" ends the user part, so a password may itself contain "@": in "a:b@c@host" the
    // colon is at 1, userEnd at 5, and the password is "b@c".
    const std::size_t at = proxy.rfind('@');
    if (at == std::string_view::npos) return part;
    part.userEnd = at;
    std::size_t userStart = proxy.find("://");
    userStart = userStart == std::string_view::npos || userStart > at ? 0 : userStart + 3;
    const std::size_t colon = proxy.find(':', userStart);
    // A colon behind the "@" belongs to the port: in "user@host:3128" the "@" is at 4 and the
    // colon at 9, so the text counts as having a user but no password.
    if (colon != std::string_view::npos && colon < at) part.colon = colon;
    return part;
}

// The password for a --proxy value that names a user without one: KVIRON_PROXY_PASSWORD, or
// the first line of the file named by KVIRON_PROXY_PASSWORD_FILE. Empty when neither is set;
// an error text when the file cannot be used.
struct ProxyPassword {
    // At most one of the two members is filled. Both stay empty when the environment names neither
    // a password nor a file.
    std::optional<std::string> password;
    std::optional<std::string> error;
};
ProxyPassword ProxyPasswordFromEnvironment() {
    ProxyPassword result;
    // The direct variable wins even when it is set to empty text; the password file is then not
    // looked at.
    if (const char* value = std::getenv("KVIRON_PROXY_PASSWORD")) {
        result.password = value;
        // Not handed on to the programs this one starts.
        ::unsetenv("KVIRON_PROXY_PASSWORD");
        return result;
    }
    const char* file = std::getenv("KVIRON_PROXY_PASSWORD_FILE");
    if (file == nullptr || *file == '\0') return result;
    const std::string name = file;
    // Fills in the error and returns the result with no password, so each refusal below is a
    // single return.
    const auto refuse = [&](const std::string& why) {
        result.error = "Параметр --proxy: файл пароля " + name + " " + why;
        return result;
    };
    // O_NOFOLLOW makes the open fail when the last part of the name is a symbolic link; O_CLOEXEC
    // keeps the descriptor from programs started later.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return refuse(std::string("не открыт: ") + std::strerror(errno));
    struct stat st {};
    // The checks use the open descriptor, not the name, so they describe the very file that is
    // read even if the name is meanwhile given to another one.
    const bool statted = ::fstat(fd, &st) == 0;
    std::string text;
    // Nothing is read unless the file passes all the checks; the same conditions are tested again
    // after the close to choose the matching message.
    if (statted && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Bounds the memory used for a file that is far too long: once more than 65536 bytes
            // are held, no further block is added.
            if (n <= 0 || text.size() > 65536) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!statted || !S_ISREG(st.st_mode)) return refuse("не обычный файл");
    if (st.st_uid != ::geteuid()) return refuse("принадлежит другому пользователю");
    if ((st.st_mode & 077) != 0) {
        return refuse("доступен другим пользователям (нужны права 0600)");
    }
    // Without a line feed find gives npos and the whole text is kept. "secret\r\n" is cut to
    // "secret\r", and the next step drops the carriage return.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    result.password = std::move(text);
    ::unsetenv("KVIRON_PROXY_PASSWORD_FILE");
    return result;
}

}  // namespace

std::string MaskedProxy(std::string_view proxy) {
    const ProxyUserPart part = UserPartOf(proxy);
    if (part.colon == std::string_view::npos) return std::string(proxy);
    // For "user:secret@host:3128" the colon is at 4 and userEnd at 11: "user:" + "***" +
    // "@host:3128". The three stars do not show the password's length.
    return std::string(proxy.substr(0, part.colon + 1)) + "***" +
           std::string(proxy.substr(part.userEnd));
}

// Works on the argument memory itself, so text taken from argv afterwards holds the stars; that is
// why the copy must be made first.
void HideProxyPasswords(int argc, char** argv) {
    const auto hide = [](char* value) {
        const ProxyUserPart part = UserPartOf(value);
        if (part.colon == std::string_view::npos) return;
        // Only characters between the colon and the "@" change, so the string keeps its length and
        // its terminating zero.
        for (std::size_t i = part.colon + 1; i < part.userEnd; ++i) value[i] = '*';
    };
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--proxy=")) {
            // 8 is the length of "--proxy=", so the pointer stands on the first character of the
            // value.
            hide(argv[i] + 8);
        } else if (argument == "--proxy" && i + 1 < argc && argv[i + 1] != nullptr &&
                   !std::string_view(argv[i + 1]).starts_with("--")) {
            // Takes the next argument under the same condition as ParseArguments, and steps over
            // it so that it is not examined as an option.
            hide(argv[++i]);
        }
    }
}

ParsedArguments ParseArguments(std::span<const std::string> arguments) {
    ParsedArguments parsed;
    const auto fail = [&](UsageErrorKind kind, std::string message) {
        // Only the first error is kept. Parsing goes on after it, so the words, and with them
        // "auto" and the report file, are still found.
        if (!parsed.error) parsed.error = UsageError{kind, std::move(message)};
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Values of known options are consumed together with their option further down, so they do
        // not reach this branch.
        if (!IsOption(argument)) {
            parsed.words.push_back(argument);
            parsed.logged.push_back(argument);
            continue;
        }
        const std::size_t equals = argument.find('=');
        // Splits at the first "=": "--port=5001" gives "--port" and "5001", and a value may
        // contain further "=" signs. Without one, substr up to npos takes the whole argument.
        const std::string name = argument.substr(0, equals);
        if (const FlagSpec* flag = FlagNamed(name)) {
            parsed.logged.push_back(argument);
            if (equals != std::string::npos) {
                fail(UsageErrorKind::UnexpectedValue,
                     "Параметр " + name + " не принимает значения");
            } else {
                parsed.*(flag->field) = true;
            }
            continue;
        }
        if (name == "--deadline" || name == "--result") {
            parsed.logged.push_back(argument);
            std::string value;
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size() && !IsOption(arguments[i + 1])) {
                // Advancing the index consumes the value, which keeps it out of the words.
                value = arguments[++i];
                parsed.logged.push_back(value);
            }
            if (name == "--result") {
                if (value.empty()) {
                    fail(UsageErrorKind::MissingValue,
                         "Для параметра --result не указано значение");
                } else {
                    parsed.resultFile = std::move(value);
                }
                continue;
            }
            // A missing value arrives here as empty text, which WholeSeconds refuses, so
            // --deadline reports InvalidValue in that case too and not MissingValue.
            const std::optional<std::int32_t> seconds = WholeSeconds(value);
            if (!seconds) {
                fail(UsageErrorKind::InvalidValue,
                     "Параметр --deadline: нужно целое число секунд, не меньше 1");
                continue;
            }
            parsed.deadlineSeconds = *seconds;
            continue;
        }
        const LinkOptionSpec* spec = LinkOptionNamed(name);
        if (spec == nullptr) {
            parsed.logged.push_back(argument);
            fail(UsageErrorKind::UnknownOption, "Неизвестный параметр командной строки: " + name);
            continue;
        }
        // Stays unset when no value follows, which differs from an empty one: "--proxy=" is
        // accepted, "--proxy" at the end of the line is an error.
        std::optional<std::string> value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
            // The log copy is made from the masked text, while the real value goes on to the link
            // options.
            parsed.logged.push_back(
                name + "=" + (spec->field == &LinkOptions::proxy ? MaskedProxy(*value) : *value));
        } else {
            parsed.logged.push_back(argument);
            if (i + 1 < arguments.size() && !IsOption(arguments[i + 1])) {
                value = arguments[++i];
                parsed.logged.push_back(spec->field == &LinkOptions::proxy ? MaskedProxy(*value)
                                                                           : *value);
            }
        }
        if (!value || (value->empty() && !spec->emptyAllowed)) {
            fail(UsageErrorKind::MissingValue, "Для параметра " + name + " не указано значение");
            continue;
        }
        if (spec->field == &LinkOptions::channel) {
            std::optional<std::string> channel = ChannelTextOf(*value);
            if (!channel) {
                fail(UsageErrorKind::UnknownChannel,
                     "Параметр --channel: " + ChannelProblem(*value));
                continue;
            }
            value = std::move(channel);
        }
        // A later value replaces an earlier one. An option refused above leaves the member as it
        // was.
        parsed.link.*(spec->field) = std::move(value);
    }
    return parsed;
}

std::string WholeCommandLine(int argc, const char* const* argv) {
    if (argc <= 0) return {};
    const std::vector<std::string> arguments = ArgumentsOf(argc, argv);
    // Joins the logged list and not argv, because in that list the --proxy value is already
    // masked.
    return Joined(argv[0] ? argv[0] : "", ParseArguments(arguments).logged);
}

std::string CommandLineWords(int argc, const char* const* argv) {
    if (argc <= 0) return {};
    const std::vector<std::string> arguments = ArgumentsOf(argc, argv);
    return Joined(argv[0] ? argv[0] : "", ParseArguments(arguments).words);
}

// The order matters: the options are stored first, the words then settle automatic mode and the
// report file, and the check for "auto" comes last because it needs both results.
void ReadCommandLine(std::span<const std::string> arguments) {
    CommandLineState& state = State();
    ParsedArguments parsed = ParseArguments(arguments);
    state.autoMode = false;
    state.reportFileName.clear();
    state.skipCheck = false;
    state.help = parsed.help;
    state.version = parsed.version;
    state.noWindow = parsed.noWindow;
    state.quiet = parsed.quiet;
    state.check = parsed.check;
    state.skipCurrent = parsed.skipCurrent;
    state.deadlineSeconds = parsed.deadlineSeconds;
    state.resultFileName = parsed.resultFile ? AbsoluteName(*parsed.resultFile) : std::string();
    state.link = std::move(parsed.link);
    state.error = std::move(parsed.error);
    if (state.link.proxy) {
        const ProxyUserPart part = UserPartOf(*state.link.proxy);
        // Asks the environment only for a user without a colon. "user:@host" already states an
        // empty password and is left alone.
        if (part.userEnd != std::string::npos && part.colon == std::string::npos) {
            ProxyPassword password = ProxyPasswordFromEnvironment();
            // An earlier error from the arguments keeps its place; the proxy then simply stays
            // without a password.
            if (password.error && !state.error) {
                state.error = UsageError{UsageErrorKind::InvalidValue, *password.error};
            } else if (password.password) {
                // Inserted just before the "@": "user@host:3128" with userEnd 4 and the password
                // "pw" becomes "user:pw@host:3128".
                state.link.proxy->insert(part.userEnd, ":" + *password.password);
            }
        }
    }
    for (const std::string& word : parsed.words) {
        if (ContainsIgnoringCase(word, "skipcheck")) state.skipCheck = true;
    }
    for (const std::string& word : parsed.words) {
        if (!StartsWithIgnoringCase(word, "auto")) continue;
        state.autoMode = true;
        // Six characters are "auto:" and at least one of a file name. A bare "auto:" therefore
        // switches on automatic mode without a report file.
        if (word.size() >= 6 && word[4] == ':') {
            state.reportFileName = AbsoluteName(word.substr(5));
            state.reportWriteFailed = false;
            std::string problem;
            const FileDescriptor fd =
                CreateOwnFile(state.reportFileName, problem, &state.reportFile);
            if (!fd.valid()) {
                TellReportProblem(state, problem);
                // The problem has just been told, so ReportLine must not tell it again for its own
                // failures.
                state.reportWriteFailed = true;
            }
        }
        // Ends the search at the first word that begins with "auto", even if that one names no
        // report file and a later one does.
        break;
    }
    // An error already found is not replaced by NeedsAuto, and in automatic mode all the options
    // below are permitted.
    if (state.error || state.autoMode) return;
    // The options of unattended runs, in the order the first one given is named.
    const struct {
        const char* name;
        bool given;
    } unattendedOnly[] = {
        {"--no-window", state.noWindow},
        {"--quiet", state.quiet},
        {"--deadline", state.deadlineSeconds.has_value()},
        {"--check", state.check},
        {"--skip-current", state.skipCurrent},
        {"--result", !state.resultFileName.empty()},
        {"--modem-port", state.link.modemPort.has_value()},
    };
    for (const auto& option : unattendedOnly) {
        if (!option.given) continue;
        state.error = UsageError{UsageErrorKind::NeedsAuto,
                                 std::string("Параметр ") + option.name +
                                     " действует только при запуске без участия оператора (auto)"};
        return;
    }
}

bool AutoMode() {
    return State().autoMode;
}

bool SkipCheck() {
    return State().skipCheck;
}

// The reference points into the static state and stays valid for the whole run; the text does not
// change after ReadCommandLine.
const std::string& ReportFileName() {
    return State().reportFileName;
}

const LinkOptions& CommandLineLinkOptions() {
    return State().link;
}

const std::optional<UsageError>& CommandLineError() {
    return State().error;
}

bool HelpRequested() {
    return State().help;
}

bool VersionRequested() {
    return State().version;
}

bool NoWindowRequested() {
    return State().noWindow;
}

bool QuietRequested() {
    return State().quiet;
}

bool CheckRequested() {
    return State().check;
}

bool SkipCurrentRequested() {
    return State().skipCurrent;
}

const std::string& ResultFileName() {
    return State().resultFileName;
}

std::optional<long> DeadlineSeconds() {
    return State().deadlineSeconds;
}

std::string DeadlineReachedText() {
    return "Истекло время работы, заданное параметром --deadline: " +
           std::to_string(State().deadlineSeconds.value_or(0)) + " с";
}

void ReportLine(std::string_view text) {
    CommandLineState& state = State();
    if (state.reportFileName.empty()) return;
    // The line end is joined to the text beforehand, so both go out in one WriteAll call.
    std::string line(text);
    line += "\r\n";
    // Held through opening, writing and the test of reportWriteFailed. The mutex is not recursive,
    // so nothing called from here, LogLine included, may call ReportLine.
    std::lock_guard<std::mutex> guard(state.reportLock);
    std::string problem;
    const FileDescriptor fd = AppendToOwnFile(state.reportFileName, state.reportFile, problem);
    if (fd.valid() && !WriteAll(fd.get(), line)) {
        // With errno at 0 strerror would describe no error, so a general text stands in for it.
        problem = errno != 0 ? std::strerror(errno) : "файл не принимает данные";
    }
    if (!problem.empty()) {
        // Only the first failure is told, but later lines still try to write, so the report can
        // continue if the cause goes away.
        if (!state.reportWriteFailed) TellReportProblem(state, problem);
        state.reportWriteFailed = true;
    }
}

}  // namespace kviron
