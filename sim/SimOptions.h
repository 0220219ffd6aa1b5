// The simulator's settings: the device profile (a JSON file and/or options), the links to open,
// the faults to inject and when to end. Read once at start by main(); plain data afterwards.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "sim/Device.h"
#include "sim/Faults.h"

namespace kviron::sim {

struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 0;
};

struct LinkOptions {
    std::optional<int> httpPort;  // 0: any free port
    std::optional<int> httpsPort;
    std::filesystem::path tlsDir;           // where the made CA and server certificate go
    std::filesystem::path tlsCert, tlsKey;  // given server certificate and key instead
    std::optional<int> tcpListenPort;
    std::optional<Endpoint> tcpConnect;
    std::optional<int> pgcListenPort;
    std::optional<Endpoint> pgcConnect;
    bool serialPty = false;
    bool modemPty = false;
    int modemConnectDelayMs = 500;
    int modemSpeed = 9600;

    bool Any() const {
        return httpPort || httpsPort || tcpListenPort || tcpConnect || pgcListenPort ||
               pgcConnect || serialPty || modemPty;
    }
};

struct SimOptions {
    DeviceProfile profile;
    std::filesystem::path publicKey;  // empty: the demo key of the build
    std::filesystem::path transcript;
    int exitAfterSeconds = 0;  // 0: run until a signal
    bool exitAfterRestart = false;
    std::filesystem::path fleet;  // --fleet: the devices come from this file (see Fleet.h)
    LinkOptions links;
    FaultOptions faults;
    bool help = false;
};

// Parses the arguments after the program name. A --profile is read first wherever it stands, so
// other options override it. Throws Error(InvalidArgument) with a Russian message naming the
// option, Error(NotFound)/Error(Format) for an unreadable profile or file.
SimOptions ParseCommandLine(std::span<const std::string> args);

// Reads a JSON profile into `profile`, leaving absent keys as they are; file paths in it count
// from the profile's folder. Throws Error(NotFound), Error(Format) naming the key at fault.
void LoadProfile(const std::filesystem::path& path, DeviceProfile& profile);
// The same for the keys of a JSON object already read; file paths count from `folder`.
void ApplyProfile(const nlohmann::json& json, const std::filesystem::path& folder,
                  DeviceProfile& profile);

// The --help text (UTF-8).
std::string HelpText();

}  // namespace kviron::sim
