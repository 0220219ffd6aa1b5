// The device's version rules: for a device of a given version, which request, file form, check
// and closing step the update session uses. Each rule is one predicate named by what it decides;
// the HTTP and packet sessions, the HTTP request layer, the credentials and the update policy ask
// these instead of comparing versions themselves.
//
// A version is a MakeVersion number (major << 16 plus minor, compared signed), written in the code
// as Version(major, minor). The few rules that take the major and the minor number compare them
// as the device reported them (an answer in text may give them outside 0 to 65535). All rules are
// pure and constexpr; any thread may ask them.
#pragma once

#include <cstdint>

#include "package/filestosend.h"
#include "package/resfileitem.h"

namespace kviron {

// The packet session sends files in portions of 1000 bytes from 3.0 on, of 128 bytes before.
constexpr bool TakesLongPortions(std::int32_t version) {
    return version >= Version(3, 0);
}

// From 4.40 a portion request carries the portion's length and the device answers it with the
// portion's number (the sized portion request).
constexpr bool TakesSizedPortions(std::int32_t version) {
    return version >= Version(4, 40);
}

// From 4.40 the packet session asks the extended serial number (digits and build information).
constexpr bool TakesSerialNumberEx(std::int32_t version) {
    return version >= Version(4, 40);
}

// Applets run on devices from 5.0 on; the packet session refuses an applet package for an older
// device.
constexpr bool HasApplets(std::int32_t version) {
    return version >= Version(5, 0);
}

// From 5.100 the device knows the modem link: the packet login names the link a modem, and a
// session whose modem line fails dials again and repeats the request.
constexpr bool KnowsModemLink(std::int32_t version) {
    return version >= Version(5, 100);
}

// A firmware update of a device up to 5.105 ends by asking the operator to switch the device off
// and on; no restart request is sent.
constexpr bool NeedsPowerCycle(UpdateKind kind, std::int32_t version) {
    return kind == ukFirmware && version <= Version(5, 105);
}

// Firmware from 12.141 on (above kLastUnpackedFirmwareVersion) takes the signed package whole,
// which installs itself and restarts the device.
constexpr bool TakesSignedPackage(std::int32_t version) {
    return version > kLastUnpackedFirmwareVersion;
}

// A firmware update sends the test file gzip-packed to devices from 5.86 until they take the
// signed package; other devices get it plain.
constexpr bool TakesPackedTestFile(std::int32_t version) {
    return version >= Version(5, 86) && !TakesSignedPackage(version);
}

// From 11.12 the device checks a file against the MD5 sent with it; the packet session then sends
// the file header with the MD5 (except to the 100 series, which the caller tells apart).
constexpr bool TakesMd5Header(std::int32_t version) {
    return version >= Version(11, 12);
}

// The HTTP session sends the MD5 with the upload ("&md5=") from 11.12 to the last version before
// 100.0; the device's check confirms the file, and it is not read back.
constexpr bool TakesMd5Upload(std::int32_t version) {
    return TakesMd5Header(version) && version < Version(100, 0);
}

// A firmware upload over HTTP to a device taking the signed package skips the write-permission
// test (the PUT of an empty tmp.tmp).
constexpr bool SkipsWriteCheck(UpdateKind kind, std::int32_t version) {
    return kind == ukFirmware && TakesSignedPackage(version);
}

// The HTTP session ends without the reboot request for applets and for firmware taking the
// signed package.
constexpr bool SkipsRestartRequest(UpdateKind kind, std::int32_t version) {
    return kind == ukApplets || (kind == ukFirmware && TakesSignedPackage(version));
}

// A firmware update of a device from 12.142 on uses the device administrator's own login and
// password (the login dialog, or the stored pair in automatic mode) instead of the credential
// table.
constexpr bool TakesPersonalCredentials(UpdateKind kind, std::int32_t version) {
    return kind == ukFirmware && version >= Version(12, 142);
}

// From 100.67 the device tells the size and CRC-32 of its copy of a file and takes the rest of an
// upload from an offset; the HTTP session reads every file back from older devices instead.
constexpr bool TakesResumableUpload(std::int32_t version) {
    return version >= Version(100, 67);
}

// The HTTP session writes and deletes a scratch file nine times after each transfer pass: for
// devices up to 9.39, and for any device before 8.0 unless the package holds applets.
constexpr bool NeedsScratchWrites(UpdateKind kind, std::int32_t major, std::int32_t minor) {
    return (major <= 7 && kind != ukApplets) || (major == 8 && minor <= 91) ||
           (major == 9 && minor <= 39);
}

// A firmware package fits devices whose major number is 5 to 29.
constexpr bool FitsFirmwarePackage(std::int32_t major) {
    return major >= 5 && major < 30;
}

// The device is of the 100 series (majors 100 to 199): it commits an update, tolerates a refused
// portion once, and on HTTP takes no MD5 header for the files it reads back.
constexpr bool IsSeries100(std::int32_t major) {
    return major >= 100 && major <= 199;
}

// The device is of the 100 series or a later one (major 100 on): it runs a system image.
constexpr bool IsSeries100OrLater(std::int32_t major) {
    return major >= 100;
}

// The first firmware of the 100 series, 100.0 to 100.32, which takes no system-image package.
constexpr bool IsEarlySeries100(std::int32_t major, std::int32_t minor) {
    return major == 100 && minor <= 32;
}

}  // namespace kviron
