// The device's web server role over HTTP or HTTPS on 127.0.0.1: the "/crq?req=..." requests of
// the device's web protocol, the applet page, basic authentication, and the web faults. A front
// that owns the public port accepts each connection, applies the connection faults (reset, drop,
// cut upload) and, for HTTPS, ends TLS; behind it cpp-httplib answers the requests. Start and
// Stop come from one thread; requests are served on the server's own threads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/Links.h"
#include "sim/Transcript.h"

namespace kviron::sim {

struct WebSettings {
    int port = 0;  // 0: any free port
    bool tls = false;
    std::filesystem::path tlsDir;           // where made CA files go; empty: a temporary folder
    std::filesystem::path tlsCert, tlsKey;  // given certificate and key instead
};

class WebServer : public Link {
  public:
    WebServer(Device& device, Faults& faults, Transcript& transcript, WebSettings settings);
    ~WebServer() override;

    // Opens the port and starts serving. Returns the lines to print: "HTTP 127.0.0.1:PORT" or
    // "HTTPS 127.0.0.1:PORT", and "CA PATH" when it made its own CA. Throws Error(Io).
    std::vector<std::string> Start();
    void Stop() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Splits the HTTP request stream a client sends into requests, so that the connection faults
// hit the right place: a dropped connection ends when its first request head is complete, a cut
// upload after N bytes of a PUT body. Exposed for tests; used by one connection's thread.
class RequestTracker {
  public:
    RequestTracker(Faults& faults, bool dropFirstRequest)
        : faults_(faults), drop_(dropFirstRequest) {}

    struct Step {
        std::string forward;  // bytes to pass on to the request handler
        bool close = false;   // close the connection after forwarding
        std::string event;    // "connection_dropped" or "put_cut" when closing
    };
    Step Feed(std::string_view bytes);

  private:
    Faults& faults_;
    bool drop_;
    std::string pending_;
    bool inBody_ = false;
    std::size_t bodyLeft_ = 0, bodySeen_ = 0;
    std::optional<std::size_t> cutAt_;
};

}  // namespace kviron::sim
