/*
 * Carries one update over a packet link, from opening the channel to hanging up the modem.
 * RunPacketSession prepares the link, its timing and, for a modem, the dialled connection, then
 * hands them to a PacketSession, which identifies the device, logs in, lets the policy decide and
 * sends the files before the restart. The steps share the device data in UpdateThread and the one
 * request and answer buffer of the exchange, so an answer must be used before the next request.
 * Cancellation ends a run quietly, while failures leave as Error after the modem line has been
 * hung up.
 */
#include "packet/PacketSession.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "http/Credentials.h"
#include "packet/PacketProtocol.h"
#include "packet/SerialLinks.h"
#include "packet/TcpLinks.h"
#include "platform/Error.h"
#include "platform/ProgramVersion.h"
#include "platform/TextEncoding.h"
#include "policy/DeviceRules.h"
#include "policy/UpdatePolicy.h"
#include "session/ExitCode.h"
#include "session/RunResult.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

// Failures beyond this number end WaitReady: 20 are followed by a one-second pause each, the 21st
// throws.
constexpr int kWaitReadyFailures = 20;
constexpr const char* kChannelsFile = "\\flash\\web\\channels.htm";

constexpr const char* kNoAnswer = "УСПД не отвечает";
constexpr const char* kLinkLost = "Обрыв связи с прибором";
constexpr const char* kPortionRefused = "УСПД отказывает в приёме порции";

// The session returns quietly: it was cancelled where a step tested it.
struct Cancelled {};

// The hang-up lines at the end of a modem session that is still connected; not after a Cancel
// (closing the port drops DTR at once) nor on a port that went away.
void HangUpQuietly(UpdateThread& session, ModemDialer& dialer) {
    const SerialPacketLink* link = SessionSerialLink(session);
    if (!dialer.Connected() || session.Terminated() || link == nullptr || link->Port().Gone()) {
        return;
    }
    try {
        dialer.HangUp();
    } catch (const Error& e) {
        // Logged and not passed on: RunPacketSession calls this while handling another Error,
        // which an exception from here would replace.
        LogLine(e.what(), llError);
    }
}

class PacketSession {
  public:
    // `timing`: the link's answer timing; `dialer`: the modem link's dialer, none on the other
    // links.
    PacketSession(UpdateThread& session, PacketLink& link, AnswerTiming timing, ModemDialer* dialer)
        : s_(session), x_(session, link), dialer_(dialer) {
        // Set before the first exchange, because every request of the session, identification
        // included, waits by these values.
        x_.FByteTimeMs = timing.byteTimeMs;
        x_.FSilenceMs = timing.silenceMs;
    }

    void Run() {
        // Step 8 on: the link is open and timed.
        if (s_.Terminated()) return;
        // Comes first because the applet check, the login's link byte, the header form and the
        // portion plan all depend on the version found here.
        if (!x_.IdentifyDevice()) throw Error(ErrorKind::Io, kNoAnswer);
        if (s_.Terminated()) return;
        if (s_.FUpdateKind == ukApplets && !HasApplets(s_.FDevice.FDeviceVersion)) {
            throw Error(ErrorKind::InvalidArgument,
                        "Апплеты не нужны в КВИРОНе версии " + s_.FDevice.FDeviceVerText);
        }
        SelectCredentials(s_);
        if (s_.Terminated() || !s_.FUpdateAllowed) return;
        s_.FCredIndex = -1;
        // Without a credential set the login and the device information are skipped, and the
        // session goes on to the serial number.
        if (NextCredentialSet(s_)) {
            RepeatUntilAnswered(
                [&] {
                    PacketRequest(x_, pfLogin)
                        .Byte(kLoginLead)
                        .Byte(LoginLinkByte())
                        .Secret(CurrentPassword(s_));
                },
                kAnyAnswerLength);
            RepeatUntilAnswered(
                [&] { PacketRequest(x_, pfDeviceInfo).Bytes(kDeviceInfoRequestData); },
                kAnyAnswerLength);
            ReadDeviceInfoAnswer(x_);
        }
        if (s_.Terminated()) return;
        if (!x_.ReadSerialNumber()) throw Error(ErrorKind::Io, kNoAnswer);
        LogLine("SerNum=" + s_.FDevice.FSerialNumber, llInfo);
        AppendSessionReport("Серийный номер устройства: ", s_.FDevice.FSerialNumber);
        if (s_.Terminated()) return;
        if (s_.FUpdateKind == ukApplets) ReadChannelsFile();
        if (s_.Terminated()) return;
        DecideUpdate(s_);
        if (s_.Terminated() || !s_.FUpdateAllowed) return;
        TFilesToSendList& files = s_.FilesToSend();
        if (s_.FUpdateKind == ukFirmware) {
            files.SetTestPacked(TakesPackedTestFile(s_.FDevice.FDeviceVersion));
        }
        s_.FTotalBytes = PendingBytes(files, s_.FUpdateKind);
        // The index lives in the session. It advances after SendFile returns true, which it also
        // does for a file that needs no update.
        for (s_.FFileIndex = 0; s_.FFileIndex < files.Count() && !s_.Terminated();) {
            if (!SendFile(s_.CurrentFile())) return;
            // SendFile has already added the file's size to FBytesDoneBase; clearing the current
            // file's count before UpdateProgress keeps those bytes from standing in both fields.
            s_.FFileBytesDone = 0;
            ++s_.FFileIndex;
            if (!s_.Terminated()) s_.UpdateProgress();
        }
        FinishUpdate();
        if (s_.Terminated()) return;
        // The line is released before the operator hears of the success.
        if (dialer_ != nullptr) HangUpQuietly(s_, *dialer_);
        s_.SessionSucceeded();
        if (!s_.Terminated()) SetExitCode(kExitUpdated);
    }

  private:
    // A modem to a device that does not know the modem link fails both tests and logs in with
    // kLoginLinkOther.
    std::uint8_t LoginLinkByte() const {
        if (s_.FChannelKind == ckModem && KnowsModemLink(s_.FDevice.FDeviceVersion)) {
            return kLoginLinkModem;
        }
        if (s_.FChannelKind == ckPgcClient) return kLoginLinkPgcClient;
        return kLoginLinkOther;
    }

    // One request, sent again after OnLinkFailure until the device answers.
    void RepeatUntilAnswered(const std::function<void()>& build, int expected) {
        // Built once: the request stays in FTxBuf, so a repeat after redialling sends the same
        // function and data.
        build();
        // A refusal also makes Exchange return false, so here it is handled like a lost link.
        // Cancellation is tested first, so that a cancelled session is neither redialled nor
        // reported as an error.
        while (!x_.Exchange(expected)) {
            if (s_.Terminated()) throw Cancelled{};
            OnLinkFailure();
        }
    }

    // After a failed exchange: a modem to a device from 5.100 on is dialled again (the caller
    // repeats the request); every other link ends the session.
    void OnLinkFailure() {
        if (dialer_ != nullptr && KnowsModemLink(s_.FDevice.FDeviceVersion)) {
            dialer_->Redial();
            return;
        }
        throw Error(ErrorKind::Io, kLinkLost);
    }

    void ReadChannelsFile() {
        // FDeviceVersion is left alone, so tests on that field, such as the one in OnLinkFailure,
        // still have the identified version to work with.
        s_.FDevice.FDeviceVerMajor = 0;
        s_.FDevice.FDeviceVerMinor = 0;
        s_.FDevice.FDeviceVerText.clear();
        const std::optional<std::string> page =
            ReadDeviceFile(x_, kChannelsFile, CurrentPassword(s_));
        // With no page the applet data is not assigned and the session goes on to DecideUpdate.
        if (!page) return;
        WaitReady();
        s_.FDevice.Applets() = ParseAppletVersion(Windows1251ToUtf8(*page));
    }

    // Sends `entry`: the header, then the content in numbered portions. False when cancelled
    // before the file was through.
    bool SendFile(TResFileItem& entry) {
        if (!FileNeedsUpdate(s_.FUpdateKind, entry)) return true;
        Stream& content = *entry.FStream;
        const std::int64_t size = content.Size();
        const std::string password = CurrentPassword(s_);
        // The MD5 header needs all three: a known MD5 text, a version that takes it and a device
        // outside the 100 series. Otherwise the plain header is sent.
        const bool md5Header = !entry.FMd5Text.empty() &&
                               TakesMd5Header(s_.FDevice.FDeviceVersion) &&
                               !IsSeries100(s_.FDevice.FDeviceVerMajor);
        try {
            RepeatUntilAnswered(
                [&] {
                    if (md5Header) {
                        PacketRequest(x_, pfFileHeaderMd5)
                            .Byte(kFileHeaderMd5Option)
                            .U32(static_cast<std::uint32_t>(size))
                            .Text(entry.FVer.Name)
                            .Secret(password)
                            .Text(entry.FMd5Text);
                    } else {
                        PacketRequest(x_, pfFileHeader)
                            .U32(static_cast<std::uint32_t>(size))
                            .Text(entry.FVer.Name)
                            .Secret(password);
                    }
                },
                kAcceptedAnswerLength);
        } catch (const Cancelled&) {
            return false;
        }

        content.SetPosition(0);
        const PortionPlan plan = PortionPlanFor(s_.FDevice.FDeviceVersion);
        const bool sized = plan.function == pfPortionSized;
        const std::int64_t portionSize = plan.size;
        const int expected = plan.expected;
        // One buffer of a full portion serves the whole file; a shorter last portion uses its
        // first n bytes.
        std::vector<std::uint8_t> portion(static_cast<std::size_t>(portionSize));
        std::int64_t sent = 0;
        std::uint8_t number = 0;
        // Cleared for each file, so a refusal tolerated at the end of one file does not count
        // against the next.
        x_.FRefusalTolerated = false;
        while (!s_.Terminated()) {
            // With 1000-byte portions a file of 2500 bytes goes as 1000, 1000 and 500. The end is
            // tested at the bottom of the loop, so an empty file still passes through once with n
            // = 0.
            const std::int64_t n = std::min(portionSize, size - sent);
            const std::span<std::uint8_t> bytes(portion.data(), static_cast<std::size_t>(n));
            content.ReadExact(bytes);
            PacketRequest request(x_, plan.function);
            request.Byte(number);
            if (sized) request.U16(static_cast<std::uint16_t>(n));
            request.Bytes(bytes);
            sent += n;
            // A repeat after redialling keeps the portion's number and bytes, since the request is
            // not rebuilt. Progress is reported after this loop, although sent has already moved
            // on.
            while (!x_.Exchange(expected)) {
                if (x_.FPacketRefused) {
                    // A device of the 100 series may refuse a portion now and then; the portion
                    // counts as delivered. Two refusals without an accepted answer end it.
                    if (IsSeries100(s_.FDevice.FDeviceVerMajor) && !x_.FRefusalTolerated) {
                        x_.FRefusalTolerated = true;
                        // Leaves the inner loop alone: the portion is then counted as sent and the
                        // number advances as after an acceptance.
                        break;
                    }
                    throw Error(ErrorKind::Io, kPortionRefused);
                }
                if (s_.Terminated()) return false;
                OnLinkFailure();
            }
            NoteBytesSent(n);
            s_.FFileBytesDone = sent;
            s_.UpdateProgress();
            ++number;  // 0 again after 255
            if (sent >= size) break;
        }
        // The file is noted as sent after the device reports that it has finished with it; if it
        // never does, WaitReady throws first.
        if (!s_.Terminated()) WaitReady();
        if (!s_.Terminated()) NoteFileSent();
        s_.FBytesDoneBase += size;
        return true;
    }

    // Polls the device until it has finished with a file.
    void WaitReady() {
        if (s_.Terminated()) return;
        int failures = 0;
        for (;;) {
            if (s_.Terminated()) return;
            // The request has no data, so constructing it is enough to put the function code into
            // the buffer.
            PacketRequest(x_, pfWaitReady);
            if (x_.Exchange(kAcceptedAnswerLength)) return;
            // There is no redial here, even on a modem: a failed poll may just mean that the
            // device is still busy, so it is repeated after a second.
            if (++failures > kWaitReadyFailures) throw Error(ErrorKind::Io, kLinkLost);
            if (!s_.SleepMs(1000)) return;
        }
    }

    bool RequestRestart() {
        PacketRequest(x_, pfRestart).Byte(kRestartOption).Secret(CurrentPassword(s_));
        return x_.Exchange(kAcceptedAnswerLength);
    }

    void FinishUpdate() {
        if (s_.Terminated() || s_.FUpdateKind == ukApplets) return;
        if (NeedsPowerCycle(s_.FUpdateKind, s_.FDevice.FDeviceVersion)) {
            s_.PowerCycleNotice();
            return;
        }
        // An accepted restart ends the update at once; the new version is not checked in that
        // case.
        if (RequestRestart()) return;
        // The device may have restarted without acknowledging: it answers again with its new
        // version, or it is asked once more.
        if (!s_.SleepMs(10000)) return;
        for (int attempt = 0; attempt < 6; ++attempt) {
            if (x_.IdentifyDevice()) break;
            // Leaves before a redial and a pause that no further identification would follow: six
            // tries have five pauses between them.
            if (attempt == 5) break;
            if (dialer_ != nullptr) dialer_->Redial();
            if (!s_.SleepMs(1000)) return;
        }
        // A device that already reports this program's version needs no second restart request.
        // After six failed identifications the comparison is still made, and a mismatch leads to
        // one last request.
        if (s_.FDevice.GetDeviceVersion() == ProgramVersionNumber()) return;
        if (!RequestRestart()) throw Error(ErrorKind::Io, kNoAnswer);
    }

    UpdateThread& s_;
    PacketExchange x_;
    // Null on links other than a modem. Not owned: RunPacketSession keeps the dialer alive longer
    // than this object.
    ModemDialer* dialer_;
};

}  // namespace

void ReadDeviceInfoAnswer(PacketExchange& exchange) {
    UpdateThread& session = exchange.Session();
    // The text starts at index 7, after the address, the function, the three repeated request
    // bytes and the two length bytes.
    if (exchange.FRxLen <= 7) return;
    const std::uint32_t length = exchange.FRxBuf[5] | (exchange.FRxBuf[6] << 8);
    // Nine is the seven bytes before the text plus the CRC: a text of 100 bytes needs an answer of
    // at least 109. A shorter answer is ignored without an error, and the session continues
    // without the information.
    if (length + 9 > exchange.FRxLen) return;
    const std::string text(reinterpret_cast<const char*>(exchange.FRxBuf.data() + 7), length);
    TakeDeviceInfo(session, Windows1251ToUtf8(text));
}

std::optional<std::string> ReadDeviceFile(PacketExchange& exchange, std::string_view path,
                                          std::string_view password) {
    UpdateThread& s = exchange.Session();
    PacketRequest(exchange, pfOpenRead).Text(path).Secret(password);
    if (!exchange.Exchange(kAnyAnswerLength)) throw Error(ErrorKind::Io, kLinkLost);
    const auto& rx = exchange.FRxBuf;
    // Eight bytes are the address, the function, the four-byte size and the CRC.
    if (s.Terminated() || exchange.FRxLen < 8) return std::nullopt;
    // Low byte first: 00 10 00 00 gives 4096. The top byte is widened to unsigned before the
    // shift; a set top bit makes the size negative, which the next test treats as no file.
    const std::int32_t size = static_cast<std::int32_t>(rx[2] | (rx[3] << 8) | (rx[4] << 16) |
                                                        (static_cast<std::uint32_t>(rx[5]) << 24));
    if (size <= 0) return std::nullopt;
    std::int64_t received = 0;
    std::uint32_t counter = 0;
    int bad = 0;
    std::string content;
    while (received < size) {
        if (s.Terminated()) return std::nullopt;
        PacketRequest(exchange, pfReadPortion).Byte(static_cast<std::uint8_t>(counter));
        if (!exchange.Exchange(kAnyAnswerLength)) throw Error(ErrorKind::Io, kLinkLost);
        // May read bytes left from an earlier answer if this one is short; the value is used only
        // once the length test below has passed.
        const std::uint32_t length = rx[3] | (rx[4] << 8);
        // An empty portion before the end is damaged too: taken, it would be asked for forever.
        if (exchange.FRxLen < 8 || exchange.FRxLen - 7 < length || length == 0 ||
            rx[2] != static_cast<std::uint8_t>(counter)) {
            // Counted over the whole file and not reset by a good portion: the third damaged one
            // ends the reading. Before that the same number is requested again.
            if (++bad >= 3) throw Error(ErrorKind::Io, "Слишком сильные помехи");
            continue;
        }
        content.append(reinterpret_cast<const char*>(rx.data() + 5), length);
        received += length;
        // The counter is wider than the byte sent and compared, so portion 256 is requested as 0.
        ++counter;
    }
    // The loop stops at or beyond the size, so this catches an overrun: two portions of 1000 for a
    // file of 1500 bytes.
    if (received != size) {
        throw Error(ErrorKind::Format, "Неизвестная ошибка сеанса связи с прибором");
    }
    return content;
}

AnswerTiming AnswerTimingFor(ChannelKind kind, std::int32_t baud, long double firstAnswerMs) {
    // Also keeps the divisions below from meeting a zero rate.
    if ((kind == ckCom || kind == ckModem) && baud <= 0) return {0, 300};  // no such port opens
    switch (kind) {
        case ckRawTcpClient:
        case ckPgcClient:
            return {500, 3000};
        case ckCom:
            // At 9600 baud this is about 4.17 ms a byte and the minimum silence of 300 ms, as
            // 140000 / 9600 gives 14; at 300 baud the silence is 466 ms.
            return {40000.0 / baud, std::max(140000 / baud, 300)};
        case ckModem: {
            // Half the options' wait for an answer, rounded half to even.
            const auto half = static_cast<std::int32_t>(
                std::nearbyint(std::clamp(firstAnswerMs / 2, 0.0L, 3.6e6L)));
            return {40000.0 / baud, std::max(half, 300)};
        }
        default:
            return {0, 300};
    }
}

// Three generations: 128-byte portions, 1000-byte portions without a length, and 1000-byte
// portions with one. The last is answered with a fixed five bytes, so its answer need not be ended
// by silence.
PortionPlan PortionPlanFor(std::int32_t deviceVersion) {
    if (!TakesLongPortions(deviceVersion)) return {pfPortion, kShortPortionSize, kAnyAnswerLength};
    if (!TakesSizedPortions(deviceVersion)) return {pfPortion, kPortionSize, kAnyAnswerLength};
    return {pfPortionSized, kPortionSize, kPortionAnswerLength};
}

void RunPacketSession(UpdateThread& session) {
    // The address takes a single byte of the frame, hence 0 to 255.
    if (session.FMbAddress < 0 || session.FMbAddress > 255) {
        throw Error(ErrorKind::InvalidArgument,
                    "Неверный MODBUS-номер УСПД \"" + std::to_string(session.FMbAddress) + "\"");
    }
    if (session.Terminated()) return;
    switch (session.FChannelKind) {
        case ckRawTcpClient:
        case ckPgcClient:
            if (!ConnectTcpClient(session)) return;
            break;
        case ckRawTcpServer:
        case ckPgcServer:
            // Nothing is opened for the server kinds; their link must already be in the session
            // when it is fetched below.
            break;
        case ckCom:
        case ckModem:
            OpenSerialPort(session);  // a baud rate of 0 or below is refused here
            break;
        default:
            throw Error(ErrorKind::NotFound,
                        "Связь с КВИРОН по этому каналу в этой версии программы недоступна");
    }
    // Worked out after the port is opened, so a serial rate of 0 or below has been refused by
    // then.
    const AnswerTiming timing =
        AnswerTimingFor(session.FChannelKind, session.FBaudRate, session.FModemOptions.TO_First);
    PacketLink* link = SessionPacketLink(session);
    if (link == nullptr) {
        if (session.Terminated()) return;
        throw Error(ErrorKind::Io, kLinkLost);
    }
    std::optional<ModemDialer> dialer;
    if (session.FChannelKind == ckModem) {
        dialer.emplace(session, SessionSerialLink(session)->Port());
        // A failed first call gets one Redial; if that fails too, the session ends without an
        // error from here.
        if (!dialer->Dial() && !dialer->Redial()) return;
    }
    try {
        PacketSession(session, *link, timing, dialer ? &*dialer : nullptr).Run();
    } catch (const Cancelled&) {
    } catch (const Error&) {
        if (dialer) HangUpQuietly(session, *dialer);
        throw;
    }
    // Covers the quiet returns of Run as well, such as an update that is not allowed, where the
    // line may still be up.
    if (dialer) HangUpQuietly(session, *dialer);
}

}  // namespace kviron
