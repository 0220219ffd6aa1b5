// The command line and automatic mode. Read once at program start, after the session log has
// started and before the window exists; fixed for the rest of the run.
//
//   "auto" (first four characters, any case) starts the session by itself, answers no dialogs and
//   closes the window afterwards; "auto:FILE" also writes the report file FILE (emptied at start).
//   Only the first such argument counts.
//
//   Link options set the window's entries for this run only (they are never saved):
//     --channel TEXT      the channel list's text (HTTP, HTTPS, Модем, a port such as
//                         /dev/ttyUSB0, RawTCP Server, RawTCP Client, PGC Server, PGC Client)
//     --address HOST[:PORT]   --proxy [USER[:PASSWORD]@]HOST[:PORT]   --port N   --modbus N
//     --phone NUMBER      --baud N
//     --modem-port PATH   the modem's serial port (channel Модем; with "auto" only)
//   --phone also gives the channel Модем the number to dial; --phone and --modem-port replace the
//   kept modem options' number and port for this run only.
//   A --proxy value with a user but no password takes the password from the environment variable
//   KVIRON_PROXY_PASSWORD, or else from the file named by KVIRON_PROXY_PASSWORD_FILE (a regular
//   file of this user that no one else may read; one line, its line end dropped), so the password
//   never stands on the command line that every user of the machine sees.
//   Each takes its value as the next argument or after "=" ("--port 5001", "--port=5001"); a
//   next argument that begins with "--" is no value. Only --proxy takes an empty value (no proxy
//   for this run). Given twice, the later one counts. "--help" and "--version" take no value.
//
//   Unattended runs only (with "auto"; an error otherwise):
//     --no-window         the terminal front end even when a display exists
//     --quiet             the terminal front end prints nothing but errors
//     --deadline SECONDS  the run cancels itself after SECONDS (a whole number from 1)
//     --check             survey only: identify the device, take the update decision, write
//                         nothing to the device (exit codes 4, 5, 6)
//     --skip-current      a device already on the payload's version is left as it is (exit 4)
//     --result FILE.json  the run's outcome for scripts, written whole at the end of the run
//
//   The words "auto", "comlog" and "skipcheck" are looked for only among the other arguments (the
//   words): an option's value never counts as one of them, so "--address auto.lan" or
//   "--phone comlog" do not switch anything on.
//
// Thread rules: ReadCommandLine runs once on the main thread; the readers and ReportLine may be
// called from any thread afterwards.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kviron {

// Why the command line cannot be used. The program reports the message and ends with exit code 1.
enum class UsageErrorKind {
    UnknownOption,    // an argument beginning with "--" that is no option of the program
    MissingValue,     // a link option without its value
    UnexpectedValue,  // "--help=…" or "--version=…"
    UnknownChannel,   // --channel names no link kind
    InvalidValue,     // --deadline without a whole number of seconds from 1, or a --proxy
                      // password file that cannot be used
    NeedsAuto,        // an option of unattended runs (--no-window, --quiet, --deadline, --check,
                      // --skip-current, --result, --modem-port) without "auto"
};

struct UsageError {
    UsageErrorKind kind;
    // The operator's text (Russian). It names the option; of the values it repeats only a wrong
    // --channel text (what follows "=" on an unknown option may be a secret).
    std::string message;
};

// The link given on the command line for this run; an option not given is empty. Numbers are
// kept as text: they are checked like the window's fields when a session starts.
struct LinkOptions {
    std::optional<std::string> channel;  // spelled as in the channel list ("https" -> "HTTPS")
    std::optional<std::string> address;
    std::optional<std::string> proxy;
    std::optional<std::string> port;
    std::optional<std::string> modbus;
    std::optional<std::string> phone;
    std::optional<std::string> baud;
    std::optional<std::string> modemPort;

    bool Empty() const;
};

// The arguments (without the program path) sorted out. Pure: touches no state and no file.
struct ParsedArguments {
    std::vector<std::string> words;   // neither an option nor an option's value, in order
    std::vector<std::string> logged;  // every argument, a proxy password replaced by "***"
    LinkOptions link;
    bool help = false;
    bool version = false;
    bool noWindow = false;
    bool quiet = false;
    bool check = false;
    bool skipCurrent = false;
    std::optional<long> deadlineSeconds;
    std::optional<std::string> resultFile;  // as given (relative names not yet resolved)
    std::optional<UsageError> error;        // the first wrong option; the others are still read
};
ParsedArguments ParseArguments(std::span<const std::string> arguments);

// The channel list's spelling of a --channel value, or empty when it names no link kind. The
// fixed names are taken in any letter case of A-Z ("Модем" also as "модем" or "МОДЕМ"); a port
// (SerialPortTextKind: a name beginning with "COM", a path under "/dev/", an absolute path to a
// terminal device or to nothing yet) is taken as it is.
std::optional<std::string> ChannelTextOf(std::string_view value);

// Why ChannelTextOf takes no `value`, for the operator after the name of the option or column:
// "\"/tmp/x\" — не последовательный порт (не терминал)" for an absolute path to something that is
// no terminal, otherwise "\"…\" не называет тип канала; допустимы HTTP, HTTPS, Модем, порт …".
std::string ChannelProblem(std::string_view value);

// A proxy text with its password replaced by "***" ("user:secret@host:3128" ->
// "user:***@host:3128"); a text without password is returned as it is.
std::string MaskedProxy(std::string_view proxy);

// The process's whole command line as one text, for the log: the arguments (program path first)
// joined by blanks, an argument containing a blank or being empty enclosed in double quotes. The
// password of a --proxy value is masked (see MaskedProxy).
std::string WholeCommandLine(int argc, const char* const* argv);

// Overwrites the password of every --proxy value in the process's own argument vector with '*'
// (same length), so the command line other users see (/proc/PID/cmdline, ps) no longer shows
// it. Call at the very start of main, after the arguments were copied.
void HideProxyPasswords(int argc, char** argv);

// The program path and the words (see ParsedArguments), joined like WholeCommandLine: the text in
// which the session log looks for "comlog".
std::string CommandLineWords(int argc, const char* const* argv);

// Sets AutoMode, SkipCheck, ReportFileName, the link options and the usage error from the
// arguments (without the program path) and creates the report file empty. Automatic mode and the
// report file are set even when an option is wrong, so the error can be reported. The report
// file is written only while it is the program's own (see platform/OwnFile.h). An error creating
// or writing the file is said once on stderr and in the log; the run goes on (its lines are then
// lost).
void ReadCommandLine(std::span<const std::string> arguments);

bool AutoMode();
// A word contains "skipcheck" (any letter case): the HTTP session reads no file back.
bool SkipCheck();
// The report file as an absolute path (a relative name is taken from the current folder at
// start), or empty text when there is none.
const std::string& ReportFileName();
// The link options of this run (all empty when none were given).
const LinkOptions& CommandLineLinkOptions();
// The first wrong option, or empty when the command line can be used.
const std::optional<UsageError>& CommandLineError();
// "--help" or "--version" was given.
bool HelpRequested();
bool VersionRequested();
// "--no-window", "--quiet" and "--deadline SECONDS" of an unattended run.
bool NoWindowRequested();
bool QuietRequested();
std::optional<long> DeadlineSeconds();
// "--check" and "--skip-current" of an unattended run.
bool CheckRequested();
bool SkipCurrentRequested();
// The --result file as an absolute path (a relative name is taken from the current folder at
// start), or empty text when there is none.
const std::string& ResultFileName();
// The line that the log, the report and the terminal get when --deadline cancels the run.
std::string DeadlineReachedText();

// Appends `text` and CR LF to the report file when there is one. Never fails; a report file that
// was deleted while the program runs is not created again.
void ReportLine(std::string_view text);

}  // namespace kviron
