// The update policy: how the device's answers about itself are read (firmware version and build
// markers, machine and kernel, applet version), how the version found is shown and recorded,
// which packages fit which devices, when the operator is warned or the update refused, and which
// files of a system-image package are replaced.
//
// The HTTP and packet sessions call it after identifying the device. The parsers, FileNeedsUpdate
// and PendingBytes run on the session thread; DecideUpdate is a main-thread step (it may be called
// from the session thread and waits for the main thread); CheckVersionOrder, AdviseNetworkLink
// and ReportNoChangeNeeded are its parts and run on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "package/filestosend.h"
#include "package/resfileitem.h"
#include "session/UpdateThread.h"

namespace kviron {

// The answer to the version request: two decimal numbers and possibly further words, separated by
// blanks ("12 150", "12 150 отладка"): FDeviceVerText is the trimmed answer, FDeviceVersion is
// MakeVersion of the two numbers, and the build markers FDeviceDebugBuild ("отлад") and
// FDeviceSpecialBuild ("спец") are looked for after them. Throws Error(Format) whose message is
// the answer when it contains "ошибка", or the conversion error when either of the first two words
// is not a whole number.
FirmwareVersion ParseVersionAnswer(std::string_view answer);

// The device information (lines name=value, names in any letter case): FMachine = "Machine",
// FKernelVer = "KernelVer" (-1 when missing or not a whole number). Never fails.
DeviceInfo ParseDeviceInfo(std::string_view answer);

// ParseDeviceInfo into the session's FDevice; logs the raw kernel value for a system-image
// package and records the device's versions in the files-to-send list (building it on first
// use): kernel.img gets FKernelVer.0, rootfs.img and commit_update the firmware version. Errors of
// building the list pass on.
void TakeDeviceInfo(UpdateThread& session, std::string_view answer);

// The applet page (lines such as "JA_MAJOR = 1;"): blanks and ";" are dropped, then JA_MAJOR and
// JA_MINOR are read; when either is missing or not a whole number the version is 0, 0 and empty
// text. Never fails.
AppletVersion ParseAppletVersion(std::string_view page);

// Main-thread step: shows the version found, records it in the session report, the log and the
// report file, checks that the package fits the device and, depending on the build markers,
// compares versions. Sets FUpdateAllowed. When allowed, shows and logs the version being
// installed; otherwise the window returns to its start view. Refusals are shown with
// ShowFailureMessage (exit code 1) and noted as the run's refusal (RunResult); an Abort in the
// link warning refuses without a message. The version found and the serial number are noted for
// the run's result.
// With --check the decision ends the session before anything is written (FUpdateAllowed false):
// one line "Проверка: версия …[, серийный номер …] — …" tells what an update would do, and the
// exit code says it: 5 an update would go on, 4 the device runs the payload's version, 6 refused.
// With --skip-current a device on the payload's version is left as it is: a message, exit code 4,
// FUpdateAllowed false. A packet link tells only the low byte of the firmware's major and minor
// number: the payload's version is compared so there.
void DecideUpdate(UpdateThread& session);

// Main thread. True when the device (its applets for an applet package) is older than this
// program's payload, or a system-image file is outdated, and the link is acceptable
// (AdviseNetworkLink). Otherwise shows ReportNoChangeNeeded and returns false. Automatic mode:
// true without comparing.
bool CheckVersionOrder(UpdateThread& session);

// Main thread. True for the HTTP link and the two server kinds; for any other link a warning
// with the buttons Abort and Ignore recommends the network, and only Ignore gives true.
bool AdviseNetworkLink(UpdateThread& session);

// True for a system-image package when any file of the files-to-send list is newer than the
// device's copy; false for the other kinds.
bool AnySystemFileOutdated(UpdateThread& session);

// Main thread: ShowFailureMessage "Обнаруженную версию <found>\r\nменять на <payload> не следует".
void ReportNoChangeNeeded(UpdateThread& session);

// Whether `entry` is sent for a package of `kind`: always for firmware and applets; for a system
// image when the file is newer than the device's copy, or always in automatic mode. For a system
// image each call logs the decision ("<name>: <device> обновляем до <package>" or
// "<name>: <package> оставляем без изменений.").
bool FileNeedsUpdate(UpdateKind kind, const TResFileItem& entry);

// The plain sizes of the entries of `files` still to send: FileNeedsUpdate and not FDone.
std::int64_t PendingBytes(const TFilesToSendList& files, UpdateKind kind);

// The value of the first line "name=value" of `text` whose name matches `name` in any letter case;
// lines end with CR LF, LF or CR. Empty text when no line has that name.
std::string NamedValue(std::string_view text, std::string_view name);

// The text without leading and trailing blanks and control characters, cut before its first
// blank. A tab is not a separator.
std::string FirstWord(std::string_view text);
// Trims `text` in place, returns its FirstWord and removes that word and the character after it.
std::string TakeFirstWord(std::string& text);

}  // namespace kviron
