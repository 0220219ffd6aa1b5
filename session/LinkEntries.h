// The operator's link entries as texts: the window's fields, by the names the settings keep them
// under ("cbCOM_Text", "edIP_Text", …). The window and the terminal front end both restore them
// from the settings, lay the command line's link options over them and configure a session from
// them, so an unattended run takes the same link whichever front end runs it.
//
// Thread rules: plain values; the functions that log or touch the settings run on the main thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "session/CommandLine.h"
#include "session/UpdateThread.h"

namespace kviron {

class SettingsStore;

// The entries the settings keep: each value's name and whether it is stored protected.
struct KeptEntry {
    const char* name;
    bool protectedValue;
};
inline constexpr KeptEntry kKeptEntries[] = {
    {"edIP_Text", false},   {"EdProxy_Text", true},   {"cbCOM_Text", false},
    {"cbBaud_Text", false}, {"cbNum_Text", false},    {"cbTCPNum_Text", false},
    {"edPort_Text", false}, {"edTelNum_Text", false},
};
// The PGC client panel's fields, which the settings do not keep.
inline constexpr std::string_view kPgcNumberEntry = "edtPgcTelCli_Text";
inline constexpr std::string_view kPgcModbusEntry = "cbbMbNum_Text";

struct LinkEntries {
    // Every entry with its text; the window's start values: speed 9600, MODBUS numbers 0.
    std::map<std::string, std::string, std::less<>> text{{"edIP_Text", ""},
                                                         {"EdProxy_Text", ""},
                                                         {"cbCOM_Text", ""},
                                                         {"cbBaud_Text", "9600"},
                                                         {"cbNum_Text", "0"},
                                                         {"cbTCPNum_Text", "0"},
                                                         {"edPort_Text", ""},
                                                         {"edTelNum_Text", ""},
                                                         {std::string(kPgcNumberEntry), ""},
                                                         {std::string(kPgcModbusEntry), "0"}};
    // Kept entries a link option set for this run: they are not saved.
    std::set<std::string, std::less<>> overridden;

    const std::string& operator[](std::string_view name) const;
};

// The link kind the channel text names; `previous` when it names none (the window keeps its
// last kind while the text is being typed). A name beginning with "COM" and any absolute path
// are a serial port (LooksLikeSerialPort); whether the path leads to a terminal is asked when
// the session starts (SerialChannelProblem).
ChannelKind ChannelKindOf(std::string_view channel, ChannelKind previous);

// Why a session cannot start on the serial port `channel` names: "Канал \"/tmp/x\" — не
// последовательный порт (не терминал)" when it is an absolute path to something that is no
// terminal (SerialPortTextKind); empty otherwise, the open then tells what else may be wrong.
std::optional<std::string> SerialChannelProblem(std::string_view channel);

// Reads the kept entries from `settings` into `entries`; a value that cannot be read is logged
// and left as it was.
void RestoreLinkEntries(const SettingsStore& settings, LinkEntries& entries);

// Writes the kept entries that no link option set into `settings` (protected ones sealed), those
// that the settings do not hold so already; the caller saves. An unattended run that took its link
// from options writes nothing, so runs at once never disturb each other: then it logs so and
// returns false. Throws the store's Error.
bool WriteLinkEntries(SettingsStore& settings, const LinkEntries& entries);

// Lays the command line's link options over `entries` (a MODBUS number and a number go to the
// fields of the kind the channel names) and logs what the run took and which options the link
// does not use. Nothing when no option was given.
void ApplyLinkOptions(const LinkOptions& options, LinkEntries& entries);

// The modem options of an unattended run: the command line's --modem-port and --phone replace
// the kept port and number (only in automatic mode); nothing is written back to the settings.
void ApplyModemLinkOptions(const LinkOptions& options, TModemOptions& modem);

// The session's link values from `entries` for its FChannelKind. Throws Error(Format) with the
// operator's text when a number field holds no whole number.
void ConfigureSession(UpdateThread& session, const LinkEntries& entries);

// One line naming the link for the operator: the channel and its address, port or number
// ("HTTPS, адрес 10.0.0.5", "порт /dev/ttyUSB0, 115200 бод, MODBUS-номер 1"). A proxy password
// never shows.
std::string LinkSummary(const LinkEntries& entries, const TModemOptions* modem = nullptr);

}  // namespace kviron
