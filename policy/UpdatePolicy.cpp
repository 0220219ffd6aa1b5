/*
 * Turns the device's answers into version facts and decides from them whether an update may start
 * and which files it sends. The parsers supply the facts kept in the session's FDevice, and
 * TakeDeviceInfo also passes versions on to the file list. DecideUpdate then runs Decide on the
 * main thread: fit of the package first, version order second, then the early end of a check or of
 * a device already current. The outcome is left in FUpdateAllowed, so the facts must be in the
 * session before the decision. FileNeedsUpdate and PendingBytes apply the same version comparison
 * to single files.
 */
#include "policy/UpdatePolicy.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "package/strfunc.h"
#include "platform/Error.h"
#include "platform/ProgramVersion.h"
#include "policy/DeviceRules.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/RunResult.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

// The two sentences are kept apart because the log joins them with a blank and the operator's
// question with a line break.
constexpr std::string_view kNetworkAdviceFirst =
    "Это обновление настоятельно рекомендуется проводить по сети.";
constexpr std::string_view kNetworkAdviceSecond =
    "Следует прервать процедуру и установить соединение по HTTP(S).";

}  // namespace

// The first matching line wins, and the value is everything after its first '='. The name must
// fill the whole part before '=', so "Machine =x" does not match "Machine". A missing name and an
// empty value both give empty text.
std::string NamedValue(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        // Either character ends a line, so CR LF produces an extra empty line, which is passed
        // over for having no '='.
        const std::size_t end = text.find_first_of("\r\n");
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos && EqualsIgnoringCase(line.substr(0, eq), name)) {
            return std::string(line.substr(eq + 1));
        }
    }
    return {};
}

namespace {

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The version the decision is about: the applets' for an applet package, else the firmware's.
const std::string& FoundVersionText(const UpdateThread& session) {
    return session.FUpdateKind == ukApplets ? session.FDevice.FAppletsVerText
                                            : session.FDevice.FDeviceVerText;
}

// Whether the build markers of the device and of this program let the versions be compared. A
// debug device never is; a special device only by a special, normal program; any other device
// only by a standard, normal program.
bool VersionsCompared(const UpdateThread& session) {
    if (session.FDevice.FDeviceDebugBuild) return false;
    if (!IsNormalBuild()) return false;
    return session.FDevice.FDeviceSpecialBuild != IsStandardBuild();
}

std::string NoChangeNeededText(const UpdateThread& session) {
    return "Обнаруженную версию " + FoundVersionText(session) + "\r\nменять на " +
           PayloadVersionText() + " не следует";
}

// Refuses the update with `text`: shown as a failure and noted as the run's refusal.
void RefuseWith(UpdateThread& session, const std::string& text) {
    session.ShowFailureMessage(text);
    NoteRefusal(CrLfAsBlanks(text));
}

// The fit of package and device; each check that applies refuses with its own message. Returns
// the text of the last refusal, or empty text when the package fits.
std::string CheckFit(UpdateThread& session, std::string_view text) {
    const bool debugText = Contains(text, "DB_");
    const std::int32_t major = session.FDevice.FDeviceVerMajor;
    const std::int32_t minor = session.FDevice.FDeviceVerMinor;
    std::string refusal;
    // RefuseWith has to run before the move, which empties `why`. When several checks refuse, each
    // message is shown but only the last one is returned.
    const auto refuse = [&](std::string why) {
        session.FUpdateAllowed = false;
        RefuseWith(session, why);
        refusal = std::move(why);
    };
    // An applet package matches neither branch and is therefore never refused here.
    if (session.FUpdateKind == ukFirmware) {
        if (!FitsFirmwarePackage(major) || debugText) refuse(NoChangeNeededText(session));
    } else if (session.FUpdateKind == ukSystemImage) {
        if (!IsSeries100OrLater(major) || debugText) refuse(NoChangeNeededText(session));
        // A device at 100.20 passes the series test above, so the early versions need this test of
        // their own.
        if (IsEarlySeries100(major, minor)) refuse(NoChangeNeededText(session));
        if (session.FDevice.FMachine != session.FPackageMachine) {
            refuse("Контроллер [" + session.FDevice.FMachine + "] несовместим с [" +
                   session.FPackageMachine + "].\r\nИспользуйте совместимое обновление.");
        }
    }
    return refusal;
}

// The major and minor number the decision is about: the applets' for an applet package, else
// the firmware's.
std::pair<std::int32_t, std::int32_t> FoundVersion(const UpdateThread& session) {
    const DeviceFacts& device = session.FDevice;
    if (session.FUpdateKind == ukApplets) return {device.FAppletsVerMajor, device.FAppletsVerMinor};
    return {device.FDeviceVerMajor, device.FDeviceVerMinor};
}

// The device already runs the payload's version, as far as its link tells: a packet link
// carries only the low byte of the firmware's major and minor number.
bool OnPayloadVersion(const UpdateThread& session) {
    // Without a version text the numbers say nothing about the device, so it does not count as
    // current.
    if (FoundVersionText(session).empty()) return false;
    const std::int64_t payload = ProgramVersionNumber();
    std::int64_t major = payload >> 16;
    std::int64_t minor = payload & 0xFFFF;
    // The payload is cut down the same way as the device's numbers: a minor number of 300 would be
    // compared as 300 & 0xFF = 44. Applet versions are compared in full on every link.
    if (session.FChannelKind != ckHttp && session.FUpdateKind != ukApplets) {
        major &= 0xFF;
        minor &= 0xFF;
    }
    return FoundVersion(session) == std::pair<std::int32_t, std::int32_t>(major, minor);
}

// The end of a --check, or of --skip-current for a device on the payload's version, once the
// decision is taken: the outcome logged, reported and shown, its exit code set, and the session
// stops before anything is written (FUpdateAllowed false). False when the update goes on as
// usual. `refusal`: the decision's refusal text, empty when it allowed the update.
bool EndsBeforeTransfer(UpdateThread& session, const std::string& refusal) {
    const bool current = refusal.empty() && OnPayloadVersion(session);
    // A check ends here whatever was decided, while --skip-current ends here only when the device
    // is current.
    if (!CheckRequested() && !(SkipCurrentRequested() && current)) return false;
    // Cleared even when the decision was favourable, since this flag is what keeps the session
    // from writing.
    session.FUpdateAllowed = false;
    const std::string payload = PayloadVersionText();
    if (!CheckRequested()) {
        SetExitCode(kExitCurrent);
        session.ShowSessionMessage("Версия " + payload +
                                   " уже установлена: устройство оставлено без изменений");
        return true;
    }
    std::string line = "Проверка: версия " + FoundVersionText(session);
    if (FoundVersionText(session).empty()) line = "Проверка: версия неизвестна";
    if (!session.FDevice.FSerialNumber.empty()) {
        line += ", серийный номер " + session.FDevice.FSerialNumber;
    }
    if (!refusal.empty()) {
        SetExitCode(kExitCheckRefused);
        line += " — обновление отклонено: " + CrLfAsBlanks(refusal);
    } else if (current) {
        SetExitCode(kExitCurrent);
        line += " — уже на версии " + payload + ", обновление не нужно";
    } else {
        SetExitCode(kExitWouldUpdate);
        line += " — нужно обновление до " + payload;
    }
    session.ShowSessionMessage(line);
    return true;
}

// Runs on the main thread, as it sets texts of the operator interface. The fit is checked only
// when a version text is known; otherwise `refusal` stays empty.
void Decide(UpdateThread& session) {
    OperatorInterface& ui = session.Ui();
    session.FUpdateAllowed = true;
    const std::string text = FoundVersionText(session);
    std::string refusal;
    if (text.empty()) {
        ui.SetFoundVersionText("Нет данных о текущей версии");
    } else {
        const std::string found = "Обнаружена версия " + text;
        ui.SetFoundVersionText(found);
        AppendSessionReport("Версия до обновления: ", text);
        LogLine(found, llInfo);
        ReportLine(found);
        refusal = CheckFit(session, text);
    }
    const auto [major, minor] = FoundVersion(session);
    // Noted before any of the exits below, so the run's result names the device for a refused or
    // merely checked update too.
    NoteDeviceFound(text.empty() ? std::nullopt : std::optional(VersionText(major, minor)),
                    session.FDevice.FSerialNumber);
    // Comes after the fit check because it may put a question to the operator, which would be
    // pointless for a package already refused.
    if (session.FUpdateAllowed && VersionsCompared(session)) {
        session.FUpdateAllowed = CheckVersionOrder(session);
    }
    // Must precede the plain refusal exit below; otherwise a check of an unfit device would return
    // without logging its outcome or setting kExitCheckRefused.
    if (EndsBeforeTransfer(session, refusal)) {
        if (!refusal.empty()) session.ReturnToStart();
        return;
    }
    if (!session.FUpdateAllowed) {
        session.ReturnToStart();
        return;
    }
    const std::string replacing = "Идет замена на " + PayloadVersionText();
    ui.SetNewVersionText(replacing);
    LogLine(replacing, llInfo);
    ReportLine(replacing);
}

}  // namespace

// Expects the major number, the minor number and then optional build markers, separated by blanks.
// "5 86 отлад" gives 5 and 86, the combined number (5 << 16) + 86 = 327766, and the debug mark. An
// answer containing the error word is thrown with its own text as the message.
FirmwareVersion ParseVersionAnswer(std::string_view answer) {
    if (Contains(answer, "ошибка")) throw Error(ErrorKind::Format, std::string(answer));
    FirmwareVersion version;
    version.FDeviceVerText = std::string(Trimmed(answer));
    std::string rest(answer);
    // Each call removes the word it returns, so major must be taken before minor, and the markers
    // are searched for only in what remains.
    version.FDeviceVerMajor = WholeNumberOrFail(TakeFirstWord(rest));
    version.FDeviceVerMinor = WholeNumberOrFail(TakeFirstWord(rest));
    version.FDeviceVersion = MakeVersion(version.FDeviceVerMajor, version.FDeviceVerMinor);
    version.FDeviceDebugBuild = Contains(rest, "отлад");
    version.FDeviceSpecialBuild = Contains(rest, "спец");
    return version;
}

// A missing Machine leaves empty text, which CheckFit then compares with the package's machine
// like any other. A kernel version that yields no number becomes -1.
DeviceInfo ParseDeviceInfo(std::string_view answer) {
    DeviceInfo info;
    info.FMachine = NamedValue(answer, "Machine");
    info.FKernelVer = WholeNumber(NamedValue(answer, "KernelVer")).value_or(-1);
    return info;
}

// The firmware's major and minor number must already be in FDevice, because rootfs.img and
// commit_update are given them as the device's version. These entries are what IsNewerThanDevice
// is later asked about.
void TakeDeviceInfo(UpdateThread& session, std::string_view answer) {
    DeviceFacts& device = session.FDevice;
    // Has to come before the SetDeviceVersion calls, which read FKernelVer from the facts stored
    // here.
    device.Info() = ParseDeviceInfo(answer);
    if (session.FUpdateKind == ukSystemImage) {
        LogLine("KernelVer = " + NamedValue(answer, "KernelVer"), llInfo);
    }
    TFilesToSendList& files = session.FilesToSend();
    files.SetDeviceVersion("kernel.img", device.FKernelVer, 0);
    files.SetDeviceVersion("rootfs.img", device.FDeviceVerMajor, device.FDeviceVerMinor);
    files.SetDeviceVersion("commit_update", device.FDeviceVerMajor, device.FDeviceVerMinor);
}

// Blanks and semicolons are dropped so that a line such as "JA_MAJOR = 3;" becomes "JA_MAJOR=3",
// the form NamedValue matches. Line breaks stay, since NamedValue splits on them. Unless both
// numbers are found, the result is a default AppletVersion.
AppletVersion ParseAppletVersion(std::string_view page) {
    std::string text;
    text.reserve(page.size());
    for (const char c : page) {
        if (c != ' ' && c != ';') text += c;
    }
    const std::optional<std::int32_t> major = WholeNumber(NamedValue(text, "JA_MAJOR"));
    const std::optional<std::int32_t> minor = WholeNumber(NamedValue(text, "JA_MINOR"));
    if (!major || !minor) return {};
    return {*major, *minor, VersionText(*major, *minor)};
}

void DecideUpdate(UpdateThread& session) {
    session.Ui().RunOnMainThread([&session] { Decide(session); });
}

// Automatic mode accepts any version, including an equal or newer one, and skips the network
// advice. Otherwise the device must be strictly older: 5.86 against a program at 5.105 goes on to
// the advice, while 5.105 against 5.105 is refused unless a system file is outdated.
bool CheckVersionOrder(UpdateThread& session) {
    const std::int32_t version =
        session.FUpdateKind == ukApplets
            ? MakeVersion(session.FDevice.FAppletsVerMajor, session.FDevice.FAppletsVerMinor)
            : session.FDevice.GetDeviceVersion();
    if (AutoMode()) return true;
    if (version < ProgramVersionNumber() || AnySystemFileOutdated(session)) {
        return AdviseNetworkLink(session);
    }
    ReportNoChangeNeeded(session);
    return false;
}

// Returns true when the update may go on: at once for the three link kinds listed, otherwise only
// if the operator chooses to ignore the advice.
bool AdviseNetworkLink(UpdateThread& session) {
    switch (session.FChannelKind) {
        case ckHttp:
        case ckRawTcpServer:
        case ckPgcServer:
            return true;
        default:
            break;
    }
    LogLine(std::string(kNetworkAdviceFirst) + " " + std::string(kNetworkAdviceSecond), llInfo);
    bool ignore = false;
    // `ignore` is captured by reference and read right after the call, so RunOnMainThread must not
    // return before the question is answered. When reached through Decide, this is already the
    // main thread, so the call must also work from there.
    session.Ui().RunOnMainThread([&] {
        ignore = session.Ui().AskAbortIgnore(std::string(kNetworkAdviceFirst) + "\r\n" +
                                             std::string(kNetworkAdviceSecond));
    });
    LogLine(ignore ? "Ответ оператора: Пропустить" : "Ответ оператора: Прервать", llInfo);
    return ignore;
}

// One newer file is enough to let a system image go on although the firmware version itself is not
// older. Other packages are judged by the version number alone.
bool AnySystemFileOutdated(UpdateThread& session) {
    if (session.FUpdateKind != ukSystemImage) return false;
    const TFilesToSendList& files = session.FilesToSend();
    for (int i = 0; i < files.Count(); ++i) {
        if (files.Items(i).IsNewerThanDevice()) return true;
    }
    return false;
}

void ReportNoChangeNeeded(UpdateThread& session) {
    RefuseWith(session, NoChangeNeededText(session));
}

// Firmware and applet packages send every file. A system image sends only files newer than the
// device's, or all of them in automatic mode. For a system image each call writes a log line, so
// asking again about the same entry logs it again.
bool FileNeedsUpdate(UpdateKind kind, const TResFileItem& entry) {
    if (kind != ukSystemImage) return true;
    if (entry.IsNewerThanDevice() || AutoMode()) {
        LogLine(entry.FVer.Name + ": " + entry.DeviceVersionText() + " обновляем до " +
                    entry.PackageVersionText(),
                llInfo);
        return true;
    }
    LogLine(entry.FVer.Name + ": " + entry.PackageVersionText() + " оставляем без изменений.",
            llInfo);
    return false;
}

// Entries already done are left out, so a call made partway through gives what remains.
// FileNeedsUpdate is asked first, which means a finished entry of a system image is still logged.
std::int64_t PendingBytes(const TFilesToSendList& files, UpdateKind kind) {
    std::int64_t total = 0;
    for (int i = 0; i < files.Count(); ++i) {
        const TResFileItem& entry = files.Items(i);
        if (FileNeedsUpdate(kind, entry) && !entry.FDone) total += entry.GetSize(false);
    }
    return total;
}

// Only a blank ends the word; a text without one is returned whole.
std::string FirstWord(std::string_view text) {
    const std::string_view trimmed = Trimmed(text);
    return std::string(trimmed.substr(0, trimmed.find(' ')));
}

// Removes the word and the one blank after it: "86 отлад" returns "86" and leaves "отлад". Further
// blanks are trimmed by the next call. For a lone "86" the count of 3 is limited to the 2
// characters present, leaving empty text.
std::string TakeFirstWord(std::string& text) {
    text = std::string(Trimmed(text));
    std::string word = FirstWord(text);
    text.erase(0, std::min(text.size(), word.size() + 1));
    return word;
}

}  // namespace kviron
