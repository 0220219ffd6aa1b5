/*
 * Opens the serial port for a session and runs a modem's dial and hang-up scripts on it.
 * OpenSerialPort leaves the link in FComHandle, where SessionSerialLink finds it again. The dialer
 * works straight on the port: Dial and HangUp load a script into FModemTx, and ModemIoStep takes
 * one piece off its front per call and leaves the reply in FModemRx. Dial holds the collected
 * replies against the connect and error lists with ModemMatches.
 */
#include "packet/SerialLinks.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <vector>

#include "package/strfunc.h"
#include "packet/PacketProtocol.h"
#include "platform/Error.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPauseMs = 1100;           // "^W"
constexpr int kStepWaitMs = 100;         // after a piece is sent, and again before reading
constexpr int kDtrOffMs = 300;
constexpr int kDtrOnMs = 20;
constexpr int kAfterConnectMs = 200;
constexpr std::size_t kHeardLimit = 4096;  // what the dial keeps of the modem's text

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

bool EndsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::span<const std::uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

SerialPacketLink::SerialPacketLink(std::unique_ptr<SerialPort> port,
                                   const std::atomic<bool>& cancelled, bool dropDtrOnClose)
    : port_(std::move(port)), cancelled_(cancelled), dropDtrOnClose_(dropDtrOnClose) {}

// A port that is already closed is left alone, so a second call does nothing. A failure of SetDtr
// is swallowed because the method is noexcept and the port must still be closed.
void SerialPacketLink::Close() noexcept {
    if (!port_->IsOpen()) return;
    if (dropDtrOnClose_) {
        try {
            port_->SetDtr(false);
        } catch (...) {
        }
    }
    port_->Close();
}

void SerialPacketLink::Write(std::span<const std::uint8_t> bytes) {
    port_->Write(bytes, cancelled_);
}

SerialPacketLink& OpenSerialPort(UpdateThread& session) {
    std::string detail;
    std::unique_ptr<SerialPort> port;
    try {
        port = SerialPort::Open(session.FPortName, session.FBaudRate, &detail);
    } catch (const Error& e) {
        LogLine(detail.empty() ? std::string(e.what()) : std::string(e.what()) + ": " + detail,
                llError);
        throw;
    }
    auto link = std::make_unique<SerialPacketLink>(std::move(port), session.CancelFlag(),
                                                   session.FChannelKind == ckModem);
    SerialPacketLink& opened = *link;
    session.FComHandle = std::move(link);
    return opened;
}

SerialPacketLink* SessionSerialLink(UpdateThread& session) {
    return dynamic_cast<SerialPacketLink*>(session.FComHandle.get());
}

bool ModemMatches(std::string_view list, std::string_view text) {
    const std::string received = Upper(Trimmed(text));
    if (received.empty()) return false;
    const std::string lines = Upper(list);
    std::size_t from = 0;
    // CR and LF each end a line, so "BUSY\r\nERROR" gives BUSY, an empty line that is skipped, and
    // ERROR; from then becomes 12, past the size of 11, and the loop ends.
    while (from <= lines.size()) {
        std::size_t end = lines.find_first_of("\r\n", from);
        if (end == std::string::npos) end = lines.size();
        const std::string_view line(lines.data() + from, end - from);
        if (!line.empty() && received.find(line) != std::string::npos) return true;
        from = end + 1;
    }
    return false;
}

ModemDialer::ModemDialer(UpdateThread& session, SerialPort& port) : s_(session), port_(port) {}

bool ModemDialer::WaitMs(int ms) {
    return s_.SleepMs(ms);
}

void ModemDialer::ModemIoStep() {
    if (s_.Terminated()) return;
    std::string piece;
    // Characters move over one at a time until the piece is complete; with no script left the
    // piece stays empty and the step only listens.
    while (!FModemTx.empty()) {
        piece += FModemTx.front();
        FModemTx.erase(0, 1);
        // A pause takes a step of its own that neither writes nor reads, so FModemRx keeps its
        // former text.
        if (piece == "^W") {
            WaitMs(kPauseMs);
            return;
        }
        // Text before a pause goes out first: "ATZ^W" sends ATZ now, and the ^W put back at the
        // front is the next step.
        if (EndsWith(piece, "^W")) {
            piece.resize(piece.size() - 2);
            FModemTx.insert(0, "^W");
            break;
        }
        if (piece.find("\r\n") != std::string::npos) break;
        if (EndsWith(piece, "^M")) {
            piece.replace(piece.size() - 2, 2, "\r");
            break;
        }
    }
    if (!piece.empty()) {
        port_.Write(AsBytes(piece), s_.CancelFlag());
        LogLine(HexDump(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()),
                llPacketOut);
    }
    s_.SleepMs(kStepWaitMs);
    FModemRx.clear();
    if (s_.Terminated()) return;
    if (port_.WaitingCount() == 0) return;
    if (!s_.SleepMs(kStepWaitMs)) return;
    std::vector<std::uint8_t> bytes(port_.WaitingCount());
    bytes.resize(port_.Read(bytes));
    FModemRx.assign(bytes.begin(), bytes.end());
    LogLine(HexDump(bytes.data(), bytes.size()), llPacketIn);
}

bool ModemDialer::Dial() {
    connected_ = false;
    if (s_.Terminated()) return false;
    const TModemOptions& options = s_.FModemOptions;
    // Trimming the prefix joins the number to its last line: "ATZ\r\nATDP " with 12345 becomes
    // "ATZ\r\nATDP12345\r\n".
    FModemTx = std::string(Trimmed(std::string(Trimmed(options.Prefix)) + options.Phone)) + "\r\n";
    // The cap of 1e9 seconds keeps the product at 1e12 ms, within long long; 0.5 s becomes 500 ms.
    const auto limit = std::chrono::milliseconds(
        static_cast<long long>(std::nearbyint(std::min(options.TO_Con, 1e9L) * 1000)));
    LogLine("DTR OFF", llInfo);
    port_.SetDtr(false);
    if (!s_.SleepMs(kDtrOffMs)) return false;
    LogLine("DTR ON", llInfo);
    port_.SetDtr(true);
    if (!s_.SleepMs(kDtrOnMs)) return false;

    // What the modem said since the script's last line went out: a connect string may come in
    // two reads ("CONN", "ECT 9600"), and it still counts.
    std::string heard;
    auto noted = Clock::now();
    while (!s_.Terminated()) {
        const std::string before = FModemTx;
        ModemIoStep();
        // While the script moves on, only the latest reply is kept, so answers to earlier lines
        // drop out. A step that had nothing to send adds to the text.
        if (!FModemTx.empty() || FModemTx != before) {
            heard = FModemRx;
        } else {
            heard += FModemRx;
            if (heard.size() > kHeardLimit) heard.erase(0, heard.size() - kHeardLimit);
        }
        // A connect string counts only once the whole script is out, and is tested before the
        // error strings; those end the dial at any step.
        if (FModemTx.empty() && ModemMatches(options.Connect, heard)) {
            if (!WaitMs(kAfterConnectMs)) return false;
            connected_ = true;
            return true;
        }
        if (ModemMatches(options.Errors, heard)) return false;
        // The start is last renewed one step before the script runs out, so the limit covers the
        // final piece's own step too.
        if (!FModemTx.empty()) {
            noted = Clock::now();
        } else if (Clock::now() - noted > limit) {
            return false;
        }
    }
    return false;
}

// With an empty After a bare CR LF still goes out. After a cancel nothing more is sent, and the
// rest stays in FModemTx until the next script replaces it.
void ModemDialer::HangUp() {
    connected_ = false;
    FModemTx = std::string(Trimmed(s_.FModemOptions.After)) + "\r\n";
    while (!FModemTx.empty() && !s_.Terminated()) ModemIoStep();
}

bool ModemDialer::Redial() {
    while (!s_.Terminated()) {
        HangUp();
        if (Dial()) return true;
    }
    return false;
}

}  // namespace kviron
