/*
 * Turns the operator's link texts into a session's link values and keeps those texts between runs.
 * Stored values are laid over the start values, command-line options over both, and the result
 * fills the session's fields or a one-line summary. The kind named by the channel text decides
 * which fields count, so the channel must be settled before a MODBUS or phone number is placed.
 * Entries set by an option are remembered in `overridden`, which keeps a one-run value out of the
 * settings.
 */
#include "session/LinkEntries.h"

#include "package/strfunc.h"
#include "platform/Error.h"
#include "platform/SerialPorts.h"
#include "platform/SettingsStore.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

// The settings hold `value` for `entry` already as it would be written (a protected one sealed;
// a start value may be missing): writing it again would change nothing.
bool StoredAsIs(const SettingsStore& settings, const KeptEntry& entry, const std::string& value) {
    // The raw text is read first because it alone tells a missing value from a stored one and a
    // sealed value from clear text. An empty protected value counts as stored even when its raw
    // text is empty too, since there is nothing to seal.
    const std::string key(kProgramSettingsKey);
    try {
        const std::optional<std::string> raw = settings.ReadString(key, entry.name);
        if (!raw) return value == LinkEntries{}[entry.name];  // what a missing value reads as
        if (!entry.protectedValue) return *raw == value;
        // A protected value read back unchanged from its stored text was kept in clear text.
        return settings.ReadProtected(key, entry.name) == value && (*raw != value || value.empty());
    } catch (const std::exception&) {
        // The caller then writes the value, which replaces the unreadable one instead of failing
        // the whole save.
        return false;  // unreadable: written anew
    }
}

// One bit per link kind, so that a set of kinds fits in an unsigned mask and membership is a
// single AND.
unsigned Bit(ChannelKind kind) {
    return 1u << kind;
}

}  // namespace

// Unlike std::map's own operator[], an unknown name throws instead of adding an empty entry, so a
// mistyped name shows at once. The reference points into the map and follows later changes of that
// entry.
const std::string& LinkEntries::operator[](std::string_view name) const {
    const auto found = text.find(name);
    if (found == text.end()) throw Error(ErrorKind::NotFound, "no link entry " + std::string(name));
    return found->second;
}

// The comparisons are exact and case-sensitive, except that anything starting with "HTTP" is an
// HTTP link, so "HTTP" and "HTTPS" give the same kind. A half-typed "RawTCP" matches nothing and
// returns `previous`.
ChannelKind ChannelKindOf(std::string_view channel, ChannelKind previous) {
    if (channel == "RawTCP Server") return ckRawTcpServer;
    if (channel == "RawTCP Client") return ckRawTcpClient;
    if (channel == "PGC Server") return ckPgcServer;
    if (channel == "PGC Client") return ckPgcClient;
    if (channel.starts_with("HTTP")) return ckHttp;
    if (LooksLikeSerialPort(channel)) return ckCom;
    if (channel == "Модем") return ckModem;
    return previous;
}

std::optional<std::string> SerialChannelProblem(std::string_view channel) {
    if (SerialPortTextKind(channel) != PortText::NotATerminal) return std::nullopt;
    return "Канал " + NotATerminalText(channel);
}

void RestoreLinkEntries(const SettingsStore& settings, LinkEntries& entries) {
    const std::string key(kProgramSettingsKey);
    // Each entry has its own try block, so one unreadable value does not keep the later ones from
    // being restored. A value missing from the settings leaves the start value, such as "9600" for
    // the speed.
    for (const KeptEntry& entry : kKeptEntries) {
        try {
            const std::optional<std::string> value = entry.protectedValue
                                                         ? settings.ReadProtected(key, entry.name)
                                                         : settings.ReadString(key, entry.name);
            if (value) entries.text[entry.name] = *value;
        } catch (const std::exception& error) {
            LogLine(std::string("Не удалось прочитать сохранённое значение: ") + error.what(),
                    llError);
        }
    }
}

bool WriteLinkEntries(SettingsStore& settings, const LinkEntries& entries) {
    // Both conditions are needed: an interactive run with link options still saves, leaving out
    // just the overridden entries. With --channel given there, cbCOM_Text is skipped while an
    // edited edIP_Text is written.
    if (AutoMode() && !CommandLineLinkOptions().Empty()) {
        LogLine("Параметры связи заданы в командной строке: настройки не сохраняются");
        return false;
    }
    const std::string key(kProgramSettingsKey);
    for (const KeptEntry& entry : kKeptEntries) {
        // An entry an option set keeps the value stored before this run.
        if (entries.overridden.contains(entry.name)) continue;
        // A throw from a write below ends the loop, so later entries are then not written.
        if (StoredAsIs(settings, entry, entries[entry.name])) continue;
        if (entry.protectedValue) {
            settings.WriteProtected(key, entry.name, entries[entry.name]);
        } else {
            settings.WriteString(key, entry.name, entries[entry.name]);
        }
    }
    return true;
}

void ApplyLinkOptions(const LinkOptions& options, LinkEntries& entries) {
    if (options.Empty()) return;
    // Dereferences `value` unchecked, so each call must first test that the option is present.
    // `kept` is false for the PGC client fields: WriteLinkEntries never visits them, so they need
    // no mark in `overridden`.
    const auto set = [&](const std::optional<std::string>& value, std::string_view entry,
                         bool kept) {
        entries.text[std::string(entry)] = *value;
        if (kept) entries.overridden.insert(std::string(entry));
    };
    if (options.channel) set(options.channel, "cbCOM_Text", true);
    // Must follow the --channel step, because the kind is taken from the channel now in effect,
    // whether from the option or from the settings. A text that names no kind is treated as a
    // serial port, so with an empty channel --modbus 5 goes to cbNum_Text.
    const ChannelKind kind = ChannelKindOf(entries["cbCOM_Text"], ckCom);
    if (options.address) set(options.address, "edIP_Text", true);
    if (options.proxy) set(options.proxy, "EdProxy_Text", true);
    if (options.port) set(options.port, "edPort_Text", true);
    if (options.baud) set(options.baud, "cbBaud_Text", true);
    if (options.modbus) {
        // The MODBUS number of the kind in effect; the PGC panel's is not kept.
        if (kind == ckCom) set(options.modbus, "cbNum_Text", true);
        // Both server kinds share one number field, and both client kinds share another. For HTTP
        // and the modem no field is set, and the table below reports --modbus as unused.
        if (kind == ckRawTcpServer || kind == ckPgcServer) {
            set(options.modbus, "cbTCPNum_Text", true);
        }
        if (kind == ckRawTcpClient || kind == ckPgcClient) {
            set(options.modbus, kPgcModbusEntry, false);
        }
    }
    if (options.phone) {
        if (kind == ckPgcServer) set(options.phone, "edTelNum_Text", true);
        if (kind == ckPgcClient) set(options.phone, kPgcNumberEntry, false);
    }

    // The log tells what this run took from the command line, and which options the chosen
    // link does not use (a likely slip in a script).
    const unsigned packetClients = Bit(ckRawTcpClient) | Bit(ckPgcClient);
    const unsigned servers = Bit(ckRawTcpServer) | Bit(ckPgcServer);
    // The modem dials the --phone number in unattended runs (ApplyModemLinkOptions).
    const unsigned modemUnattended = AutoMode() ? Bit(ckModem) : 0u;
    // Each row refers to the option itself instead of copying it. This lets the logging loop
    // recognise the proxy row by address and mask its password. The row order is the order in
    // which the log lists the options.
    const struct {
        const char* name;
        const std::optional<std::string>& value;
        unsigned kinds;  // the kinds whose session takes this value
    } uses[] = {
        {"--channel", options.channel, ~0u},
        {"--address", options.address, Bit(ckHttp) | packetClients},
        {"--proxy", options.proxy, Bit(ckHttp)},
        {"--port", options.port, servers},
        {"--modbus", options.modbus, Bit(ckCom) | servers | packetClients},
        {"--phone", options.phone, Bit(ckPgcServer) | Bit(ckPgcClient) | modemUnattended},
        {"--baud", options.baud, Bit(ckCom)},
        {"--modem-port", options.modemPort, Bit(ckModem)},
    };
    std::string given;
    for (const auto& use : uses) {
        if (!use.value) continue;
        const std::string shown =
            &use.value == &options.proxy ? MaskedProxy(*use.value) : *use.value;
        given += std::string(given.empty() ? "" : " ") + use.name + " \"" + shown + "\"";
    }
    LogLine("Параметры связи из командной строки (только для этого запуска): " + given);
    for (const auto& use : uses) {
        // For an HTTP channel, --port has a mask of the two server bits; ANDed with the HTTP bit
        // it gives 0, so the option is reported. --channel has all bits set and is never reported.
        if (use.value && (use.kinds & Bit(kind)) == 0) {
            LogLine(std::string("Параметр ") + use.name + " не используется для канала \"" +
                    entries["cbCOM_Text"] + "\"");
        }
    }
}

void ApplyModemLinkOptions(const LinkOptions& options, TModemOptions& modem) {
    if (!AutoMode()) return;
    if (options.modemPort) modem.Port = *options.modemPort;
    if (options.phone) modem.Phone = *options.phone;
}

// FChannelKind must be set before the call, since it selects the fields that are read. Numbers are
// converted one by one, so when one fails, the values assigned before it stay in the session: with
// a bad cbNum_Text, FPortName is already set.
void ConfigureSession(UpdateThread& session, const LinkEntries& entries) {
    const std::string& channel = entries["cbCOM_Text"];
    switch (session.FChannelKind) {
        case ckCom:
            session.FPortName = channel;
            session.FMbAddress = WholeNumberOrFail(entries["cbNum_Text"]);
            session.FBaudRate = WholeNumberOrFail(entries["cbBaud_Text"]);
            break;
        case ckModem:
            break;  // the modem options are set by the front end
        case ckHttp:
            session.FScheme = channel;
            session.SetDeviceAddress(entries["edIP_Text"]);
            session.SetProxyAddress(entries["EdProxy_Text"]);
            break;
        case ckRawTcpServer:
        case ckPgcServer:
            session.FMbAddress = WholeNumberOrFail(entries["cbTCPNum_Text"]);
            // The speed is fixed for server links; the cbBaud_Text entry is read for serial ports
            // alone.
            session.FBaudRate = 115200;
            session.FTcpPort = WholeNumberOrFail(entries["edPort_Text"]);
            if (session.FChannelKind == ckPgcServer) session.FPhone = entries["edTelNum_Text"];
            break;
        case ckRawTcpClient:
        case ckPgcClient:
            // The phone number is the one difference between the two client kinds; address, proxy
            // and MODBUS number come from the same fields for both.
            if (session.FChannelKind == ckPgcClient) session.FPhone = entries[kPgcNumberEntry];
            session.SetDeviceAddress(entries["edIP_Text"]);
            session.SetProxyAddress(entries["EdProxy_Text"]);
            session.FMbAddress = WholeNumberOrFail(entries[kPgcModbusEntry]);
            break;
    }
}

std::string LinkSummary(const LinkEntries& entries, const TModemOptions* modem) {
    const std::string& channel = entries["cbCOM_Text"];
    if (channel.empty()) return "канал не выбран";
    // The kind is worked out from the text, not from a session, so a summary can be made before
    // one exists. A channel that names no kind is described as a port.
    switch (ChannelKindOf(channel, ckCom)) {
        case ckCom:
            return "порт " + channel + ", " + entries["cbBaud_Text"] + " бод, MODBUS-номер " +
                   entries["cbNum_Text"];
        case ckModem:
            // Without modem options the line names just the channel, as the port and number are
            // not among the link entries.
            if (modem == nullptr) return "Модем";
            return "Модем, порт " + modem->Port + ", номер " + modem->Phone;
        case ckHttp: {
            std::string line = channel + ", адрес " + entries["edIP_Text"];
            // An empty proxy adds nothing to the line.
            if (!entries["EdProxy_Text"].empty()) {
                line += ", прокси " + MaskedProxy(entries["EdProxy_Text"]);
            }
            return line;
        }
        case ckRawTcpServer:
            return channel + ", порт " + entries["edPort_Text"] + ", MODBUS-номер " +
                   entries["cbTCPNum_Text"];
        case ckPgcServer:
            return channel + ", порт " + entries["edPort_Text"] + ", номер " +
                   entries["edTelNum_Text"] + ", MODBUS-номер " + entries["cbTCPNum_Text"];
        case ckRawTcpClient:
            return channel + ", адрес " + entries["edIP_Text"] + ", MODBUS-номер " +
                   entries[kPgcModbusEntry];
        case ckPgcClient:
            return channel + ", адрес " + entries["edIP_Text"] + ", номер " +
                   entries[kPgcNumberEntry] + ", MODBUS-номер " + entries[kPgcModbusEntry];
    }
    return channel;
}

}  // namespace kviron
