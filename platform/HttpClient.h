// The program's HTTP client: GET and PUT requests over plain HTTP and HTTPS (libcurl with
// OpenSSL), directly or through an HTTP proxy, with basic authentication, followed redirects and
// uploads streamed from a Stream. It knows nothing of the device; the device request layer
// (http/TIdHTTPmod) builds on it. One client keeps one connection alive between its requests.
// Every connection (to the device or the proxy) has TCP keep-alive with the packet links' times
// (LinkKeepAlive of platform/TcpLink), so a peer that vanishes without closing ends the request.
//
// TLS: the peer's certificate and host name are always verified. Trusted issuers are the system's
// store (/etc/ssl/certs) plus an optional CA file.
//
// Thread rules: one thread at a time configures the client and makes requests. Interrupt may be
// called from any thread at any time, also while a request is blocked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Stream.h"

namespace kviron {

// Why a request got no answer.
enum class HttpFailure {
    TimedOut,      // "Connection timed out." (connect or read time-out, or the system's)
    Refused,       // "Connection refused." (device or proxy port closed)
    ClosedByPeer,  // "Connection Closed Gracefully." (the peer ended or reset the connection)
    Resolve,       // host or proxy name not found
    Tls,           // certificate not verified, or the TLS handshake failed
    Interrupted,   // Interrupt was called
    TooLarge,      // the answer's body is longer than the client's limit
    PeerLost,      // the system gave up on the peer of the request's connection (keep-alive)
    Other,         // anything else (unreachable network, too many redirects, ...)
};

// A failed request: ErrorKind::Io for the connection failures, ErrorKind::InvalidArgument for
// TooLarge. The messages of TimedOut, Refused and ClosedByPeer are exactly the texts given above;
// the others are Russian texts for the operator (PeerLost: "Соединение с узлом <host> разорвано: "
// + PeerSilentReason). A message never contains a password.
class HttpError : public Error {
  public:
    HttpError(HttpFailure failure, const std::string& message);
    HttpFailure failure() const { return failure_; }

  private:
    HttpFailure failure_;
};

enum class HttpMethod { Get, Put };

// The final answer of a request (after followed redirects), whatever its status.
struct HttpResponse {
    int status = 0;          // 200
    std::string statusLine;  // "HTTP/1.1 200 OK", without the line end
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;  // the bytes as received; empty when a sink took them
    // The length of the body, also when a sink took it.
    std::int64_t bodyLength = 0;
};

// Where a request's answer body goes instead of HttpResponse::body: the bytes as they arrive, so a
// large answer can be checked without being held. Called on the requesting thread; an exception
// ends the request and continues in the caller.
class HttpBodySink {
  public:
    virtual ~HttpBodySink() = default;
    // An answer begins: the first one, or one that replaces the previous (after a followed
    // redirect); what was taken before belongs to the replaced answer.
    virtual void Begin() = 0;
    virtual void Take(std::span<const std::uint8_t> bytes) = 0;
};

struct HttpProxy {
    std::string host;  // empty: a direct connection (proxy variables of the environment ignored)
    int port = 80;
    std::string user;      // both empty: no proxy authentication
    std::string password;  // never logged, never in a message
};

class HttpClient {
  public:
    // Called on the requesting thread with the bytes of the request body sent so far, or for a
    // request without a body with the bytes of the answer received so far; only when the count
    // has changed. An exception it throws ends the request and continues in the caller.
    using Progress = std::function<void(std::int64_t bytes)>;

    // Upload bodies are read from their stream in pieces of at most this size.
    static constexpr std::size_t kUploadPiece = 65536;
    // Redirects followed per request.
    static constexpr int kMaxRedirects = 15;
    // Default limit of an answer's body.
    static constexpr std::int64_t kDefaultMaxBody = std::int64_t{256} << 20;

    // Throws Error(Io) when libcurl cannot make its handles.
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Settings for the following requests.
    void SetProxy(const HttpProxy& proxy);
    // Basic authentication sent with every request (no challenge round trip). Both empty: no
    // authentication header. Sent again after a redirect only to the same host.
    void SetCredentials(std::string_view user, std::string_view password);
    // A file of trusted issuers (PEM) in addition to the system's store; empty path: none.
    void SetCaFile(const std::filesystem::path& file);
    // One more file of trusted issuers (PEM), besides the system's store and the CA file (the
    // build's own devices' issuers); empty path: none.
    void SetStoredCaFile(const std::filesystem::path& file);
    // Zero: none (the default). Connect: the longest wait for the connection (the TLS handshake
    // included). Read: the longest time without a byte sent or received, the connection phase
    // included.
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read);
    // The longest answer body the following requests take (kDefaultMaxBody until set): a longer
    // one ends its request at once with HttpError(TooLarge) "Ответ длиннее N байт; запрос
    // прерван", N this limit.
    void SetMaxBodySize(std::int64_t bytes);
    std::int64_t MaxBodySize() const;

    // Sends one request and returns the final answer, whatever its status. HTTP/1.1, no
    // "Expect: 100-continue". `body` (PUT only; nullptr is an empty body) is sent from its
    // position to its end in pieces of kUploadPiece bytes, read as curl sends them; a followed
    // redirect rewinds it to that position. The body's stream is left at an unspecified position.
    // Throws HttpError; an Error thrown by the body stream or by `progress` ends the request and
    // propagates as it is. After Interrupt every request throws HttpError(Interrupted).
    // With `sink`, the answer's body goes to it as it arrives and HttpResponse::body stays empty.
    HttpResponse Request(HttpMethod method, const std::string& url, Stream* body = nullptr,
                         const Progress& progress = {}, HttpBodySink* sink = nullptr);

    // Ends a blocked request at once with HttpError(Interrupted), and every later one. Any
    // thread; never blocks for long.
    void Interrupt() noexcept;
    bool Interrupted() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kviron
