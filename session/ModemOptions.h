// The modem link's options: the dial script, the answers that mean success or failure, the
// hang-up lines, the phone number, the port and baud rate, the device's MODBUS number and the two
// time-outs. The record is kept in the settings store under kModemOptionsKey between runs; the
// modem options dialog edits it and the session copies it when it is created.
//
// The functions keep no state; the store they are given does its own locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SettingsStore.h"

namespace kviron {

inline constexpr std::string_view kModemOptionsKey = "Software\\Norvik-E\\VodeVadiva4000\\Modem";

// Multi-line texts hold their lines separated by CR LF.
struct TModemOptions {
    std::string Prefix;    // lines sent before dialling; the phone number is appended to the last
    std::string Connect;   // lines; receiving any of them means the connection is made
    std::string Errors;    // lines; receiving any of them means the attempt failed
    std::string After;     // lines sent to hang up
    std::string Phone;     // telephone number of the device's modem
    std::string Port;      // serial port of the computer with the modem (a device path)
    std::int32_t Baud;     // baud rate between computer and modem
    std::int32_t MbNum;    // the device's MODBUS number (address)
    long double TO_Con;    // seconds to wait for a connect string after the dial script
    long double TO_First;  // milliseconds to wait for the answer to each packet

    bool operator==(const TModemOptions&) const = default;
};

// The defaults record: "ATD", "CONNECT", "BUSY\r\nNO ANSWER\r\nNO CARRIER\r\nNO DIALTONE",
// "^W+++^W\r\nATH0", empty phone, 115200 baud, MODBUS number 1, 100 s and 1000 ms. The port is
// the first of SerialPortChoices(): the first port found, otherwise "/dev/ttyS0" (the first
// serial port's name on this platform). Computed once per process; thread-safe.
const TModemOptions& ModemOptionsDefaults();

// The value of a time-out text: every "," is read as ".", the text must be a decimal number
// (optional sign, digits with an optional point, optional exponent; blanks around it allowed),
// read the same in every locale. When it is not one, or the value is above 1e30 or below 1e-30
// (zero and negative values too), the result is `fallback`.
long double ParseTimeout(std::string_view text, long double fallback);

// The shortest decimal text (point as separator) that ParseTimeout reads back as the same value;
// the form the time-outs are stored and shown in.
std::string TimeoutText(long double value);

// The defaults, then every value found under kModemOptionsKey: the six texts as strings, "Baud"
// and "MbNum" as integers (MbNum keeps the remainder of its division by 256, with the sign of the
// stored value), "TO_Con" and "TO_First" as strings read with ParseTimeout (an unreadable text
// keeps the default). A missing key gives the defaults. A value of the wrong type throws the
// store's Error(Format).
TModemOptions LoadModemOptions(const SettingsStore& store);

// Writes all ten values under kModemOptionsKey (texts and time-outs as strings, Baud and MbNum as
// integers) and saves the store. Errors are ignored: the first one stops the writing.
void SaveModemOptions(SettingsStore& store, const TModemOptions& options);

}  // namespace kviron
