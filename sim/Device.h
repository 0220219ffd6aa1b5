// The state of the simulated КВИРОН-7: what it reports about itself, the files it holds, the
// credentials it accepts, and what happens to a received update (checks, restart, new version).
// Both protocol roles (web server and packet device) work on one Device. Every public member is
// safe to call from any thread; one lock guards the state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/PackageCheck.h"
#include "sim/Transcript.h"

namespace kviron::sim {

struct Version {
    int major = 0;
    int minor = 0;
    // major × 65536 + minor, as the device's versions compare.
    std::int32_t Number() const { return static_cast<std::int32_t>(major * 65536 + minor); }
    std::string Text() const { return std::to_string(major) + "." + std::to_string(minor); }
    bool operator==(const Version&) const = default;
};

// "12.150" → {12, 150}; nullopt for anything else. Parts run from 0 to 65535; the packet role
// reports only their low bytes.
std::optional<Version> ParseVersion(std::string_view text);

struct Credential {
    std::string login;     // UTF-8
    std::string password;  // UTF-8
};

struct StoredFile {
    std::string name;  // UTF-8, as the device names it, e.g. "/flash/boot/test.gz" or "package.tar"
    std::vector<std::uint8_t> bytes;
};

// What the device is before anything happens to it. Texts are UTF-8.
struct DeviceProfile {
    Version version{12, 150};
    bool special = false;      // "спец" over HTTP, flag bit 6 over packets
    bool debug = false;        // "отладка" over HTTP, flag bit 7 over packets
    std::string versionExtra;  // further words of the web version answer (e.g. "DB_2")
    std::string machine = "kviron7";
    std::optional<int> kernelVersion = 20;  // no "KernelVer" line when absent
    std::array<std::uint8_t, 4> serial = {0x00, 0x12, 0xA4, 0xF3};
    std::string buildText;                 // build text of the extended serial answer
    std::optional<Version> appletVersion;  // no applet page when absent
    std::optional<Version> afterRestart;   // version once an update is applied
    std::string phone = "1001";            // the device's number for PGC and the modem
    int address = 1;                       // MODBUS address
    std::vector<Credential> credentials;   // empty: every login and password is accepted
    bool openVersion = false;              // the web version request needs no credentials
    std::vector<StoredFile> files;
};

// The outcome of storing a received file.
struct StoreResult {
    bool ok = true;
    std::string message;  // Russian, UTF-8; the reason when not ok
};

// How the device damages a file it stores (fault injection); applied after the checks.
struct StoreDamage {
    std::optional<std::size_t> keepOnly;  // keep only this many leading bytes
    bool flipByte = false;                // invert one byte in the middle
};

class Device {
  public:
    // `onRestart` runs (outside the lock) after the device restarted or applied a package by
    // itself; `requested` tells which.
    Device(DeviceProfile profile, std::optional<PackageKey> key, Transcript& transcript,
           std::function<void(bool requested)> onRestart = {});

    // Identity. Texts marked cp1251 are Windows-1251 bytes as the device sends them.
    Version CurrentVersion() const;
    bool Special() const;
    bool Debug() const;
    std::string VersionAnswer() const;  // cp1251: "12 150", then "спец", "отладка", extra words
    std::string DeviceInfoText() const;  // cp1251: "Machine=...\r\nKernelVer=...\r\n"
    std::string SerialText() const;      // eight upper-case hexadecimal digits
    std::array<std::uint8_t, 4> SerialBytes() const;
    std::string BuildText() const;                  // cp1251
    std::optional<std::string> AppletPage() const;  // cp1251 "JA_MAJOR = 1;\r\nJA_MINOR = 7;\r\n"
    int Address() const;
    std::string Phone() const;

    // Credentials arrive as the device receives them (cp1251 bytes).
    bool CredentialsAccepted(std::string_view login, std::string_view password) const;
    bool PasswordAccepted(std::string_view password) const;
    // The web version request is answered whatever credentials it carries.
    bool OpenVersion() const;

    // Files by device name (Windows-1251 bytes, as names arrive); backslashes count as slashes. Any
    // name whose last component is "channels.htm" and that the device does not hold as a file (an
    // applet update writes one) is the applet page.
    std::optional<std::vector<std::uint8_t>> ReadFile(std::string_view name) const;
    // Size and CRC-32 of a held file; 0 and 0 for a file the device does not hold.
    std::pair<std::int64_t, std::uint32_t> FileInfo(std::string_view name) const;
    bool DeleteFile(std::string_view name);

    // A whole file arrived. With `md5` (32 hexadecimal digits, any case) it is checked first; a
    // mismatch leaves the held file as it was. A name ending in "package.tar" is checked against
    // the key; a device from 12.141 on applies a verified package by itself.
    StoreResult StoreWhole(std::string_view name, std::span<const std::uint8_t> bytes,
                           std::optional<std::string_view> md5, StoreDamage damage = {});
    // The tail of a file from `offset` (which must equal the held size) arrived, and `crc` is the
    // CRC-32 the whole file must have. A mismatch leaves the held file as it was.
    StoreResult StoreResumed(std::string_view name, std::int64_t offset, std::uint32_t crc,
                             std::span<const std::uint8_t> tail, StoreDamage damage = {});

    // The restart request: a received update that passed its checks takes effect.
    void Restart();
    // The device restarts by itself before its time (the "restart" fault): the files it holds
    // whole stay, an update waiting for the restart is forgotten, the version stays as it was.
    void RestartEarly();

    // The moment of the last request handled; the simulator ends after a restart once the peer
    // has gone quiet.
    void NoteActivity();
    std::chrono::steady_clock::time_point LastActivity() const;

    // The closing summary of the transcript.
    nlohmann::json Summary() const;

  private:
    struct Received {
        std::int64_t size = 0;
        std::string md5;
        std::string verifiedBy;  // "md5", "crc", "signature" or empty
        std::string signature;   // "ok", "failed", "damaged" or empty
        int uploads = 0;
    };

    std::string Key(std::string_view name) const;
    std::optional<std::string> AppletPageLocked() const;
    const std::vector<std::uint8_t>* Find(std::string_view name) const;
    // Under the lock; returns whether the device applied the update by itself.
    bool Keep(const std::string& name, std::vector<std::uint8_t> bytes, const StoreDamage& damage,
              std::string verifiedBy, StoreResult& result);

    mutable std::mutex mutex_;
    DeviceProfile profile_;
    std::optional<PackageKey> key_;
    Transcript& transcript_;
    std::function<void(bool)> onRestart_;
    Version version_;
    bool updatePending_ = false;
    int restarts_ = 0;
    int earlyRestarts_ = 0;
    std::map<std::string, std::vector<std::uint8_t>> files_;
    std::map<std::string, Received> received_;
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
};

// The MD5 of bytes as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::span<const std::uint8_t> bytes);

}  // namespace kviron::sim
