// The device's binary request/answer protocol over the packet links: a frame is the device's
// address, a function code, data and a CRC-16/MODBUS in one of two byte orders (the device's, high
// byte first, or the standard one). One request is sent and one answer awaited; the device never
// speaks first. The packet session keeps one PacketExchange for its link, builds requests in the
// exchange's FTxBuf with PacketRequest and sends them with PacketExchange::Exchange, which retries,
// switches the CRC order when the device answers only in the other one, checks every answer (each
// failed check is logged) and leaves the accepted answer in the exchange's FRxBuf / FRxLen.
//
// Everything here runs on the session thread of one UpdateThread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "packet/PacketLink.h"
#include "packet/TcpLinks.h"
#include "session/UpdateThread.h"

namespace kviron {

// Function codes of the requests. An accepted answer repeats the code, a refusal answers with
// the code plus kRefusalFlag.
enum PacketFunction : std::uint8_t {
    pfIdentify = 0x60,        // the version and build marks (answer of kIdentifyAnswerLength)
    pfSerialNumber = 0x65,    // the serial number, four bytes (devices before 4.40)
    pfSerialNumberEx = 0x6D,  // the serial number and the build information (from 4.40)
    pfLogin = 0x4E,           // kLoginLead, the link byte (kLoginLink...) and the password
    pfDeviceInfo = 0x7C,      // the device information text (kDeviceInfoRequestData)
    pfOpenRead = 0x55,        // opens a device file for reading: its name and the password
    pfReadPortion = 0x7A,     // the next numbered portion of the file opened for reading
    pfFileHeader = 0x53,      // starts an upload: the size, the name and the password
    pfFileHeaderMd5 = 0x46,   // the same after kFileHeaderMd5Option, with the MD5 text at the end
    pfPortion = 0x54,         // a numbered portion of the upload
    pfPortionSized = 0x6B,    // a numbered portion of the upload with its length (from 4.40)
    pfWaitReady = 0x57,       // whether the device has finished with the file uploaded
    pfRestart = 0x75,         // restart into the new software: kRestartOption and the password
};

// Added to the function code in the answer to a refused request.
inline constexpr std::uint8_t kRefusalFlag = 0x80;

// The identify answer's build byte (FRxBuf[4]): a debug build, a special build.
inline constexpr std::uint8_t kDebugBuildMark = 0x80;
inline constexpr std::uint8_t kSpecialBuildMark = 0x40;

// The byte every login request opens with.
inline constexpr std::uint8_t kLoginLead = 0x28;
// The login's link byte: a modem to a device that knows the modem link (5.100 on), a PGC client
// connection, any other link.
inline constexpr std::uint8_t kLoginLinkModem = 14;
inline constexpr std::uint8_t kLoginLinkPgcClient = 4;
inline constexpr std::uint8_t kLoginLinkOther = 0;

// The device information request's data; the answer repeats it before the text's length.
inline constexpr std::array<std::uint8_t, 3> kDeviceInfoRequestData = {0, 0, 0};
// The option byte that opens the MD5 file header and the restart request; always 0.
inline constexpr std::uint8_t kFileHeaderMd5Option = 0;
inline constexpr std::uint8_t kRestartOption = 0;

// Portion sizes of an upload: devices before 3.0 take short portions.
inline constexpr int kShortPortionSize = 128;
inline constexpr int kPortionSize = 1000;

// Answer lengths for PacketExchange::Exchange (address, function, data and the CRC's two bytes).
inline constexpr int kAnyAnswerLength = 0;        // any length: the answer ends by silence
inline constexpr int kAcceptedAnswerLength = 4;   // the address, the function and the CRC
inline constexpr int kPortionAnswerLength = 5;    // ... and the number of a sized portion
inline constexpr int kIdentifyAnswerLength = 13;  // the identify answer

// How long an answer may keep coming without the pause that ends it before the attempt counts it
// as a flood (see PacketExchange::Exchange), on a link of `kind` with the exchange's byte time
// and silence (AnswerTimingFor).
double AnswerFloodMs(PacketLinkKind kind, double byteTimeMs, std::int32_t silenceMs);

// CRC-16/MODBUS: reflected polynomial 0xA001, start 0xFFFF, no final XOR.
std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes);

// Each byte as a blank and two lower-case hexadecimal digits (" 01 60 08 00").
std::string HexDump(const std::uint8_t* bytes, std::size_t count);

class PacketExchange;

// Builds the next request of `exchange` in its FTxBuf from index 1 on and keeps FTxLen
// (function byte and data). Numbers are little-endian; counted texts are UTF-8 texts encoded in
// the device's code page (Windows-1251), cut to 255 bytes. A request that would not fit the
// buffer throws Error(OutOfRange). A password added with Secret never reaches the log.
class PacketRequest {
  public:
    PacketRequest(PacketExchange& exchange, PacketFunction function);
    PacketRequest& Byte(std::uint8_t value);
    PacketRequest& U16(std::uint16_t value);
    PacketRequest& U32(std::uint32_t value);
    PacketRequest& Text(std::string_view utf8);
    // A counted text that the log shows masked.
    PacketRequest& Secret(std::string_view utf8);
    PacketRequest& Bytes(std::span<const std::uint8_t> bytes);

  private:
    void Put(std::uint8_t value);
    PacketExchange& exchange_;
};

// The firmware version of an identification answer: its major, minor and build marks bytes.
FirmwareVersion IdentifiedVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t marks);

// The serial number text of an answer to pfSerialNumberEx (`extended`: lower-case digits of the
// counted bytes, then the build text in the device's code page when the answer holds it) or to
// pfSerialNumber (upper-case digits; none when the answer is shorter than 8 bytes).
std::optional<std::string> SerialNumberOf(std::span<const std::uint8_t> answer, bool extended);

// One exchange per packet session and link; the answer timing and the CRC order stay in force
// from one request to the next.
class PacketExchange {
  public:
    PacketExchange(UpdateThread& session, PacketLink& link);
    PacketExchange(const PacketExchange&) = delete;
    PacketExchange& operator=(const PacketExchange&) = delete;

    // CRC of FTxBuf[0 .. FTxLen] into FTxBuf[FTxLen + 1 .. FTxLen + 2] in the current order.
    void AppendCrc();
    // Sends the frame once and checks the answer; `expected` is the answer's length (0: any, the
    // answer ends by silence). True when an accepted answer is in FRxBuf / FRxLen.
    bool ExchangeAttempt(int expected);
    // Up to 6 attempts with 100 ms after each failed one; true at the first success.
    bool ExchangeSeries(int expected);
    // The full request/answer step: address and CRC, a series in the order in force, then one in
    // the standard order; the order that succeeded stays in force. False when the device did not
    // answer (at most 12 attempts), or refused the request to the end of the first series
    // (FPacketRefused; the order is not switched then).
    //
    // Every wait of an attempt ends within milliseconds of a cancel, however much keeps arriving.
    // An answer that keeps coming without its pause far past the longest answer kept (more than
    // 8192 bytes, or longer than AnswerFloodMs) is a flood: the attempt fails with an error line
    // "!Ответ не кончается: …!", and the flood is dropped before the next frame. A serial line
    // that keeps sending stale answers ends the attempt after 24 of them.
    bool Exchange(int expected);

    // The device's version and build marks; FDeviceVersion is set in every case. Repeated while
    // FAutoWaitMs has not passed (one exchange when it is 0).
    bool IdentifyDevice();
    // The serial number text into FSerialNumber (lower-case digits and the build text from 4.40
    // on, upper-case digits before). Repeated as IdentifyDevice.
    bool ReadSerialNumber();

    UpdateThread& Session() { return s_; }

    // The request being built and sent (index 0 is the address) and the answer received (at most
    // 2048 bytes stored), the CRC byte order in force (true: the device's, high byte first), the
    // answer timing (milliseconds per frame byte while the first answer byte is awaited, and the
    // silence that ends an answer; the packet session sets them for its link), and what the last
    // attempt met: a refusal, and a refused portion of the 100 series that was let pass.
    static constexpr std::size_t kPacketBufferSize = 2049;
    std::array<std::uint8_t, kPacketBufferSize> FTxBuf{};
    std::int32_t FTxLen = 0;
    std::array<std::uint8_t, kPacketBufferSize> FRxBuf{};
    std::uint32_t FRxLen = 0;
    bool FCrcHighFirst = true;
    double FByteTimeMs = 0;
    std::int32_t FSilenceMs = 0;
    bool FPacketRefused = false;
    bool FRefusalTolerated = false;

  private:
    friend class PacketRequest;
    enum class Verdict { Accepted, Failed, Stale };
    // How collecting an answer ended: an answer in FRxBuf / FRxLen (possibly empty), none (the
    // session was cancelled; on a server link also nothing in time), or a flood (logged).
    enum class Collected { Answer, None, Flood };
    bool SerialAttempt(int expected);
    Collected CollectClientAnswer(int expected);
    Collected CollectServerAnswer(int expected);
    // Logs why the answer counts as a flood; a server link drops the flood before its next frame.
    Collected Flooded(const std::string& why);
    // Checks the answer in FRxBuf / FRxLen against the request; each failed check is logged.
    // Stale: a serial line's answer to an earlier copy of the same portion request.
    Verdict CheckAnswer(int expected);
    void LogFrameSent();

    UpdateThread& s_;
    PacketLink& link_;
    PgcServerGreeting pgc_;     // "PGC Server": the greeting on link_
    bool floodToDrop_ = false;  // a server link: a flood's rest waits before the next frame
    std::size_t secretFrom_ = 0;
    std::size_t secretCount_ = 0;
};

}  // namespace kviron
