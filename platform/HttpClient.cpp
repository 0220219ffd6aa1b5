#include "platform/HttpClient.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <span>

#include "platform/TcpLink.h"

namespace kviron {

namespace {

constexpr const char* kSystemCaFolder = "/etc/ssl/certs";

void InitCurlOnce() {
    struct Global {
        Global() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
        CURLcode code;
    };
    static const Global global;
    if (global.code != CURLE_OK) {
        throw Error(ErrorKind::Io, std::string("Не удалось запустить HTTP-клиент: ") +
                                       curl_easy_strerror(global.code));
    }
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// One request in flight: what the callbacks read and fill.
struct Transfer {
    Stream* body = nullptr;
    std::int64_t bodyStart = 0;   // position of the body's first byte in its stream
    std::int64_t bodyLength = 0;  // bytes to send
    std::int64_t bodyRead = 0;    // bytes handed to curl so far
    bool upload = false;
    const HttpClient::Progress* progress = nullptr;
    std::int64_t reported = 0;  // last count given to progress
    std::int64_t moved = 0;     // bytes sent and received, for the read time-out
    std::int64_t maxBody = 0;
    HttpBodySink* sink = nullptr;  // takes the body instead of response.body
    const std::atomic<bool>* interrupted = nullptr;
    const std::string* url = nullptr;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    HttpResponse response;
    std::exception_ptr error;  // raised in a callback; continues in the caller
};

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* data) {
    Transfer& t = *static_cast<Transfer*>(data);
    try {
        const std::int64_t left = t.bodyLength - t.bodyRead;
        if (left <= 0 || t.body == nullptr) return 0;
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>({static_cast<std::int64_t>(size * count),
                                    static_cast<std::int64_t>(HttpClient::kUploadPiece), left}));
        const std::size_t got =
            t.body->Read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), want));
        if (got == 0) {
            throw Error(ErrorKind::Io,
                        "Нет данных для чтения: поток закончился раньше тела запроса");
        }
        t.bodyRead += static_cast<std::int64_t>(got);
        return got;
    } catch (...) {
        t.error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int SeekBody(void* data, curl_off_t offset, int origin) {
    Transfer& t = *static_cast<Transfer*>(data);
    if (origin != SEEK_SET || offset < 0 || offset > t.bodyLength) return CURL_SEEKFUNC_CANTSEEK;
    if (t.body == nullptr) return CURL_SEEKFUNC_OK;
    try {
        t.body->SetPosition(t.bodyStart + offset);
        t.bodyRead = offset;
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        t.error = std::current_exception();
        return CURL_SEEKFUNC_FAIL;
    }
}

std::size_t WriteAnswer(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.response.bodyLength + static_cast<std::int64_t>(length) > t.maxBody) {
        t.error = std::make_exception_ptr(
            HttpError(HttpFailure::TooLarge,
                      "Ответ длиннее " + std::to_string(t.maxBody) + " байт; запрос прерван"));
        return 0;
    }
    try {
        if (t.sink != nullptr) {
            t.sink->Take({reinterpret_cast<const std::uint8_t*>(data), length});
        } else {
            // Grown by doubling, but never past the limit: an answer takes no more than it.
            std::string& body = t.response.body;
            if (body.size() + length > body.capacity()) {
                body.reserve(static_cast<std::size_t>(std::min<std::int64_t>(
                    t.maxBody, static_cast<std::int64_t>(
                                   std::max(2 * body.capacity(), body.size() + length)))));
            }
            body.append(data, length);
        }
        t.response.bodyLength += static_cast<std::int64_t>(length);
    } catch (...) {
        t.error = std::current_exception();
        return 0;
    }
    return length;
}

// A header line or value without the blanks around it: blanks and tabs at either end and the
// line end (CR, LF) at the end. Other control bytes stay, unlike Trimmed of package/strfunc.
std::string_view TrimmedHeaderText(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

std::size_t ReadHeader(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    try {
        const std::string_view line = TrimmedHeaderText(std::string_view(data, length));
        if (line.starts_with("HTTP/")) {
            // A new answer (after a redirect or an interim answer): it replaces the previous one.
            t.response.statusLine = line;
            t.response.headers.clear();
            t.response.body.clear();
            t.response.bodyLength = 0;
            if (t.sink != nullptr) t.sink->Begin();
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                            std::string(TrimmedHeaderText(line.substr(colon + 1))));
        }
    } catch (...) {
        t.error = std::current_exception();
        return 0;
    }
    return length;
}

int OnTransferInfo(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    Transfer& t = *static_cast<Transfer*>(user);
    t.moved = received + sent;
    if (t.interrupted->load() || t.error) return 1;
    const std::int64_t count = t.upload ? sent : received;
    if (t.progress != nullptr && *t.progress && count != t.reported) {
        t.reported = count;
        try {
            (*t.progress)(count);
        } catch (...) {
            t.error = std::current_exception();
            return 1;
        }
    }
    return 0;
}

// Every new connection: the keep-alive count and the limit for unacknowledged data, which
// libcurl has no options for (it sets the idle time and the interval itself, to the same values).
int SetConnectionOptions(void*, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) SetKeepAlive(socket, LinkKeepAlive());
    return CURL_SOCKOPT_OK;
}

// The system gave up on the peer of `socket` after the keep-alive times (or after data
// unacknowledged as long), and the request that began `requestMs` ago sent data on it. A live
// peer acknowledges at least once an idle time (the probes), a dead one never after; and a
// connection found dead when the request began sent its last data an idle time and more before.
bool PeerGivenUp(curl_socket_t socket, std::int64_t requestMs) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    const TcpKeepAlive& times = LinkKeepAlive();
    const std::int64_t idleMs = std::int64_t{times.idleSeconds} * 1000;
    const std::int64_t silentMs = idleMs + std::int64_t{times.intervalSeconds} * 1000;
    return info.tcpi_state == TCP_CLOSE && info.tcpi_last_ack_recv >= silentMs &&
           info.tcpi_last_data_sent < requestMs + idleMs;
}

std::string HostOf(const std::string& url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return url;
    std::string host = url;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
            host = part;
        }
        curl_free(part);
    }
    curl_url_cleanup(parsed);
    return host;
}

HttpError PeerLostError(const std::string& url) {
    return HttpError(HttpFailure::PeerLost, "Соединение с узлом " + HostOf(url) +
                                                " разорвано: " + PeerSilentReason(LinkKeepAlive()));
}

}  // namespace

HttpError::HttpError(HttpFailure failure, const std::string& message)
    : Error(failure == HttpFailure::TooLarge ? ErrorKind::InvalidArgument : ErrorKind::Io, message),
      failure_(failure) {}

// libcurl's TLS context hook: the stored issuers join the trusted ones.
static CURLcode AddStoredIssuers(CURL*, void* context, void* file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    const auto* path = static_cast<const std::string*>(file);
    return X509_STORE_load_file(store, path->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct HttpClient::Impl {
    // The request running in Run; declared first, so connections closed as the handles go away
    // still find it (null).
    Transfer* current = nullptr;
    MultiHandle multi;
    EasyHandle easy;
    std::atomic<bool> interrupted{false};
    HttpProxy proxy;
    std::string user, password;
    std::string caFile;
    std::string storedCaFile;
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds readTimeout{0};
    std::int64_t maxBody = kDefaultMaxBody;
    char errorText[CURL_ERROR_SIZE] = {};

    void Configure(CURL* h, HttpMethod method, const std::string& url, Transfer& t,
                   curl_slist* headers);
    CURLcode Run(CURL* h, Transfer& t);
    HttpError Failure(CURL* h, CURLcode code, const std::string& url) const;
    static int CloseConnection(void* client, curl_socket_t socket);
};

// libcurl closes a connection's socket. One that the running request used and whose peer the
// system gave up on ends the request as a lost peer: on a reused connection that brought no
// answer, libcurl would otherwise try a new connection quietly, and the loss would show only as
// that connection's failure.
int HttpClient::Impl::CloseConnection(void* client, curl_socket_t socket) {
    Transfer* const running = static_cast<Impl*>(client)->current;
    if (running != nullptr && !running->error) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - running->started);
        if (PeerGivenUp(socket, elapsed.count())) {
            running->error = std::make_exception_ptr(PeerLostError(*running->url));
        }
    }
    return ::close(socket);
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    InitCurlOnce();
    impl_->multi.reset(curl_multi_init());
    impl_->easy.reset(curl_easy_init());
    if (!impl_->multi || !impl_->easy) {
        throw Error(ErrorKind::Io, "Не удалось создать HTTP-клиент");
    }
}

HttpClient::~HttpClient() = default;

void HttpClient::SetProxy(const HttpProxy& proxy) {
    impl_->proxy = proxy;
}

void HttpClient::SetCredentials(std::string_view user, std::string_view password) {
    impl_->user = user;
    impl_->password = password;
}

void HttpClient::SetCaFile(const std::filesystem::path& file) {
    impl_->caFile = file.string();
}

void HttpClient::SetStoredCaFile(const std::filesystem::path& file) {
    impl_->storedCaFile = file.string();
}

void HttpClient::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read) {
    impl_->connectTimeout = connect;
    impl_->readTimeout = read;
}

void HttpClient::SetMaxBodySize(std::int64_t bytes) {
    impl_->maxBody = bytes;
}

std::int64_t HttpClient::MaxBodySize() const {
    return impl_->maxBody;
}

void HttpClient::Interrupt() noexcept {
    impl_->interrupted = true;
    curl_multi_wakeup(impl_->multi.get());
}

bool HttpClient::Interrupted() const noexcept {
    return impl_->interrupted.load();
}

void HttpClient::Impl::Configure(CURL* h, HttpMethod method, const std::string& url, Transfer& t,
                                 curl_slist* headers) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "kviron-update");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCaFolder);
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    if (!storedCaFile.empty()) {
        // Added to the issuers libcurl has loaded, in each new TLS context.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddStoredIssuers);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &storedCaFile);
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    }

    // An empty proxy text turns off the proxy variables of the environment; an empty no-proxy
    // list sends every host through a configured proxy.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.host.c_str());
    if (!proxy.host.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        if (!proxy.user.empty() || !proxy.password.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        }
    }
    if (!user.empty() || !password.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    const TcpKeepAlive& keepAlive = LinkKeepAlive();
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(keepAlive.idleSeconds));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(keepAlive.intervalSeconds));
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, SetConnectionOptions);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, CloseConnection);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteAnswer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    if (method == HttpMethod::Put) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.bodyLength));
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadPiece));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
}

CURLcode HttpClient::Impl::Run(CURL* h, Transfer& t) {
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, h) != CURLM_OK) {
        throw HttpError(HttpFailure::Other, "Не удалось начать HTTP-запрос");
    }
    struct Removal {
        CURLM* m;
        CURL* h;
        ~Removal() { curl_multi_remove_handle(m, h); }
    } const removal{m, h};

    using Clock = std::chrono::steady_clock;
    auto lastActivity = Clock::now();
    std::int64_t lastMoved = 0;
    for (;;) {
        if (interrupted) throw HttpError(HttpFailure::Interrupted, "Запрос прерван");
        int running = 0;
        const CURLMcode step = curl_multi_perform(m, &running);
        if (step != CURLM_OK) {
            throw HttpError(HttpFailure::Other,
                            std::string("Ошибка HTTP-клиента: ") + curl_multi_strerror(step));
        }
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(m, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                return message->data.result;
            }
        }
        if (running == 0) {
            throw HttpError(HttpFailure::Other, "Ошибка HTTP-клиента: запрос закончился без итога");
        }
        std::chrono::milliseconds wait{1000};
        if (readTimeout.count() > 0) {
            const auto now = Clock::now();
            if (t.moved != lastMoved) {
                lastMoved = t.moved;
                lastActivity = now;
            }
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity);
            if (idle >= readTimeout)
                throw HttpError(HttpFailure::TimedOut, "Connection timed out.");
            wait = std::min(wait, readTimeout - idle);
        }
        curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
}

HttpError HttpClient::Impl::Failure(CURL* h, CURLcode code, const std::string& url) const {
    const std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    long osError = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
    long proxyAnswer = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxyAnswer);
    if (proxyAnswer >= 300) {
        return HttpError(HttpFailure::Other, "Прокси-сервер " + proxy.host +
                                                 " не открыл соединение с узлом " + HostOf(url) +
                                                 ": код ответа " + std::to_string(proxyAnswer));
    }
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError(HttpFailure::TimedOut, "Connection timed out.");
        case CURLE_COULDNT_CONNECT:
            if (osError == ECONNREFUSED) {
                return HttpError(HttpFailure::Refused, "Connection refused.");
            }
            if (osError == ETIMEDOUT)
                return HttpError(HttpFailure::TimedOut, "Connection timed out.");
            // The peer accepted and reset the connection before it was set up on this side: the
            // same closed connection as a reset that arrives once the request is sent.
            if (osError == ECONNRESET) {
                return HttpError(HttpFailure::ClosedByPeer, "Connection Closed Gracefully.");
            }
            return HttpError(HttpFailure::Other,
                             "Нет соединения с узлом " + HostOf(url) + ": " + detail);
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            // Once connected, the system gives up on a peer only after the keep-alive probes (or
            // data unacknowledged as long) went unanswered: the peer is gone.
            if (osError == ETIMEDOUT) return PeerLostError(url);
            return HttpError(HttpFailure::ClosedByPeer, "Connection Closed Gracefully.");
        case CURLE_COULDNT_RESOLVE_HOST:
            return HttpError(HttpFailure::Resolve, "Не удалось найти узел " + HostOf(url));
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError(HttpFailure::Resolve, "Не удалось найти прокси-сервер " + proxy.host);
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpError(HttpFailure::Tls,
                             "Сертификат узла " + HostOf(url) + " не прошёл проверку: " + detail);
        case CURLE_SSL_CACERT_BADFILE:
            return HttpError(HttpFailure::Tls,
                             "Не удалось прочитать доверенные сертификаты (" +
                                 (caFile.empty() ? storedCaFile : caFile) + "): " + detail);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return HttpError(HttpFailure::Tls,
                             "Не удалось установить защищённое соединение с узлом " + HostOf(url) +
                                 ": " + detail);
        case CURLE_ABORTED_BY_CALLBACK:
            if (interrupted) return HttpError(HttpFailure::Interrupted, "Запрос прерван");
            break;
        default:
            break;
    }
    return HttpError(HttpFailure::Other,
                     "Ошибка HTTP-запроса к узлу " + HostOf(url) + ": " + detail);
}

HttpResponse HttpClient::Request(HttpMethod method, const std::string& url, Stream* body,
                                 const Progress& progress, HttpBodySink* sink) {
    Impl& d = *impl_;
    if (d.interrupted) throw HttpError(HttpFailure::Interrupted, "Запрос прерван");
    CURL* h = d.easy.get();
    // Keeps the open connection and the TLS session; every option is set again below.
    curl_easy_reset(h);
    d.errorText[0] = '\0';

    Transfer t;
    t.upload = method == HttpMethod::Put;
    t.progress = &progress;
    t.maxBody = d.maxBody;
    t.sink = sink;
    t.interrupted = &d.interrupted;
    t.url = &url;
    if (t.upload && body != nullptr) {
        t.body = body;
        t.bodyStart = body->Position();
        t.bodyLength = std::max<std::int64_t>(0, body->Size() - t.bodyStart);
    }

    // "Expect:" with no value: curl sends no "Expect: 100-continue" and no second's wait for it.
    HeaderList headers(curl_slist_append(nullptr, "Expect:"));
    if (!headers) throw Error(ErrorKind::Io, "Не хватает памяти для HTTP-запроса");
    d.Configure(h, method, url, t, headers.get());

    struct Running {
        Impl& d;
        ~Running() { d.current = nullptr; }
    } const running{d};
    d.current = &t;
    const CURLcode result = d.Run(h, t);
    if (t.error) std::rethrow_exception(t.error);
    if (result != CURLE_OK) throw d.Failure(h, result, url);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
}

}  // namespace kviron
