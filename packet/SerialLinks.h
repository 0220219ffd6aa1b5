// The packet links over a serial port: "COM" (the device wired to the port) and "Модем" (a Hayes
// modem on the port dials the device's telephone number). The session opens the port when it
// starts and the session frame closes it (CloseLink); the modem link also hangs up when it closes.
//
// The dialer speaks the modem's AT script from the session's modem options: "^W" in a script is a
// pause of 1.1 s, "^M" a carriage return alone, and every line goes out as one write with its
// CR LF. Everything here runs on the session thread; every wait sleeps in short slices and ends
// within a few milliseconds of a Cancel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packet/PacketLink.h"
#include "platform/SerialPort.h"
#include "session/Links.h"
#include "session/UpdateThread.h"

namespace kviron {

// The open port as the session frame closes it and as the exchange uses it.
class SerialPacketLink : public LinkConnection, public PacketLink {
  public:
    // `cancelled` is the session's flag; it ends a write the port does not take.
    SerialPacketLink(std::unique_ptr<SerialPort> port, const std::atomic<bool>& cancelled,
                     bool dropDtrOnClose);

    bool Connected() const noexcept override { return port_->IsOpen(); }
    // Drops DTR first when asked to (a modem hangs up), then closes the port.
    void Close() noexcept override;

    PacketLinkKind LinkKind() const override { return PacketLinkKind::Serial; }
    void Write(std::span<const std::uint8_t> bytes) override;
    void DiscardInput() override { port_->Purge(); }
    bool WaitForData(double timeoutMs, const std::atomic<bool>& cancelled) override {
        return port_->WaitForInput(timeoutMs, cancelled);
    }
    std::size_t Take(std::span<std::uint8_t> out) override { return port_->Read(out); }
    std::size_t ReadOnce(std::span<std::uint8_t>, int, const std::atomic<bool>&) override {
        return 0;
    }

    SerialPort& Port() { return *port_; }
    const SerialPort& Port() const { return *port_; }

  private:
    std::unique_ptr<SerialPort> port_;
    const std::atomic<bool>& cancelled_;
    const bool dropDtrOnClose_;
};

// "COM" and "Модем": opens FPortName at FBaudRate into FComHandle. A port that cannot be opened
// ends the session with "порт \"<name>\" недоступен" (the system's reason goes to the log).
SerialPacketLink& OpenSerialPort(UpdateThread& session);

// The session's open port, or none.
SerialPacketLink* SessionSerialLink(UpdateThread& session);

// True when one of the lines of `list` occurs in `text`; both are compared in upper case and the
// text without blanks at its ends. Empty lines and an empty text match nothing.
bool ModemMatches(std::string_view list, std::string_view text);

// The Hayes dialer over the session's port, with the session's modem options (FModemOptions) and
// cancel flag. One per modem session: it keeps the script's state from one step to the next.
class ModemDialer {
  public:
    ModemDialer(UpdateThread& session, SerialPort& port);

    // Returns when `ms` have passed (true) or the session was cancelled (false).
    bool WaitMs(int ms);
    // Sends the next piece of FModemTx (up to and with a line end, a "^M" as a carriage return,
    // or nothing for a "^W" pause), then reads what the modem sent into FModemRx.
    void ModemIoStep();
    // Drops DTR for 300 ms, sends the dial script (the prefix lines with the phone number after
    // the last) and waits for a connect or error string, at most TO_Con seconds after the end of
    // the script. True when the modem reported a connection.
    bool Dial();
    // Sends the hang-up lines (the options' "After").
    void HangUp();
    // Hangs up and dials until connected (true) or cancelled (false).
    bool Redial();

    // True after a Dial that connected, until HangUp.
    bool Connected() const { return connected_; }

    std::string FModemTx;  // the part of a modem script still to be sent
    std::string FModemRx;  // what the modem sent during the last step of the dialer

  private:
    UpdateThread& s_;
    SerialPort& port_;
    bool connected_ = false;
};

}  // namespace kviron
