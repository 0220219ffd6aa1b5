/*
 * Plays the device's web interface over HTTP or HTTPS and injects faults on the way. Serve runs on
 * a thread per client connection, ends TLS there and relays the bytes to an httplib server on
 * loopback, either its own or one shared by a fleet, whose handler asks the Device. RequestTracker
 * cuts the client's bytes into requests and says where a fault strikes; Serve carries that out and
 * damages answers coming back. A connection remembers the restart count it began with and ends
 * when the count changes. On stopping, the workers are joined before the front's own inner server
 * is stopped.
 */
#include "sim/WebServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Error.h"
#include "platform/TextEncoding.h"
#include "sim/Flood.h"
#include "sim/OpenSslHandles.h"
#include "sim/Sockets.h"
#include "sim/TlsCertificates.h"

namespace kviron::sim {
namespace {

constexpr const char* kTextType = "text/plain; charset=windows-1251";

// `present` tells a request without usable credentials from one with an empty login; the
// transcript names a user only when it is set.
struct BasicCredentials {
    bool present = false;
    std::string login, password;  // as received (Windows-1251 bytes)
};

// A missing header, another scheme, or text that is not Base64 gives the empty result, the same as
// sending no credentials. Nothing is reported here; the caller then tries the empty login and
// password.
BasicCredentials ReadBasicCredentials(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view kBasic = "Basic ";
    if (header.size() <= kBasic.size() || strncasecmp(header.c_str(), "Basic ", 6) != 0) return {};
    std::string encoded = header.substr(kBasic.size());
    while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
    if (encoded.size() % 4 != 0) return {};
    // Four characters decode to three bytes, so 8 characters need a buffer of 6.
    std::string decoded(encoded.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()),
                                  static_cast<int>(encoded.size()));
    if (n < 0) return {};
    // For "YTo=" the decoder returns 3; the one '=' takes the size down to 2, which leaves "a:".
    std::size_t size = static_cast<std::size_t>(n);
    // The block decoder counts the padding as zero bytes.
    for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i) --size;
    decoded.resize(size);
    // Only the first colon separates, so "a:b:c" is login "a" with password "b:c". Without a colon
    // the whole text is the login.
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return {true, decoded, ""};
    return {true, decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// Succeeds only when the number takes up the whole text: empty text, "12x", " 12" and values too
// large for T are all refused.
template <typename T>
bool ParseNumber(const std::string& text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Messages are UTF-8 in the source but leave as Windows-1251, the charset kTextType declares. File
// names and logins from requests are therefore converted to UTF-8 before they are put into a
// message.
void Text(httplib::Response& response, int status, const std::string& utf8) {
    response.status = status;
    response.set_content(Utf8ToWindows1251(utf8), kTextType);
}

// The value of a header in a request or answer head (the first line excluded); nullopt when absent.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
    // The search starts at the first line break, which is what skips the request or status line.
    // The first matching header wins. The result is a view into `head` and is valid only as long
    // as those bytes are.
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        // The size test keeps the index in range, and the colon test stops a longer name such as
        // "Content-Length2" from matching "Content-Length".
        if (head.size() - at > name.size() && head[at + name.size()] == ':' &&
            strncasecmp(head.data() + at, name.data(), name.size()) == 0) {
            std::size_t p = at + name.size() + 1;
            while (p < head.size() && head[p] == ' ') ++p;
            const std::size_t end = head.find("\r\n", p);
            return head.substr(p, end == std::string_view::npos ? end : end - p);
        }
    }
    return std::nullopt;
}

// Gives 0 when the header is absent, does not start with a digit or overflows, since from_chars
// then leaves `length` untouched. Such a message counts as having no body.
std::size_t ContentLength(std::string_view head) {
    std::size_t length = 0;
    if (const auto value = HeaderValue(head, "Content-Length")) {
        std::from_chars(value->data(), value->data() + value->size(), length);
    }
    return length;
}

// A query parameter of a request target, %-decoded.
std::string QueryValue(std::string_view target, std::string_view key) {
    // The first parameter with this key wins. An absent key and an empty value both give an empty
    // string.
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
            const std::string_view raw = pair.substr(key.size() + 1);
            std::string value;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                unsigned code = 0;
                // "%20" gives code 32, a space. Both digits must be there and be hexadecimal;
                // otherwise the '%' is kept as an ordinary character, so "%zz" stays "%zz".
                if (raw[i] == '%' && i + 2 < raw.size() &&
                    std::from_chars(raw.data() + i + 1, raw.data() + i + 3, code, 16).ptr ==
                        raw.data() + i + 3) {
                    value += static_cast<char>(code);
                    i += 2;
                } else {
                    value += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return value;
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return {};
}

// The phase faults the front answers itself, the request never reaching the device.
bool AnsweredByFront(std::string_view what) {
    return what == "401" || what == "endless" || what == "drip";
}

// Sets the length in a head that must end with its blank line, since the last four bytes are taken
// to be that. An existing header is replaced where it stands; otherwise a new one goes in after
// the last header. Only the text before the blank line is searched.
std::string WithContentLength(std::string_view head, std::size_t length) {
    std::string out(head);
    const std::size_t end = out.size() - 4;  // the blank line
    std::size_t at = 0;
    while ((at = out.find("\r\n", at)) != std::string::npos && at < end) {
        at += 2;
        if (strncasecmp(out.c_str() + at, "Content-Length:", 15) == 0) {
            const std::size_t lineEnd = out.find("\r\n", at);
            out.replace(at, lineEnd - at, "Content-Length: " + std::to_string(length));
            return out;
        }
    }
    out.insert(end, "\r\nContent-Length: " + std::to_string(length));
    return out;
}

// A TLS connection as a flood's sink: its socket is non-blocking while the sink lives, and a
// write that waits for the peer is offered again as it was, as TLS requires.
class TlsFloodSink final : public FloodSink {
  public:
    // The flags are read before the non-blocking bit is added, so the destructor puts back what
    // was there and later TLS calls block as before.
    TlsFloodSink(SSL* ssl, int fd) : ssl_(ssl), fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~TlsFloodSink() override {
        ::fcntl(fd_, F_SETFL, flags_);
        // OpenSSL keeps its errors in a queue per thread, and SSL_get_error looks at it. Entries
        // left by a failed flood write could make a later call on this thread report the wrong
        // cause.
        ERR_clear_error();
    }
    TlsFloodSink(const TlsFloodSink&) = delete;
    TlsFloodSink& operator=(const TlsFloodSink&) = delete;

    // Returns the bytes taken, 0 when the same bytes must be offered again later, and nullopt when
    // the connection has failed.
    std::optional<std::size_t> TryWrite(std::span<const std::uint8_t> bytes) override {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n > 0) return static_cast<std::size_t>(n);
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            // A TLS write may first have to read from the peer, so the event to wait for is
            // remembered here for Wait.
            want_ = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            return 0;
        }
        return std::nullopt;
    }
    pollfd Wait(bool forRoom) const override {
        // With no events asked for, poll still reports a hangup or an error, so a client that
        // leaves is noticed while the flood is only waiting for its next byte.
        return {fd_, static_cast<short>(forRoom ? want_ : 0), 0};
    }

  private:
    SSL* const ssl_;
    const int fd_;
    const int flags_;
    short want_ = POLLOUT;
};

// Sets up `server` as the request handler behind the web front: every request to `handler`,
// bound to a free port of 127.0.0.1 (returned). Throws Error(Io).
int StartInnerServer(httplib::Server& server, const WebBackend::Handler& handler) {
    server.set_tcp_nodelay(true);  // answers leave at once, not after a delayed ACK
    // A front keeps one inner connection for a client's whole session, so the limits are wide: up
    // to 1000 requests, with up to 60 seconds between them.
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(60);
    server.set_read_timeout(30);
    server.Get(".*", handler);
    server.Put(".*", handler);
    server.Post(".*", handler);
    server.Delete(".*", handler);
    // The socket already listens when this returns, so a connection made before listen_after_bind
    // runs waits in the backlog and is not refused.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw Error(ErrorKind::Io, "не удалось запустить веб-сервер");
    return port;
}

// Threads that each serve one connection and end with it; ended ones are joined by Reap.
class ConnectionThreads {
  public:
    // Waits for every thread, so whatever the threads serve must be able to end by itself or have
    // been told to stop.
    ~ConnectionThreads() { Reap(true); }
    void Start(std::function<void()> serve) {
        const std::lock_guard lock(mutex_);
        // The thread keeps a reference to its Worker. A list never moves its elements when others
        // are added or erased; a vector would leave that reference dangling.
        Worker& worker = workers_.emplace_back();
        // The lock is held until the thread is stored. A connection that ends at once may set
        // `done` early, but Reap cannot look at the entry before there is a thread to join.
        worker.thread = std::thread([&worker, serve = std::move(serve)] {
            serve();
            worker.done = true;
        });
    }
    // Joins the threads that ended, or all of them.
    void Reap(bool all) {
        const std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || it->done) {
                // Joined under the lock, so Start waits while Reap(true) does. A served function
                // must not call either on the same object, or it could wait for itself.
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
};

// The connections of a shared inner server each on a thread of their own: a front's connection
// stays open for a whole session, and a pool would hold the sessions beyond its size.
class ThreadPerConnection final : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> task) override {
        // Collecting ended threads at each new connection keeps the list from growing over a long
        // run.
        threads_.Reap(false);
        threads_.Start(std::move(task));
    }
    void shutdown() override { threads_.Reap(true); }

  private:
    ConnectionThreads threads_;
};

// The shared inner server, whose listener takes the connections of many fronts at once: the
// library's backlog of 5 would drop the ones beyond it for a second (a SYN sent again).
class SharedInnerServer final : public httplib::Server {
  public:
    // Calling listen again on a listening socket only changes its backlog. It has to come after
    // the bind, which is what sets svr_sock_.
    void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

}  // namespace

// One inner server for many fronts. Handlers are found by the address a connection comes from:
// each front connects from its own loopback address, and this alone tells the server which device
// a request is for.
struct WebBackend::Impl {
    SharedInnerServer server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::unordered_map<std::string, Handler> handlers;
};

WebBackend::WebBackend() : impl_(std::make_unique<Impl>()) {}

WebBackend::~WebBackend() {
    Stop();
}

void WebBackend::Add(const std::string& from, Handler handler) {
    const std::lock_guard lock(impl_->mutex);
    impl_->handlers[from] = std::move(handler);
}

void WebBackend::Start() {
    Impl& m = *impl_;
    // The library takes ownership of the queue returned here and deletes it.
    m.server.new_task_queue = [] { return new ThreadPerConnection; };
    m.port = StartInnerServer(m.server, [&m](const httplib::Request& q, httplib::Response& r) {
        Handler* handler = nullptr;
        {
            // The lock covers only the lookup, so requests to different devices run side by side.
            // The pointer stays valid after it, because unordered_map does not move its elements
            // when others are added and none are erased.
            const std::lock_guard lock(m.mutex);
            const auto found = m.handlers.find(q.remote_addr);
            if (found != m.handlers.end()) handler = &found->second;
        }
        if (handler != nullptr) {
            (*handler)(q, r);
        } else {
            r.status = 403;
        }
    });
    m.server.WidenBacklog();
    m.thread = std::thread([&m] { m.server.listen_after_bind(); });
}

int WebBackend::Port() const {
    return impl_->port;
}

void WebBackend::Stop() {
    Impl& m = *impl_;
    // The thread is joinable only between Start and the first Stop, so a repeated Stop, or one
    // without Start, does nothing.
    if (m.thread.joinable()) {
        m.server.stop();
        m.thread.join();
    }
}

// Length of the first answer in `bytes`, or nullopt while part of it is still to come. A 50-byte
// head announcing 10 bytes gives 60 once 60 bytes are there, and nullopt at 55. Anything beyond
// belongs to the next answer. An answer without a length counts as ending with its head.
std::optional<std::size_t> AnswerLength(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::size_t whole = end + 4 + ContentLength(bytes.substr(0, end + 4));
    if (bytes.size() < whole) return std::nullopt;
    return whole;
}

// Takes one whole answer, as measured by AnswerLength. With a 100-byte body, "truncate" sends 50
// bytes under a length of 100, and "overlong" sends 65636 bytes under a matching length. Any other
// name but "garble", or an answer without a complete head, comes back unchanged.
std::string DamageAnswer(std::string_view answer, std::string_view what) {
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::string(answer);
    const std::string_view head = answer.substr(0, end + 4);
    const std::string_view body = answer.substr(end + 4);
    if (what == "truncate") {
        // Half the body under the full length; an empty body is promised 16 bytes.
        if (body.empty()) return WithContentLength(head, 16);
        return std::string(head) + std::string(body.substr(0, body.size() / 2));
    }
    if (what == "overlong") {
        const std::string longer = std::string(body) + GarbageText(65536);
        return WithContentLength(head, longer.size()) + longer;
    }
    if (what == "garble") {
        const std::size_t line = head.find("\r\n");
        // The status line becomes a success while the other headers stay. The garbage is as long
        // as the old body, so a Content-Length among them still fits and the client reads the
        // answer as complete.
        return "HTTP/1.1 200 OK" + std::string(head.substr(line)) + GarbageText(body.size());
    }
    return std::string(answer);
}

// Finds the phase a request belongs to and asks Faults whether a fault is due there. `inBody` is
// set only for "putfile-middle", whose fault must wait until half of the body has passed. Requests
// without a phase, such as delfile, give nullopt.
std::optional<Strike> RequestTracker::TakeFault(const std::string& head, std::size_t length,
                                                bool& inBody) {
    inBody = false;
    if (faults_.Options().phaseFaults.empty()) return std::nullopt;
    const std::size_t space = head.find(' ');
    // "GET /crq?req=version HTTP/1.1" splits into the method "GET" and the target
    // "/crq?req=version", and the phase is then "version".
    const std::size_t space2 = head.find(' ', space + 1);
    const std::string method = head.substr(0, space);
    const std::string target = head.substr(space + 1, space2 - space - 1);
    std::string path = target.substr(0, target.find('?'));
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string request =
        path.ends_with("channels.htm") ? "channels" : QueryValue(target, "req");
    if (request == "putfile" && method == "PUT") {
        const std::string name = QueryValue(target, "name");
        // Both questions are put for every file upload before a phase is chosen, so Faults sees
        // each upload whichever fault strikes.
        const bool first = faults_.IsFirstFile(name);
        const bool big = faults_.IsFirstBigPut(name, length);
        std::optional<Strike> strike;
        // One upload may fit several phases; the first that has a fault due wins, in the order
        // first, last, middle.
        if (first) strike = faults_.TakePhase("putfile-first");
        if (!strike && IsClosingFile(name)) strike = faults_.TakePhase("putfile-last");
        if (!strike && big) {
            strike = faults_.TakePhase("putfile-middle");
            inBody = strike.has_value();
        }
        return strike;
    }
    static const char* const kRequests[] = {"version",  "dev_info", "ident", "file_info",
                                            "channels", "getfile",  "reboot"};
    for (const char* r : kRequests) {
        if (request == r) return faults_.TakePhase(r);
    }
    return std::nullopt;
}

// Adds bytes and works through them until there is something the caller must act on or no more can
// be done. What is not yet used stays in pending_, so after a strike or a reply the caller feeds
// an empty view to go on. Between calls the state is either "waiting for a whole head" or "inside
// a body with bodyLeft_ bytes to come".
RequestTracker::Step RequestTracker::Feed(std::string_view bytes) {
    Step step;
    pending_.append(bytes);
    while (!pending_.empty()) {
        if (!inBody_) {
            const std::size_t end = pending_.find("\r\n\r\n");
            if (end == std::string::npos) break;  // the head is held until it is whole
            const std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            // The drop waits for a complete head, so the client has sent its request when the
            // connection breaks. The request is not forwarded.
            if (drop_) {
                drop_ = false;
                step.close = true;
                step.event = "connection_dropped";
                return step;
            }
            const std::size_t length = ContentLength(head);
            bool strikesInBody = false;
            std::optional<Strike> strike = TakeFault(head, length, strikesInBody);
            if (strike && strikesInBody) {
                // Half way by whole bytes: a body of 1001 bytes is struck after 500.
                strikeAt_ = length / 2;
                // Set before the head is handled, so neither the head nor any of the body is
                // forwarded, and the device does not see half an upload.
                if (AnsweredByFront(strike->what)) answerHere_ = strike->what;
                bodyStrike_ = std::move(strike);
            } else if (strike) {
                // A fault is reported when it strikes. One meant for the body is reported further
                // down, once its position is reached.
                faults_.Report(*strike);
                const std::string& what = strike->what;
                if (what == "drop" || what == "restart") {
                    step.close = true;
                    step.event = "fault";
                }
                // These return before the head is added to `forward`, so the device never gets the
                // request. Requests completed earlier in the same call are still in `forward` and
                // do go out.
                if (what == "drop" || what == "restart" || what == "silent") {
                    step.strike = std::move(strike);
                    return step;
                }
                if (AnsweredByFront(what)) answerHere_ = what;
                step.strike = std::move(strike);
            }
            const std::optional<std::size_t> cut = faults_.Options().cutPutAfter;
            // Only an upload longer than the cut can be cut; the head still announces the full
            // length.
            if (head.starts_with("PUT ") && cut && length > *cut) cutAt_ = faults_.TakePutCut();
            if (answerHere_.empty()) step.forward += head;
            bodyLeft_ = length;
            bodySeen_ = 0;
            inBody_ = length > 0;
        } else {
            std::size_t take = std::min(bodyLeft_, pending_.size());
            // Checked before the body fault, so a cut at the same place wins. With a cut at 1000,
            // 900 bytes seen and 300 waiting, 100 more go to the device and the connection closes.
            if (cutAt_ && bodySeen_ + take >= *cutAt_) {
                step.forward.append(pending_, 0, *cutAt_ - bodySeen_);
                step.close = true;
                step.event = "put_cut";
                return step;
            }
            const bool strikes = strikeAt_ && bodySeen_ + take >= *strikeAt_;
            // Stops exactly at the strike. With a strike at 500, 400 bytes seen and 300 waiting,
            // 100 pass now and 200 stay in pending_ for the next call.
            if (strikes) take = *strikeAt_ - bodySeen_;
            if (answerHere_.empty()) step.forward.append(pending_, 0, take);
            pending_.erase(0, take);
            bodySeen_ += take;
            bodyLeft_ -= take;
            if (strikes) {
                strikeAt_.reset();
                faults_.Report(*bodyStrike_);
                const std::string& what = bodyStrike_->what;
                step.close = what == "drop" || what == "restart";
                if (step.close) step.event = "fault";
                step.strike = std::move(bodyStrike_);
                step.inBody = true;
                bodyStrike_.reset();
                if (bodyLeft_ == 0) inBody_ = false;
                return step;
            }
            if (bodyLeft_ == 0) {
                inBody_ = false;
                cutAt_.reset();
            }
        }
        // Answered only when the whole request has been read. The body of a refused upload is
        // swallowed first, so the next bytes on the connection are the start of a new request.
        if (!inBody_ && !answerHere_.empty()) {
            // Cleared at once, so the next request on this connection goes to the device again.
            const std::string what = std::exchange(answerHere_, {});
            if (what != "401") {
                // No length and no chunks: the body ends only with the connection.
                step.reply = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(kTextType) +
                             "\r\nConnection: close\r\n\r\n";
                step.flood = what;
                return step;
            }
            const std::string text = Utf8ToWindows1251("требуется авторизация");
            // Unlike the flood answers this one has a length, so the client can repeat the request
            // on the same connection with credentials.
            step.reply =
                "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"KVIRON-7\"\r\n"
                "Content-Type: " +
                std::string(kTextType) + "\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\n\r\n" + text;
            return step;
        }
        // A strike ends the step even with bytes left, because the caller may have to hold the
        // client before anything more moves.
        if (step.strike) return step;
    }
    return step;
}

struct WebServer::Impl {
    Impl(Device& d, Faults& f, Transcript& t, WebSettings s, WebInFleet inFleet)
        : device(d), faults(f), transcript(t), settings(std::move(s)), fleet(std::move(inFleet)) {}

    Device& device;
    Faults& faults;
    Transcript& transcript;
    const WebSettings settings;
    const WebInFleet fleet;
    const char* role() const { return settings.tls ? "https" : "http"; }

    httplib::Server server;
    std::thread serverThread;
    // Used only without a fleet backend; a front in a fleet connects to the backend's port.
    int innerPort = 0;

    Fd listener;
    OpenSslPtr<SSL_CTX> tls;
    // Set only when Start made a temporary folder itself; Stop removes this one and leaves a
    // configured folder alone.
    std::filesystem::path madeTlsFolder;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    ConnectionThreads workers;

    void Handle(const httplib::Request& request, httplib::Response& response);
    void Respond(const httplib::Request& request, const BasicCredentials& credentials,
                 httplib::Response& response);
    void PutFile(const httplib::Request& request, httplib::Response& response);
    void AcceptLoop();
    void StartWorker(Fd client, const std::string& peer);
    void Serve(Fd client, const std::string& peer);
    bool HoldConnection(int client, std::chrono::milliseconds duration, int restartCount);
    void StaySilent(int client, SSL* ssl, int restartCount);
    void FloodClient(int client, SSL* ssl, const std::string& what, int restartCount,
                     const std::string& peer);
    void RestartDevice();
};

// Runs on a thread of the inner server for each request that gets through the front. Respond fills
// in the answer and this method writes one transcript line for it afterwards, so the line shows
// the answer as the device gave it, before the front damages it.
void WebServer::Impl::Handle(const httplib::Request& request, httplib::Response& response) {
    device.NoteActivity();
    if (faults.Options().answerDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(faults.Options().answerDelayMs));
    }
    response.status = 200;
    const BasicCredentials credentials = ReadBasicCredentials(request);
    nlohmann::json line = {{"role", role()}, {"method", request.method}, {"path", request.path}};
    // Taken from the raw target, because request.path has no query. It is logged as sent, still
    // %-encoded.
    const std::size_t question = request.target.find('?');
    line["query"] = question == std::string::npos ? "" : request.target.substr(question + 1);
    if (credentials.present) line["user"] = Windows1251ToUtf8(credentials.login);
    if (request.method == "PUT") {
        line["body_length"] = request.body.size();
        line["body_md5"] = Md5Hex(
            {reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()});
    }
    // An exception from the device becomes a 500 answer, and the request still gets its transcript
    // line.
    try {
        Respond(request, credentials, response);
    } catch (const std::exception& e) {
        Text(response, 500, std::string("ошибка: ") + e.what());
    }
    line["status"] = response.status;
    // Short text answers are written out; file contents only by their length.
    if (response.get_header_value("Content-Type").starts_with("text/") &&
        response.body.size() <= 256) {
        line["answer"] = Windows1251ToUtf8(response.body);
    }
    line["answer_length"] = response.body.size();
    transcript.Write(line);
    device.NoteActivity();
}

// The order of the checks decides which answer wins: credentials, then a forced error status, then
// the method, then the request itself. A client without valid credentials therefore gets 401 even
// for an unknown request, except for an open "version".
void WebServer::Impl::Respond(const httplib::Request& request, const BasicCredentials& credentials,
                              httplib::Response& response) {
    std::string name;
    if (request.path == "/crq") {
        name = request.get_param_value("req");
    } else if (request.path == "/channels.htm") {
        name = "channels";
    }
    const bool open = name == "version" && device.OpenVersion();
    // The forced 401 is asked for first, so it also strikes valid credentials and the open version
    // request.
    if (faults.TakeUnauthorized() ||
        (!open && !device.CredentialsAccepted(credentials.login, credentials.password))) {
        response.set_header("WWW-Authenticate", "Basic realm=\"KVIRON-7\"");
        Text(response, 401, "требуется авторизация");
        return;
    }
    if (const std::optional<int> status = faults.TakeStatus(name)) {
        Text(response, *status, "ошибка: отказ устройства (" + std::to_string(*status) + ")");
        return;
    }
    const bool isPut = request.method == "PUT";
    if (name == "putfile" && isPut) {
        PutFile(request, response);
        return;
    }
    if (isPut || request.method != "GET") {
        Text(response, 400, "ошибка: запрос " + request.method + " не поддерживается");
        return;
    }
    const std::string file = request.get_param_value("name");
    if (name == "version") {
        response.set_content(device.VersionAnswer(), kTextType);
    } else if (name == "dev_info") {
        response.set_content(device.DeviceInfoText(), kTextType);
    } else if (name == "ident") {
        response.set_content(device.SerialText(), kTextType);
    } else if (name == "channels") {
        const std::optional<std::string> page = device.AppletPage();
        if (page) {
            response.set_content(*page, "text/html; charset=windows-1251");
        } else {
            Text(response, 404, "страница не найдена");
        }
    } else if (name == "file_info") {
        // There is no 404 branch here: whatever size and checksum FileInfo gives are printed.
        const auto [size, crc] = device.FileInfo(file);
        response.set_content(
            "Size=" + std::to_string(size) + "\r\nCRC=" + std::to_string(crc) + "\r\n", kTextType);
    } else if (name == "getfile") {
        const auto bytes = device.ReadFile(file);
        if (bytes) {
            response.set_content(std::string(bytes->begin(), bytes->end()),
                                 "application/octet-stream");
        } else {
            Text(response, 404, "ошибка: файл " + Windows1251ToUtf8(file) + " не найден");
        }
    } else if (name == "delfile") {
        if (device.DeleteFile(file)) {
            response.set_content("OK", kTextType);
        } else {
            Text(response, 404, "ошибка: файл " + Windows1251ToUtf8(file) + " не найден");
        }
    } else if (name == "reboot") {
        // The answer is only filled in here; it leaves after Restart has returned and the handler
        // is done.
        response.set_content("OK", kTextType);
        device.Restart();
    } else {
        Text(response, 404, "ошибка: неизвестный запрос");
    }
}

void WebServer::Impl::PutFile(const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.get_param_value("name");
    if (name.empty()) {
        Text(response, 400, "ошибка: не указано имя файла");
        return;
    }
    const std::span<const std::uint8_t> body(
        reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
    StoreResult result;
    // Either parameter makes this a resumed upload, and then both are required: the missing one
    // reads as empty text, which ParseNumber refuses.
    if (request.has_param("offset") || request.has_param("crc")) {
        std::int64_t offset = 0;
        std::uint64_t crc = 0;
        // The checksum is read into 64 bits and held to 4294967295, so the cast to 32 bits below
        // loses nothing.
        if (!ParseNumber(request.get_param_value("offset"), offset) || offset < 0 ||
            !ParseNumber(request.get_param_value("crc"), crc) || crc > 0xFFFFFFFFu) {
            Text(response, 400, "ошибка: неверные offset или crc");
            return;
        }
        result = device.StoreResumed(name, offset, static_cast<std::uint32_t>(crc), body,
                                     faults.TakeStoreDamage(name));
    } else {
        // An absent md5 stays nullopt, while an empty one is passed on as an empty string, so the
        // device can tell the two apart.
        std::optional<std::string> md5;
        if (request.has_param("md5")) md5 = request.get_param_value("md5");
        result = device.StoreWhole(name, body, md5, faults.TakeStoreDamage(name));
    }
    if (!result.ok) {
        Text(response, 400, result.message);
        return;
    }
    // Counts the bytes of this request, which for a resumed upload is not the size of the whole
    // file.
    response.set_content("OK " + std::to_string(body.size()), kTextType);
}

void WebServer::Impl::AcceptLoop() {
    while (!stopping) {
        std::string peer;
        // The wait is limited to 100 ms so that `stopping` is noticed soon, and ended workers are
        // joined even when no new client comes.
        Fd client = AcceptWithin(listener.Get(), 100, &peer);
        workers.Reap(false);
        if (client.Valid()) StartWorker(std::move(client), peer);
    }
}

void WebServer::Impl::StartWorker(Fd client, const std::string& peer) {
    // std::function needs a callable that can be copied, so the bare descriptor travels in the
    // lambda and gets an owner again on the worker thread.
    workers.Start([this, peer, fd = client.Release()] { Serve(Fd(fd), peer); });
}

// Waits up to `duration` while `client` stays connected (input it sends is left unread) and the
// server runs; false when the client hung up or the device restarted meanwhile.
bool WebServer::Impl::HoldConnection(int client, std::chrono::milliseconds duration,
                                     int restartCount) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!stopping && std::chrono::steady_clock::now() < end) {
        if (faults.RestartCount() != restartCount) return false;
        // POLLIN is not asked for, or unread input would wake poll at once over and over. The 50
        // ms steps let the loop notice a restart or a stop.
        pollfd fd = {client, POLLRDHUP, 0};
        if (::poll(&fd, 1, 50) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return false;
        }
    }
    return !stopping;
}

// The "silent" fault: input is read and dropped, nothing is answered, until the client hangs up,
// the limit passes, the device restarts or the server stops.
void WebServer::Impl::StaySilent(int client, SSL* ssl, int restartCount) {
    const auto end = std::chrono::steady_clock::now() + kSilentLimit;
    char buffer[4096];
    while (!stopping && std::chrono::steady_clock::now() < end &&
           faults.RestartCount() == restartCount) {
        // Bytes already decrypted inside the SSL object do not show on the socket, so poll alone
        // could miss them.
        const bool pending = ssl != nullptr && SSL_pending(ssl) > 0;
        pollfd fd = {client, POLLIN, 0};
        if (!pending && ::poll(&fd, 1, 50) <= 0) continue;
        const int n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                     : static_cast<int>(::recv(client, buffer, sizeof buffer, 0));
        // For TLS, WANT_READ only means that a record is not complete yet; any other result
        // without data ends the silence.
        if (n <= 0 && !(ssl != nullptr && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ)) return;
    }
}

// The body of an "endless" or "drip" answer, until the client hangs up or a write fails, the
// device restarts or the server stops.
void WebServer::Impl::FloodClient(int client, SSL* ssl, const std::string& what, int restartCount,
                                  const std::string& peer) {
    // Zero means no pause between bytes, which is the "endless" case.
    Flood flood(what == "drip" ? FloodClock::duration(kDripByteTime)
                               : FloodClock::duration::zero());
    const auto ended = [&] { return stopping || faults.RestartCount() != restartCount; };
    FloodEnd end = FloodEnd::Ended;
    if (ssl != nullptr) {
        TlsFloodSink sink(ssl, client);
        end = RunFlood(flood, sink, ended);
    } else {
        FdFloodSink sink(client, false);
        end = RunFlood(flood, sink, ended);
    }
    transcript.Write({{"role", role()},
                      {"event", "flood_end"},
                      {"reason", FloodEndReason(end, stopping)},
                      {"bytes", flood.Sent()},
                      {"peer", peer}});
}

void WebServer::Impl::RestartDevice() {
    faults.BeginRestart();
    device.RestartEarly();
}

// Takes one client connection through refusal, the "connect" fault, the TLS handshake, the inner
// connection and then the relay loop. It owns `client`, so each early return closes the
// connection.
void WebServer::Impl::Serve(Fd client, const std::string& peer) {
    transcript.Write({{"role", role()}, {"event", "connect"}, {"peer", peer}});
    const bool down = faults.Down();
    if (down || faults.TakeRefuseConnection()) {
        transcript.Write({{"role", role()}, {"event", "connection_refused"}, {"peer", peer}});
        // A restarting device answers nothing for a moment before the connection breaks, so a
        // client that tries again at once meets the restart a few times, not a hundred.
        if (down) HoldConnection(client.Get(), kRefuseWhileDownPause, faults.RestartCount());
        ResetAndClose(client);
        return;
    }
    // Taken once as this connection's mark: any later difference means the device restarted
    // meanwhile, and the waiting helpers compare against it too.
    const int restartCount = faults.RestartCount();
    // Strikes before the TLS handshake, which is why StaySilent gets no SSL object here even for
    // HTTPS.
    if (const std::optional<Strike> strike = faults.TakePhase("connect")) {
        faults.Report(*strike);
        transcript.Write(
            {{"role", role()}, {"event", "fault"}, {"fault", strike->what}, {"peer", peer}});
        if (strike->what == "refuse") {
            ResetAndClose(client);
            return;
        }
        if (strike->what == "drop") return;
        if (strike->what == "restart") {
            RestartDevice();
            return;
        }
        if (strike->what == "silent") {
            StaySilent(client.Get(), nullptr, restartCount);
            return;
        }
        // What remains is a hold: the client waits, and then the connection goes on as usual.
        if (!HoldConnection(client.Get(), kHoldTime, restartCount)) return;
    }
    // Limits each blocking read to 10 seconds. Without it a client that stops in the middle of a
    // handshake or a TLS record would keep this thread waiting, and Stop could not join it.
    const timeval limit{10, 0};
    ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    OpenSslPtr<SSL> ssl;
    if (tls) {
        ssl.reset(SSL_new(tls.get()));
        SSL_set_fd(ssl.get(), client.Get());
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            transcript.Write({{"role", role()}, {"event", "tls_failed"}, {"peer", peer}});
            return;
        }
    }
    // In a fleet the source address matters: the shared backend picks the device's handler by it.
    Fd inner = fleet.backend != nullptr
                   ? ConnectTcp("127.0.0.1", fleet.backend->Port(), 2000, fleet.backendFrom)
                   : ConnectTcp("127.0.0.1", innerPort, 2000);
    if (!inner.Valid()) return;
    RequestTracker tracker(faults, faults.TakeDropConnection());
    std::string buffer(65536, '\0');
    const auto sendToClient = [&](const char* data, std::size_t size) {
        if (!ssl)
            return WriteAll(client.Get(), {reinterpret_cast<const std::uint8_t*>(data), size});
        // The socket is blocking here, so a result of 0 or less is a failure and not a request to
        // wait.
        while (size > 0) {
            const int n = SSL_write(ssl.get(), data, static_cast<int>(size));
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    // A fault on the next answer: held back ("hold") or caught whole and damaged.
    std::string answerFault;
    std::string caught;
    bool open = true;
    bool silent = false;
    bool flooded = false;
    // Feeds the tracker and carries out what it asks; false when the connection is to end.
    const auto feed = [&](std::string_view bytes) {
        for (;;) {
            RequestTracker::Step step = tracker.Feed(bytes);
            // The new bytes go in once; further rounds let the tracker work on what it still
            // holds.
            bytes = {};
            // Forwarding comes before the reply and the close, so bytes ahead of a fault still
            // reach the device, as with a cut upload.
            if (!step.forward.empty() &&
                !WriteAll(inner.Get(), {reinterpret_cast<const std::uint8_t*>(step.forward.data()),
                                        step.forward.size()})) {
                return false;
            }
            if (!step.reply.empty() && !sendToClient(step.reply.data(), step.reply.size())) {
                return false;
            }
            if (!step.flood.empty()) {
                FloodClient(client.Get(), ssl.get(), step.flood, restartCount, peer);
                flooded = true;
                return false;
            }
            if (step.close) {
                transcript.Write({{"role", role()}, {"event", step.event}, {"peer", peer}});
                if (step.strike && step.strike->what == "restart") RestartDevice();
                return false;
            }
            // Neither a strike nor a reply means the tracker can do no more without new input. A
            // reply alone goes round again, since the next request may already be waiting.
            if (!step.strike && step.reply.empty()) return true;
            if (!step.strike) continue;
            const std::string& what = step.strike->what;
            if (what == "silent") {
                silent = true;
                return false;
            }
            if (what == "hold" && step.inBody) {
                // The rest of the body waits in the tracker while the client is held.
                if (!HoldConnection(client.Get(), kHoldTime, restartCount)) return false;
            } else if (!AnsweredByFront(what)) {
                // Kept until the device's answer arrives; the relay loop below applies it there.
                answerFault = what;
            }
        }
    };
    while (open && !stopping) {
        if (faults.RestartCount() != restartCount) {
            transcript.Write({{"role", role()}, {"event", "restart_drop"}, {"peer", peer}});
            break;
        }
        pollfd fds[2] = {{client.Get(), POLLIN, 0}, {inner.Get(), POLLIN, 0}};
        const bool pending = ssl && SSL_pending(ssl.get()) > 0;
        // The 100 ms limit brings the loop back to check for a stop or a restart on an idle
        // connection. When TLS bytes are pending poll is skipped, and the inner side waits for the
        // next round.
        if (!pending && ::poll(fds, 2, 100) <= 0) continue;
        if (pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int n = 0;
            if (ssl) {
                n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0 && SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ) continue;
            } else {
                n = static_cast<int>(::recv(client.Get(), buffer.data(), buffer.size(), 0));
            }
            if (n <= 0) break;
            open = feed({buffer.data(), static_cast<std::size_t>(n)});
        }
        if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (answerFault == "hold") {
                // Cleared before the wait, so only the start of the answer is delayed and the rest
                // flows normally.
                answerFault.clear();
                if (!HoldConnection(client.Get(), kHoldTime, restartCount)) break;
            }
            const ssize_t n = ::recv(inner.Get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (answerFault.empty()) {
                if (!sendToClient(buffer.data(), static_cast<std::size_t>(n))) break;
                continue;
            }
            caught.append(buffer.data(), static_cast<std::size_t>(n));
            // Damaging needs the full body and its length, so the answer is collected and nothing
            // is sent until it is whole.
            const std::optional<std::size_t> whole = AnswerLength(caught);
            if (!whole) continue;
            const std::string damaged =
                DamageAnswer(std::string_view(caught).substr(0, *whole), answerFault);
            const bool truncated = answerFault == "truncate";
            if (!sendToClient(damaged.data(), damaged.size())) break;
            // The client was promised more than it got; only the end of the connection shows it
            // that the rest will not come.
            if (truncated) break;
            // Bytes past the damaged answer belong to the next one and go out unchanged.
            if (!sendToClient(caught.data() + *whole, caught.size() - *whole)) break;
            caught.clear();
            answerFault.clear();
        }
    }
    if (silent) {
        transcript.Write({{"role", role()}, {"event", "silent"}, {"peer", peer}});
        StaySilent(client.Get(), ssl.get(), restartCount);
    }
    ERR_clear_error();
    // Closing the inner connection first makes the request handler see a cut body as a failed
    // read, so a cut upload is never stored.
    inner.Close();
    // After a flood the client may read nothing more: its end would wait for room forever.
    if (ssl && !flooded) SSL_shutdown(ssl.get());
    ERR_clear_error();
}

WebServer::WebServer(Device& device, Faults& faults, Transcript& transcript, WebSettings settings,
                     WebInFleet fleet)
    : impl_(std::make_unique<Impl>(device, faults, transcript, std::move(settings),
                                   std::move(fleet))) {}

WebServer::~WebServer() {
    Stop();
}

// Brings up the inner side first and the public listener last, so an accepted client finds a
// server behind the front. Returns the lines to print: the address first, then the CA file if
// certificates were made here.
std::vector<std::string> WebServer::Start() {
    Impl& m = *impl_;
    std::vector<std::string> lines;
    if (m.settings.tls) {
        std::filesystem::path certificate = m.settings.tlsCert;
        std::filesystem::path key = m.settings.tlsKey;
        if (certificate.empty()) {
            std::filesystem::path folder = m.settings.tlsDir;
            if (folder.empty()) {
                const char* tmp = std::getenv("TMPDIR");
                // TMPDIR counts only when it is an absolute path. mkdtemp replaces the X's in
                // place, so `pattern` holds the real folder name afterwards.
                std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") +
                                      "/kviron-sim-tls-XXXXXX";
                if (::mkdtemp(pattern.data()) == nullptr) {
                    throw Error(ErrorKind::Io, "не удалось создать папку для сертификатов");
                }
                folder = m.madeTlsFolder = pattern;
            } else {
                std::filesystem::create_directories(folder);
            }
            const TlsFiles files = MakeTlsFiles(folder);
            certificate = files.certificate;
            key = files.key;
            lines.push_back("CA " + files.ca.string());
        }
        m.tls.reset(SSL_CTX_new(TLS_server_method()));
        // The certificate is loaded before the key so that OpenSSL can refuse a key that does not
        // belong to it.
        if (!m.tls || SSL_CTX_use_certificate_chain_file(m.tls.get(), certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m.tls.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
            ERR_clear_error();
            throw Error(ErrorKind::Io, "не удалось загрузить сертификат " + certificate.string() +
                                           " и ключ " + key.string());
        }
    }

    const auto handler = [&m](const httplib::Request& q, httplib::Response& r) { m.Handle(q, r); };
    if (m.fleet.backend != nullptr) {
        m.fleet.backend->Add(m.fleet.backendFrom, handler);
    } else {
        m.innerPort = StartInnerServer(m.server, handler);
        m.serverThread = std::thread([&m] { m.server.listen_after_bind(); });
    }

    m.listener = ListenLoopback(m.settings.port);
    // Read back from the socket, so the printed port is the real one also when the system chose
    // it.
    const int port = LocalPort(m.listener.Get());
    if (m.fleet.acceptor != nullptr) {
        // With a shared acceptor this front has no accept thread. The callback refers to Impl, so
        // it must not be called once the front is gone.
        m.fleet.acceptor->Add(m.listener.Get(), [&m](Fd client, const std::string& peer) {
            m.workers.Reap(false);
            m.StartWorker(std::move(client), peer);
            return true;
        });
    } else {
        m.acceptThread = std::thread([&m] { m.AcceptLoop(); });
    }
    lines.insert(lines.begin(), std::string(m.settings.tls ? "HTTPS" : "HTTP") +
                                    " 127.0.0.1:" + std::to_string(port));
    m.transcript.Write({{"role", m.role()}, {"event", "listen"}, {"port", port}});
    return lines;
}

// With a shared acceptor ended workers are otherwise joined only when the next client comes; this
// collects them in between.
void WebServer::Reap() {
    impl_->workers.Reap(false);
}

// The order matters: the flag ends the loops, joining the accept thread means it starts no more
// workers, and the front's own inner server stops only after the workers connected to it are done.
// The destructor calls this again, which then finds nothing left to join or remove.
void WebServer::Stop() {
    Impl& m = *impl_;
    m.stopping = true;
    if (m.acceptThread.joinable()) m.acceptThread.join();
    m.workers.Reap(true);
    m.listener.Close();
    if (m.serverThread.joinable()) {
        m.server.stop();
        m.serverThread.join();
    }
    if (!m.madeTlsFolder.empty()) {
        // Failure to remove the folder is ignored, as this also runs from the destructor, where an
        // exception would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(m.madeTlsFolder, ignored);
        m.madeTlsFolder.clear();
    }
}

}  // namespace kviron::sim
