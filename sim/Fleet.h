// kviron-sim --fleet: many simulated devices in one process, each with its own link (a port of
// 127.0.0.1, or a pseudo-terminal for a serial line or a modem), version, serial number and
// faults, read from one JSON file. One thread accepts for every listening device, one inner
// request server answers every web device; a connection has a thread while it lasts, a
// pseudo-terminal one for its line. Start prints nothing itself: it returns the inventory rows
// that reach the devices. Start and Stop come from one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/PackageCheck.h"
#include "sim/SimOptions.h"
#include "sim/Transcript.h"

namespace kviron::sim {

// The link a fleet's device serves, as the updater's channel sees it.
enum class FleetLink { Http, Https, RawTcp, Pgc, Serial, Modem };

struct FleetDevice {
    std::string name;
    FleetLink link = FleetLink::Http;
    int port = 0;  // 0: any free port (listening links)
    std::string group;
    std::optional<int> deadline;  // seconds, for the inventory row
    DeviceProfile profile;
    FaultOptions faults;
    LinkOptions links;  // the modem's connect delay and speed
};

// Reads a fleet file (see HelpText() and the README): an object with "defaults" (keys every
// device has unless it says otherwise) and "devices", a list of devices; one with "count": N
// stands for N alike devices, numbered in name, serial number, phone and port. Throws
// Error(NotFound) for a missing file, Error(Format) naming the file, the device and the key at
// fault.
std::vector<FleetDevice> LoadFleet(const std::filesystem::path& path);

// The header of the inventory rows.
inline constexpr const char* kInventoryHeader =
    "name;channel;address;port;modbus;phone;baud;proxy;group;deadline";

class Fleet {
  public:
    // `options` gives the HTTPS certificate (--tls-*); `transcript` is the file every device
    // writes to, each line with its name.
    Fleet(std::vector<FleetDevice> devices, const LinkOptions& options,
          const std::optional<PackageKey>& key, Transcript& transcript);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Opens every device's link and starts serving. Returns the inventory header and one row per
    // device, in the file's order. Throws Error when a link cannot be opened (what was opened is
    // stopped).
    std::vector<std::string> Start();
    // The CA file HTTPS devices are verified against; empty without HTTPS devices.
    std::filesystem::path CaFile() const;
    // Frees the threads of ended connections; called now and then while the fleet runs.
    void Reap();
    // Stops every device and writes each one's "stop" (with `reason`) and summary lines; safe
    // to call twice.
    void Stop(const std::string& reason);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit (a fleet holds a listener per device and
// several descriptors per connection).
void RaiseOpenFileLimit();

}  // namespace kviron::sim
