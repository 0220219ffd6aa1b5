// The update session over the device's web server (link kind ckHttp): reads the device's version,
// chooses the credentials, reads the applet version, the device information and the serial
// number, lets the update policy decide, then transfers the files-to-send list in passes until
// every needed file is on the device — each file checked by reading it back, by the device's size
// and CRC-32 (resuming a partial copy), or by its MD5 — commits the update on the 100 series and
// restarts the device, or asks the operator to switch it off and on.
//
// Runs on the session thread; its main-thread steps wait for the main thread. It ends normally
// (success, refusal, cancel) or with an exception whose message is the operator's text; after a
// cancel every error is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/SettingsStore.h"
#include "session/UpdateThread.h"

namespace kviron {

// The value of kProgramSettingsKey naming a PEM file of further certificate issuers trusted for
// the devices' HTTPS certificates (besides the system's store).
inline constexpr std::string_view kTrustedCaFileValue = "TrustedCaFile";

// The stored file of this build's devices' certificate issuers (PEM; resource "DEVICES-CA_PEM"),
// trusted besides the system's store and the CA file of kTrustedCaFileValue when a build has one.
inline constexpr std::string_view kStoredCaFileName = "devices-ca.pem";

struct HttpSessionOptions {
    // Further trusted issuers (empty: the system's store only).
    std::filesystem::path caFile;
    // The issuers of this build's devices, stored in the program (empty: none).
    std::filesystem::path storedCaFile;
    // Read no file back ("skipcheck" on the command line).
    bool skipCheck = false;
    // The store the credentials come from.
    const SettingsStore* store = nullptr;  // nullptr: UserSettings()
};

// The device's answer about its copy of a file (lines name=value): "Size" a whole number from 0 to
// 2^31-1, "CRC" a whole number within 64 bits. Throws Error(Format) when either is missing, not a
// whole number or out of range.
struct DeviceFileInfo {
    std::int32_t size = 0;
    std::int64_t crc = 0;
};
DeviceFileInfo ParseFileInfo(std::string_view answer);

// The session with the installation's settings: the CA file of kTrustedCaFileValue, the stored
// issuers (kStoredCaFileName) when the build carries them, SkipCheck() of the command line,
// UserSettings().
void RunHttpSession(UpdateThread& session);
void RunHttpSession(UpdateThread& session, const HttpSessionOptions& options);

}  // namespace kviron
