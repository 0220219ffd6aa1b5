#include "packet/PacketProtocol.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "packet/TcpLinks.h"
#include "platform/Error.h"
#include "platform/TextEncoding.h"
#include "policy/DeviceRules.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLongestAnswer = 2048;
constexpr int kAttemptsPerSeries = 6;
constexpr int kPauseAfterFailureMs = 100;
constexpr int kPauseBeforeFrameMs = 20;
constexpr int kServerReadTimeoutMs = 60000;

// A device sends one answer of at most kLongestAnswer bytes and falls silent. An answer that keeps
// coming without that silence far past it is a flood (noise on the line, a peer gone wrong): it
// must not hold the attempt. At full speed the byte bound ends it: four longest answers. A slower
// flood ends by time: twice the longest answer's time on the line at the exchange's byte time
// (itself four times a byte's time on a serial line), and the two silences of the first wait.
// That time is never counted at more than 1200 baud: a device may send a long answer in pieces, a
// modem's line may be slower than its port, and a TCP link does not know the line speed behind
// it (its byte time is only the first wait's allowance). A 2048-byte answer at 1200 baud takes
// 17 s; the bound is 137 s and more.
constexpr std::size_t kFloodBytes = 4 * kLongestAnswer;
constexpr double kFloodLineTimes = 2;
constexpr double kSlowLineByteMs = 40000.0 / 1200;
// A serial line's answers to earlier copies of a portion request are skipped; there are no more
// than the copies of this frame and of the one before it (two series each).
constexpr int kStaleAnswersAtMost = 4 * kAttemptsPerSeries;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Why an answer that has brought `received` bytes since `start` without its silence is a flood;
// empty while it is not one.
std::string FloodReason(std::size_t received, Clock::time_point start, double floodMs) {
    if (received > kFloodBytes) {
        return "!Ответ не кончается: больше " + std::to_string(kFloodBytes) + " байт без паузы!";
    }
    if (std::chrono::duration<double, std::milli>(Clock::now() - start).count() > floodMs) {
        const auto seconds = static_cast<long long>(floodMs / 1000);
        return "!Ответ не кончается: дольше " + std::to_string(seconds) + " с без паузы!";
    }
    return {};
}

std::string DeviceText(std::string_view utf8, bool secret) {
    try {
        return Utf8ToWindows1251(utf8);
    } catch (const Error&) {
        if (secret) {
            throw Error(ErrorKind::InvalidArgument,
                        "Пароль содержит знаки, которых нет в кодировке устройства");
        }
        throw;
    }
}

}  // namespace

FirmwareVersion IdentifiedVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t marks) {
    FirmwareVersion version;
    version.FDeviceVerMajor = major;
    version.FDeviceVerMinor = minor;
    version.FDeviceVersion = MakeVersion(major, minor);
    version.FDeviceDebugBuild = (marks & kDebugBuildMark) != 0;
    version.FDeviceSpecialBuild = (marks & kSpecialBuildMark) != 0;
    version.FDeviceVerText = std::to_string(major) + "." + std::to_string(minor);
    if (version.FDeviceSpecialBuild) version.FDeviceVerText += "/sb";
    if (version.FDeviceDebugBuild) version.FDeviceVerText += "/dg";
    return version;
}

std::optional<std::string> SerialNumberOf(std::span<const std::uint8_t> answer, bool extended) {
    if (!extended) {
        if (answer.size() < 8) return std::nullopt;
        char hex[9];
        std::snprintf(hex, sizeof hex, "%2.2X%2.2X%2.2X%2.2X", answer[2], answer[3], answer[4],
                      answer[5]);
        return std::string(hex);
    }
    // The counted bytes that the answer holds before its CRC.
    const std::size_t count = answer.size() >= 4 ? answer[2] | (answer[3] << 8) : 0;
    const std::size_t present = answer.size() >= 6 ? answer.size() - 6 : 0;
    std::string digits, build;
    for (std::size_t i = 1; i <= std::min(count, present); ++i) {
        const std::uint8_t b = answer[3 + i];
        if (i <= 4) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%2.2x", b);
            digits += hex;
        } else {
            build += static_cast<char>(b);
        }
    }
    if (count >= 5 && present >= 5)
        digits += ", информация о построении: " + Windows1251ToUtf8(build);
    return digits;
}

double AnswerFloodMs(PacketLinkKind kind, double byteTimeMs, std::int32_t silenceMs) {
    const double lineByteMs =
        kind == PacketLinkKind::Serial ? std::max(byteTimeMs, kSlowLineByteMs) : kSlowLineByteMs;
    return kFloodLineTimes * static_cast<double>(kLongestAnswer) * lineByteMs + 2.0 * silenceMs;
}

std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

std::string HexDump(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

PacketRequest::PacketRequest(PacketExchange& exchange, PacketFunction function)
    : exchange_(exchange) {
    exchange_.secretFrom_ = 0;
    exchange_.secretCount_ = 0;
    exchange_.FTxBuf[1] = function;
    exchange_.FTxLen = 1;
}

void PacketRequest::Put(std::uint8_t value) {
    // The frame is the address, FTxLen bytes and the CRC.
    if (static_cast<std::size_t>(exchange_.FTxLen) + 3 >= PacketExchange::kPacketBufferSize) {
        throw Error(ErrorKind::OutOfRange, "Запрос не помещается в пакет");
    }
    exchange_.FTxBuf[static_cast<std::size_t>(exchange_.FTxLen) + 1] = value;
    ++exchange_.FTxLen;
}

PacketRequest& PacketRequest::Byte(std::uint8_t value) {
    Put(value);
    return *this;
}

PacketRequest& PacketRequest::U16(std::uint16_t value) {
    Put(static_cast<std::uint8_t>(value));
    Put(static_cast<std::uint8_t>(value >> 8));
    return *this;
}

PacketRequest& PacketRequest::U32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) Put(static_cast<std::uint8_t>(value >> shift));
    return *this;
}

PacketRequest& PacketRequest::Text(std::string_view utf8) {
    std::string bytes = DeviceText(utf8, false);
    if (bytes.size() > 255) bytes.resize(255);
    Put(static_cast<std::uint8_t>(bytes.size()));
    for (const char c : bytes) Put(static_cast<std::uint8_t>(c));
    return *this;
}

PacketRequest& PacketRequest::Secret(std::string_view utf8) {
    std::string bytes = DeviceText(utf8, true);
    if (bytes.size() > 255) bytes.resize(255);
    // Its length is kept out of the log as well.
    exchange_.secretFrom_ = static_cast<std::size_t>(exchange_.FTxLen) + 1;
    exchange_.secretCount_ = bytes.size() + 1;
    Put(static_cast<std::uint8_t>(bytes.size()));
    for (const char c : bytes) Put(static_cast<std::uint8_t>(c));
    return *this;
}

PacketRequest& PacketRequest::Bytes(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) Put(b);
    return *this;
}

PacketExchange::PacketExchange(UpdateThread& session, PacketLink& link)
    : s_(session), link_(link) {}

void PacketExchange::AppendCrc() {
    const std::size_t length = static_cast<std::size_t>(FTxLen) + 1;
    const std::uint16_t crc = Crc16Modbus({FTxBuf.data(), length});
    const auto high = static_cast<std::uint8_t>(crc >> 8), low = static_cast<std::uint8_t>(crc);
    FTxBuf[length] = FCrcHighFirst ? high : low;
    FTxBuf[length + 1] = FCrcHighFirst ? low : high;
}

void PacketExchange::LogFrameSent() {
    const std::size_t size = static_cast<std::size_t>(FTxLen) + 3;
    std::string dump = HexDump(FTxBuf.data(), size);
    // A password travels inside some requests; the log shows its bytes as "**".
    for (std::size_t i = secretFrom_; i < secretFrom_ + secretCount_ && i < size; ++i) {
        dump.replace(i * 3 + 1, 2, "**");
    }
    LogLine(dump, llPacketOut);
}

PacketExchange::Collected PacketExchange::Flooded(const std::string& why) {
    LogLine(why, llError);
    // Client and serial links drop old input before every frame anyway.
    floodToDrop_ = link_.LinkKind() == PacketLinkKind::Server;
    return Collected::Flood;
}

PacketExchange::Collected PacketExchange::CollectClientAnswer(int expected) {
    std::size_t stored = 0, received = 0;
    const auto start = Clock::now();
    const double floodMs = AnswerFloodMs(link_.LinkKind(), FByteTimeMs, FSilenceMs);
    auto lastChange = start;
    std::array<std::uint8_t, 512> overflow{};
    for (;;) {
        // Everything that arrives is counted; what exceeds the buffer is read and dropped. While
        // bytes keep coming, each piece is weighed against the flood bounds and the cancel flag.
        std::size_t taken = 0;
        if (stored < kLongestAnswer) {
            taken = link_.Take({FRxBuf.data() + stored, kLongestAnswer - stored});
            stored += taken;
        } else {
            taken = link_.Take(overflow);
        }
        if (taken > 0) {
            received += taken;
            lastChange = Clock::now();
            const std::string flood = FloodReason(received, start, floodMs);
            if (!flood.empty()) return Flooded(flood);
            if (s_.Terminated()) return Collected::None;
            continue;
        }
        if (expected > 0 && received >= static_cast<std::size_t>(expected)) break;
        // To the fraction of a millisecond: the answer is taken as soon as the silence is over.
        const double quiet =
            std::chrono::duration<double, std::milli>(Clock::now() - lastChange).count();
        if (quiet >= FSilenceMs) break;
        if (s_.Terminated()) return Collected::None;
        link_.WaitForData(std::min(FSilenceMs - quiet, 50.0), s_.CancelFlag());
    }
    FRxLen = static_cast<std::uint32_t>(stored);
    return Collected::Answer;
}

PacketExchange::Collected PacketExchange::CollectServerAnswer(int expected) {
    std::size_t stored =
        link_.ReadOnce({FRxBuf.data(), kLongestAnswer}, kServerReadTimeoutMs, s_.CancelFlag());
    const auto start = Clock::now();
    const double floodMs = AnswerFloodMs(link_.LinkKind(), FByteTimeMs, FSilenceMs);
    std::size_t received = stored;
    // An answer the network split: the rest of a frame of known length follows at once.
    while (stored > 0 && expected > 0 && stored < static_cast<std::size_t>(expected) &&
           stored < kLongestAnswer) {
        if (s_.Terminated()) return Collected::None;
        const std::size_t more = link_.ReadOnce({FRxBuf.data() + stored, kLongestAnswer - stored},
                                                FSilenceMs, s_.CancelFlag());
        if (more == 0) break;
        stored += more;
        received += more;
        const std::string flood = FloodReason(received, start, floodMs);
        if (!flood.empty()) return Flooded(flood);
    }
    FRxLen = static_cast<std::uint32_t>(stored);
    // A full buffer: the answer may go on. The rest is read and dropped up to its silence, as on
    // the other links, so that it is not taken for the next answer.
    std::array<std::uint8_t, 512> overflow{};
    while (stored == kLongestAnswer) {
        if (s_.Terminated()) return Collected::None;
        const std::size_t more = link_.ReadOnce(overflow, FSilenceMs, s_.CancelFlag());
        if (more == 0) break;
        received += more;
        const std::string flood = FloodReason(received, start, floodMs);
        if (!flood.empty()) return Flooded(flood);
    }
    return stored > 0 ? Collected::Answer : Collected::None;
}

PacketExchange::Verdict PacketExchange::CheckAnswer(int expected) {
    const std::uint8_t function = FTxBuf[1];
    const auto fail = [](const char* text) {
        LogLine(text, llError);
        return Verdict::Failed;
    };
    if (FRxLen < 4) return fail("!Длина ответа меньше 4 байт!");
    if (FRxBuf[0] != static_cast<std::uint8_t>(s_.FMbAddress)) {
        return fail("!Не совпадает номер УСПД!");
    }
    if (FRxBuf[1] == static_cast<std::uint8_t>(function + kRefusalFlag)) {
        FPacketRefused = true;
        return fail("!Отказ УСПД от пакета!");
    }
    if (expected > 0) {
        if (FRxLen > static_cast<std::uint32_t>(expected)) {
            FRxLen = static_cast<std::uint32_t>(expected);
        } else if (FRxLen < static_cast<std::uint32_t>(expected)) {
            return fail("!Размер ответа меньше ожидаемого!");
        }
    }
    const std::size_t body = FRxLen - 2;
    const std::uint16_t crc = Crc16Modbus({FRxBuf.data(), body});
    const std::uint8_t first = FRxBuf[body], second = FRxBuf[body + 1];
    const std::uint16_t got = FCrcHighFirst ? static_cast<std::uint16_t>((first << 8) | second)
                                            : static_cast<std::uint16_t>((second << 8) | first);
    if (got != crc) return fail("!Неверный CRC!");
    if (FRxBuf[1] != function) return fail("!Не совпадает функция!");
    if ((function == pfPortion || function == pfPortionSized) && FRxBuf[2] != FTxBuf[2]) {
        LogLine("!Ошибка рассинхронизации!", llError);
        // On a serial line the answer to an earlier copy of this request is skipped and the
        // answer to this one awaited; over TCP it is taken as it is.
        if (link_.LinkKind() == PacketLinkKind::Serial) return Verdict::Stale;
    }
    FRefusalTolerated = false;
    return Verdict::Accepted;
}

bool PacketExchange::ExchangeAttempt(int expected) {
    FPacketRefused = false;
    const std::size_t size = static_cast<std::size_t>(FTxLen) + 3;
    switch (link_.LinkKind()) {
        case PacketLinkKind::Serial:
            return SerialAttempt(expected);
        case PacketLinkKind::Client: {
            link_.DiscardInput();
            if (!s_.SleepMs(kPauseBeforeFrameMs)) return false;
            link_.Write({FTxBuf.data(), size});
            LogFrameSent();
            const int firstWait =
                static_cast<int>(std::trunc(static_cast<double>(size) * FByteTimeMs)) +
                2 * FSilenceMs;
            link_.WaitForData(firstWait, s_.CancelFlag());
            if (s_.Terminated()) return false;
            if (CollectClientAnswer(expected) != Collected::Answer) return false;
            LogLine(HexDump(FRxBuf.data(), FRxLen), llPacketIn);
            break;
        }
        case PacketLinkKind::Server: {
            if (s_.FChannelKind == ckPgcServer && !pgc_.FPgcGreeted) pgc_.Greet(s_, link_);
            // What a flood left would be taken for this frame's answer.
            if (std::exchange(floodToDrop_, false)) link_.DiscardInput();
            link_.Write({FTxBuf.data(), size});
            const Collected collected = CollectServerAnswer(expected);
            if (collected == Collected::Flood) return false;
            if (collected == Collected::None) {
                if (s_.Terminated()) return false;
                LogLine("TcpServ: Вышел TimeOut на чтение пакета.", llError);
                return false;
            }
            break;
        }
    }
    return CheckAnswer(expected) == Verdict::Accepted;
}

bool PacketExchange::SerialAttempt(int expected) {
    const std::size_t size = static_cast<std::size_t>(FTxLen) + 3;
    link_.DiscardInput();
    if (!s_.SleepMs(kPauseBeforeFrameMs)) return false;
    link_.Write({FTxBuf.data(), size});
    LogFrameSent();
    // The first byte must come within the frame's time on the line and twice the silence time.
    const double firstByteMs = static_cast<double>(size) * FByteTimeMs + 2.0 * FSilenceMs;
    for (int stale = 0;;) {
        const auto start = Clock::now();
        for (;;) {
            const double waited =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (waited > firstByteMs) {
                LogLine("!timeout!", llError);
                return false;
            }
            if (link_.WaitForData(firstByteMs - waited, s_.CancelFlag())) {
                break;
            }
            if (s_.Terminated()) return false;
        }
        if (CollectClientAnswer(expected) != Collected::Answer) return false;
        LogLine(HexDump(FRxBuf.data(), FRxLen), llPacketIn);
        const Verdict verdict = CheckAnswer(expected);
        if (verdict != Verdict::Stale) return verdict == Verdict::Accepted;
        // A stale answer: the device may still answer this frame; wait anew, without re-sending.
        // One that keeps sending stale answers is not answering this frame.
        if (++stale >= kStaleAnswersAtMost) return false;
    }
}

bool PacketExchange::ExchangeSeries(int expected) {
    for (int attempt = 0; attempt < kAttemptsPerSeries; ++attempt) {
        if (s_.Terminated()) return false;
        if (ExchangeAttempt(expected)) return true;
        s_.SleepMs(kPauseAfterFailureMs);
    }
    return false;
}

bool PacketExchange::Exchange(int expected) {
    FTxBuf[0] = static_cast<std::uint8_t>(s_.FMbAddress);
    AppendCrc();
    if (ExchangeSeries(expected)) return true;
    // A device that refuses the request has read the frame: its CRC order is right, and the other
    // order would only meet silence and hide the refusal from the caller.
    if (FPacketRefused) return false;
    FCrcHighFirst = false;
    AppendCrc();
    if (ExchangeSeries(expected)) return true;
    FCrcHighFirst = true;
    return false;
}

bool PacketExchange::IdentifyDevice() {
    const auto start = Clock::now();
    bool identified = false;
    do {
        PacketRequest(*this, pfIdentify);
        if (Exchange(kIdentifyAnswerLength)) {
            s_.FDevice.Firmware() = IdentifiedVersion(FRxBuf[2], FRxBuf[3], FRxBuf[4]);
            identified = true;
            break;
        }
    } while (!s_.Terminated() && MillisecondsSince(start) < s_.FAutoWaitMs);
    s_.FDevice.FDeviceVersion = MakeVersion(s_.FDevice.FDeviceVerMajor, s_.FDevice.FDeviceVerMinor);
    return identified;
}

bool PacketExchange::ReadSerialNumber() {
    const auto start = Clock::now();
    do {
        const bool extended = TakesSerialNumberEx(s_.FDevice.FDeviceVersion);
        PacketRequest(*this, extended ? pfSerialNumberEx : pfSerialNumber);
        if (Exchange(kAnyAnswerLength)) {
            const std::optional<std::string> text =
                SerialNumberOf(std::span(FRxBuf.data(), FRxLen), extended);
            if (text) {
                s_.FDevice.FSerialNumber += *text;
                return true;
            }
        }
    } while (!s_.Terminated() && MillisecondsSince(start) < s_.FAutoWaitMs);
    return false;
}

}  // namespace kviron
