// The device's web server role over HTTP or HTTPS on 127.0.0.1: the "/crq?req=..." requests of
// the device's web protocol, the applet page, basic authentication, and the web faults. A front
// that owns the public port accepts each connection, applies the connection faults (reset, drop,
// cut upload) and, for HTTPS, ends TLS; behind it cpp-httplib answers the requests. Start and
// Stop come from one thread; requests are served on the server's own threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/Acceptor.h"
#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/Links.h"
#include "sim/Transcript.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kviron::sim {

// The request handler behind many web servers at once (a fleet's devices): one inner server
// instead of one per device, a thread per connection instead of a pool per device. Each web
// server connects to it from its own loopback address, by which its requests find their device.
// Add and Start come before the web servers start; Stop after they all stopped.
class WebBackend {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    WebBackend();
    ~WebBackend();
    WebBackend(const WebBackend&) = delete;
    WebBackend& operator=(const WebBackend&) = delete;

    // The requests that come from `from` (a 127.x.y.z address) go to `handler`.
    void Add(const std::string& from, Handler handler);
    void Start();  // throws Error(Io)
    int Port() const;
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct WebSettings {
    int port = 0;  // 0: any free port
    bool tls = false;
    std::filesystem::path tlsDir;           // where made CA files go; empty: a temporary folder
    std::filesystem::path tlsCert, tlsKey;  // given certificate and key instead
};

// A fleet's web server: the shared request handler and this server's own address towards it,
// and the thread that accepts for every device (stopped before the server).
struct WebInFleet {
    WebBackend* backend = nullptr;
    std::string backendFrom;
    Acceptor* acceptor = nullptr;
};

class WebServer : public Link {
  public:
    WebServer(Device& device, Faults& faults, Transcript& transcript, WebSettings settings,
              WebInFleet fleet = {});
    ~WebServer() override;

    // Opens the port and starts serving. Returns the lines to print: "HTTP 127.0.0.1:PORT" or
    // "HTTPS 127.0.0.1:PORT", and "CA PATH" when it made its own CA. Throws Error(Io).
    std::vector<std::string> Start();
    // Frees the threads of the connections that ended (done at each accepted connection too).
    void Reap();
    void Stop() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Splits the HTTP request stream a client sends into requests, so that the connection faults
// hit the right place: a dropped connection ends when its first request head is complete, a cut
// upload after N bytes of a PUT body, and a phase fault (--fault) at the request of its phase:
// drop, silent and restart before the request goes on, in the middle of the body for
// "putfile-middle", 401 and the endless answers ("endless", "drip") given here instead of the
// device's once the request's body is whole. Announces each phase fault as it strikes. Exposed
// for tests; used by one connection's thread.
class RequestTracker {
  public:
    RequestTracker(Faults& faults, bool dropFirstRequest)
        : faults_(faults), drop_(dropFirstRequest) {}

    struct Step {
        std::string forward;  // bytes to pass on to the request handler
        bool close = false;   // close the connection after forwarding
        std::string event;    // "connection_dropped", "put_cut" or "fault" when closing
        std::string reply;    // an answer to give the client itself, after forwarding
        // "endless" or "drip": `reply` is the head of an answer whose body never ends; the caller
        // sends garbage after it (one byte a second for "drip") until the client or the server
        // ends the connection.
        std::string flood;
        // A phase fault that struck in this step. Its request went on as far as `forward`
        // reaches; the caller carries out "silent" (forward nothing more, answer nothing),
        // "hold" (with `inBody`: hold the rest of the body, else the answer), "restart", and
        // "truncate", "overlong", "garble" on the answer ("401", "endless" and "drip" come as
        // `reply`). Feed({}) goes on after a strike.
        std::optional<Strike> strike;
        bool inBody = false;
    };
    Step Feed(std::string_view bytes);

  private:
    // The phase fault aimed at the request with this head, if one strikes.
    std::optional<Strike> TakeFault(const std::string& head, std::size_t length, bool& inBody);

    Faults& faults_;
    bool drop_;
    std::string pending_;
    bool inBody_ = false;
    // The fault ("401", "endless", "drip") that answers the request here: its head and body are
    // read, not passed on, and the answer comes once the body is whole.
    std::string answerHere_;
    std::size_t bodyLeft_ = 0, bodySeen_ = 0;
    std::optional<std::size_t> cutAt_;
    std::optional<std::size_t> strikeAt_;  // where in the body a held-back strike acts
    std::optional<Strike> bodyStrike_;
};

// The answer the "truncate", "overlong" or "garble" fault makes of a whole HTTP answer (head and
// body): a body half as long as its Content-Length (the connection is then closed), 64 KB of
// garbage more, or garbage text of the same length with the status 200.
std::string DamageAnswer(std::string_view answer, std::string_view what);

// The length of the whole HTTP answer at the start of `bytes` (head and Content-Length body),
// once that much is there.
std::optional<std::size_t> AnswerLength(std::string_view bytes);

}  // namespace kviron::sim
