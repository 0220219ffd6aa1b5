// The update session over the packet links (serial port, modem, RawTCP and PGC client and
// server): identify the device, choose and offer the credentials, read the device information
// and the serial number, let the update policy decide, send the files of the files-to-send list
// in numbered portions and make the device restart into the new software (older firmware: ask the
// operator to switch it off and on). The program installs it for the session frame (SetLinkSessions: packet, listen).
//
// Runs on the session thread; the operator's steps (credentials, decision, progress, the end) run
// on the main thread through the session frame. A session that cannot go on throws an Error with
// the operator's text; a cancelled one returns quietly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packet/PacketProtocol.h"
#include "session/UpdateThread.h"

namespace kviron {

// How a device of `deviceVersion` takes a file: the portion request, the most bytes a portion
// carries and the length of its answer (0: any).
struct PortionPlan {
    PacketFunction function;
    int size;
    int expected;
};
PortionPlan PortionPlanFor(std::int32_t deviceVersion);

// How the exchange times answers on a link of `kind`: milliseconds per frame byte while the first
// answer byte is awaited (its FByteTimeMs), and the silence that ends an answer (its FSilenceMs).
// `baud` counts for "COM" and "Модем", `firstAnswerMs` (the modem options' TO_First) for "Модем".
struct AnswerTiming {
    double byteTimeMs;
    std::int32_t silenceMs;
};
AnswerTiming AnswerTimingFor(ChannelKind kind, std::int32_t baud, long double firstAnswerMs);

// The device-information answer in the exchange's FRxBuf / FRxLen (its text's length in bytes 5
// and 6, the text in the device's code page from byte 7 on, then the CRC) passed to ParseDeviceInfo
// with the exchange's session. An answer too short for its text is passed over.
void ReadDeviceInfoAnswer(PacketExchange& exchange);

// Reads the device's file `path` with the open request and numbered read requests. The content,
// or nothing when the open answer is shorter than 8 bytes or tells a size of 0 or less, or when
// the session is cancelled. Throws Error(Io) when the device stops answering or after the third
// damaged, empty or misnumbered read answer, Error(Format) when the portions overshoot the size
// told.
std::optional<std::string> ReadDeviceFile(PacketExchange& exchange, std::string_view path,
                                          std::string_view password);

// The whole packet session over the session's link: the serial port it opens (COM; a modem dialled
// until it connects, redialled when a device from 5.100 on stops answering, hung up at the end),
// the TCP connection it makes (client kinds), or FPeer after ListenForDevice (server kinds).
void RunPacketSession(UpdateThread& session);

}  // namespace kviron
