// The simulator's links: the web server (HTTP, HTTPS), the packet device over TCP (both
// directions), PGC (both roles) and pseudo-terminals (serial line, modem). main() starts the ones
// the options name and stops them all at the end. Start and Stop are called from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/SimOptions.h"
#include "sim/Transcript.h"

namespace kviron::sim {

// One running link; stopping it ends its threads and closes its sockets or terminals.
class Link {
  public:
    virtual ~Link() = default;
    virtual void Stop() = 0;
};

class Links {
  public:
    Links(Device& device, Faults& faults, Transcript& transcript, const LinkOptions& options);
    ~Links();
    Links(const Links&) = delete;
    Links& operator=(const Links&) = delete;

    // Opens every link the options name and returns one line per link to print ("HTTP
    // 127.0.0.1:8080", "Порт /dev/pts/3", ...). Throws Error when one cannot be opened; the links
    // opened before it are stopped.
    std::vector<std::string> Start();
    // Stops every link; safe to call twice.
    void Stop();

  private:
    Device& device_;
    Faults& faults_;
    Transcript& transcript_;
    const LinkOptions options_;
    std::vector<std::unique_ptr<Link>> running_;
};

}  // namespace kviron::sim
