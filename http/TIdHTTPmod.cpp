#include "http/TIdHTTPmod.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/HttpClient.h"
#include "platform/TextEncoding.h"
#include "policy/DeviceRules.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"

namespace kviron {

// The session's HTTP client: the platform client plus the authentication state the device relies
// on. Cancel interrupts it through the session frame.
class TIdHTTPmod final : public InterruptibleLink {
  public:
    void Interrupt() noexcept override {
        client.Interrupt();
        { const std::lock_guard<std::mutex> guard(mutex_); }
        interrupted_.notify_all();
    }
    // Waits `duration`, or less when interrupted.
    void Wait(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(mutex_);
        interrupted_.wait_for(lock, duration, [this] { return client.Interrupted(); });
    }

    HttpClient client;
    // The pair PrepareClient set for the request.
    std::string requestLogin, requestPassword;
    // The pair the authentication header carries: the one taken for the first request, replaced
    // after each challenge.
    bool headerTaken = false;
    std::string headerLogin, headerPassword;
    // Challenges handed back since the count last started from zero.
    int challengesHandedBack = 0;
    // From the first upload on, every transfer moves the progress bar.
    bool workInstalled = false;

  private:
    std::mutex mutex_;
    std::condition_variable interrupted_;
};

namespace {

constexpr int kChallengesHandedBack = 3;
constexpr std::uint32_t kAutomaticPauseMs = 1000;

std::uint32_t SteadyTickCount() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The device's bytes of a text of ours (UTF-8). A text that is not UTF-8 already holds the
// device's bytes (a name taken from the package as it is) and goes unchanged.
std::string DeviceBytes(std::string_view text) {
    try {
        return Utf8ToWindows1251(text);
    } catch (const Error&) {
        return std::string(text);
    }
}

// The address as sent: in the device's code page, backslashes become "/", and bytes a request
// line cannot carry (controls, blanks, non-ASCII) are percent-encoded.
std::string WireUrl(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string address = DeviceBytes(text);
    std::string wire;
    wire.reserve(address.size());
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            wire += '/';
        } else if (byte <= 0x20 || byte >= 0x7F) {
            wire += '%';
            wire += kHex[byte >> 4];
            wire += kHex[byte & 0x0F];
        } else {
            wire += c;
        }
    }
    return wire;
}

Error CodeError(const HttpResponse& response) {
    return Error(ErrorKind::Format, "Ошибка с кодом " + std::to_string(response.status) + "\r\n" +
                                        DeviceTextOf(response.statusLine));
}

// An answer as the log shows it: a long one (a file read back) only by its length, as the log
// would replace it anyway, without decoding megabytes first.
constexpr std::size_t kLongestLogged = 5120;

void LogAnswer(std::string_view body, std::int64_t length) {
    if (length >= static_cast<std::int64_t>(kLongestLogged)) {
        LogLine(std::to_string(length) + " байт", llHttpIn);
    } else {
        LogLine(DeviceTextOf(body), llHttpIn);
    }
}

void LogAnswer(std::string_view body) {
    LogAnswer(body, static_cast<std::int64_t>(body.size()));
}

// Hands an answer on to a sink and keeps what the log shows of it.
class LoggedSink final : public HttpBodySink {
  public:
    explicit LoggedSink(HttpBodySink& sink) : sink_(sink) {}
    void Begin() override {
        kept_.clear();
        sink_.Begin();
    }
    void Take(std::span<const std::uint8_t> bytes) override {
        const std::size_t keep = std::min(bytes.size(), kLongestLogged - kept_.size());
        kept_.append(reinterpret_cast<const char*>(bytes.data()), keep);
        sink_.Take(bytes);
    }
    const std::string& Kept() const { return kept_; }

  private:
    HttpBodySink& sink_;
    std::string kept_;
};

// The pair as the device checks it: in its code page. The error names no character of it.
void SetDeviceCredentials(HttpClient& client, const std::string& login,
                          const std::string& password) {
    try {
        client.SetCredentials(Utf8ToWindows1251(login), Utf8ToWindows1251(password));
    } catch (const Error&) {
        throw Error(ErrorKind::InvalidArgument,
                    "Имя пользователя или пароль содержит знак, которого нет в кодировке "
                    "Windows-1251 устройства");
    }
}

// Sends one request with the client's header pair. A 401 is handed back (the client takes up the
// pair to re-send with) until three have been handed back; answers outside 2xx fail. An answer
// longer than `limit` fails at once; with `sink` the answer goes there as it arrives. Nothing when
// the session was cancelled during the request.
std::optional<HttpResponse> Send(UpdateThread& thread, CredentialSource& credentials,
                                 TIdHTTPmod& http, HttpMethod method, const std::string& address,
                                 Stream* body, std::int64_t limit, HttpBodySink* sink = nullptr) {
    SetDeviceCredentials(http.client, http.headerLogin, http.headerPassword);
    HttpClient::Progress progress;
    if (http.workInstalled) progress = [&thread](std::int64_t bytes) { thread.OnHttpWork(bytes); };
    http.client.SetMaxBodySize(limit);
    HttpResponse response;
    try {
        response = http.client.Request(method, WireUrl(address), body, progress, sink);
    } catch (const HttpError& error) {
        if (error.failure() == HttpFailure::Interrupted && thread.Terminated()) return std::nullopt;
        throw;
    }
    if (response.status == 401) {
        if (http.challengesHandedBack >= kChallengesHandedBack) {
            http.challengesHandedBack = 0;
            throw HttpProtocolError(response.status, DeviceTextOf(response.statusLine));
        }
        if (http.requestLogin.empty() && http.requestPassword.empty()) {
            std::string login, password;
            if (!HttpAuthorization(credentials, login, password)) {
                throw HttpProtocolError(response.status, DeviceTextOf(response.statusLine));
            }
            http.headerLogin = std::move(login);
            http.headerPassword = std::move(password);
        } else {
            http.headerLogin = credentials.CurrentLogin();
            http.headerPassword = credentials.CurrentPassword();
        }
        ++http.challengesHandedBack;
        return response;
    }
    if (response.status < 200 || response.status > 299) {
        throw HttpProtocolError(response.status, DeviceTextOf(response.statusLine));
    }
    return response;
}

// The failures after which a request is sent again: the device (or the proxy) was not reached,
// or it dropped the connection.
bool IsConnectionFailure(HttpFailure failure) {
    return failure == HttpFailure::TimedOut || failure == HttpFailure::Refused ||
           failure == HttpFailure::ClosedByPeer;
}

}  // namespace

std::string DeviceTextOf(std::string_view bytes) {
    return Windows1251ToUtf8(bytes);
}

HttpProtocolError::HttpProtocolError(int code, const std::string& statusLine)
    : Error(ErrorKind::Io, statusLine), code_(code) {}

bool HttpAuthorization(CredentialSource& credentials, std::string& login, std::string& password) {
    if (!credentials.NextCredentialSet()) return false;
    login = credentials.CurrentLogin();
    password = credentials.CurrentPassword();
    return true;
}

std::string WriteCheckUrl(std::string_view path) {
    constexpr std::string_view kName = "name=";
    const std::size_t at = path.find(kName);
    if (at == std::string_view::npos) return std::string(path);
    const std::size_t nameStart = at + kName.size();
    std::string_view name = path.substr(nameStart);
    name = name.substr(0, name.find('&'));
    const std::size_t slash = name.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
    return std::string(path.substr(0, nameStart)) + std::string(folder) + "tmp.tmp";
}

DeviceRequests::DeviceRequests(UpdateThread& thread, CredentialSource& credentials)
    : tickCount(SteadyTickCount), thread_(thread), credentials_(credentials) {}

DeviceRequests::~DeviceRequests() {
    ReleaseClient();
}

void DeviceRequests::ReleaseClient() noexcept {
    if (client_.lock()) thread_.SetHttpClient(nullptr);
    client_.reset();
}

std::string DeviceRequests::BuildUrl(std::string_view path) const {
    std::string address = thread_.FScheme;
    address += "://";
    address += thread_.FHost;
    if (thread_.FHttpPort != 80) {
        address += ':';
        address += std::to_string(thread_.FHttpPort);
    }
    address += path;
    return address;
}

void DeviceRequests::PrepareClient() {
    Prepare();
}

std::shared_ptr<TIdHTTPmod> DeviceRequests::Prepare() {
    std::shared_ptr<TIdHTTPmod> http = client_.lock();
    if (!http) {
        http = std::make_shared<TIdHTTPmod>();
        client_ = http;
        thread_.SetHttpClient(http);
    }
    LogLine("ProxyServer=" + thread_.FProxyHost, llInfo);
    LogLine("ProxyPort=" + std::to_string(thread_.FProxyPort), llInfo);
    LogLine("ProxyUsername=" + thread_.FProxyUser, llInfo);
    http->client.SetProxy(
        {thread_.FProxyHost, thread_.FProxyPort, thread_.FProxyUser, thread_.FProxyPassword});
    LogLine("Host=" + thread_.FHost, llInfo);
    LogLine("Port=" + std::to_string(thread_.FHttpPort), llInfo);
    http->client.SetCaFile(caFile);
    http->client.SetStoredCaFile(storedCaFile);
    http->requestLogin = credentials_.CurrentLogin();
    http->requestPassword = credentials_.CurrentPassword();
    if (!http->headerTaken) {
        http->headerTaken = true;
        http->headerLogin = http->requestLogin;
        http->headerPassword = http->requestPassword;
    }
    return http;
}

std::string DeviceRequests::RequestGet(std::string_view path, std::int64_t limit) {
    return Get(path, limit, nullptr);
}

std::string DeviceRequests::Get(std::string_view path, std::int64_t limit, HttpBodySink* sink) {
    std::optional<LoggedSink> logged;
    if (sink != nullptr) logged.emplace(*sink);
    for (;;) {
        if (thread_.Terminated()) return {};
        const std::string address = BuildUrl(path);
        LogLine(address, llHttpOut);
        const std::shared_ptr<TIdHTTPmod> http = Prepare();
        std::optional<HttpResponse> response =
            Send(thread_, credentials_, *http, HttpMethod::Get, address, nullptr, limit,
                 logged ? &*logged : nullptr);
        if (!response) return {};
        LogAnswer(logged ? std::string_view(logged->Kept()) : std::string_view(response->body),
                  response->bodyLength);
        if (response->status == 401) continue;
        if (response->status != 200) throw CodeError(*response);
        return std::move(response->body);
    }
}

std::string DeviceRequests::RequestPut(std::string_view path, Stream& stream, std::int64_t offset) {
    if (!writeChecked_ && !SkipsWriteCheck(thread_.FUpdateKind, thread_.FDevice.FDeviceVersion)) {
        CheckWriteAccess(WriteCheckUrl(path));
    }
    if (thread_.Terminated()) return {};
    const std::string address = BuildUrl(path);
    LogLine("Запись файла в " + address, llHttpOut);
    const std::int64_t size = stream.Size();
    if (offset < 0 || offset > size) {
        throw Error(ErrorKind::OutOfRange, "Смещение " + std::to_string(offset) +
                                               " вне файла длиной " + std::to_string(size));
    }
    stream.SetPosition(offset);
    const std::int64_t length = size - offset;
    const std::shared_ptr<TIdHTTPmod> http = Prepare();
    http->workInstalled = true;
    const std::optional<HttpResponse> response =
        Send(thread_, credentials_, *http, HttpMethod::Put, address, &stream, kTextAnswerLimit);
    if (!response || thread_.Terminated()) return {};
    if (response->status != 200) throw CodeError(*response);
    if (response->body.find(std::to_string(length)) == std::string::npos) {
        throw Error(ErrorKind::Format, "Неожиданный ответ:\r\n" + DeviceTextOf(response->body));
    }
    LogAnswer(response->body);
    return response->body;
}

DeviceAnswer DeviceRequests::RequestAnswer(std::string_view path, std::int64_t limit) {
    DeviceAnswer answer;
    if (thread_.Terminated()) return answer;
    const std::shared_ptr<TIdHTTPmod> http = Prepare();
    try {
        const std::optional<HttpResponse> response =
            Send(thread_, credentials_, *http, HttpMethod::Get, BuildUrl(path), nullptr, limit);
        if (!response) return answer;
        answer.code = response->status;
        answer.statusLine = DeviceTextOf(response->statusLine);
        answer.body = response->body;
        answer.challenge = response->status == 401;
    } catch (const HttpProtocolError& error) {
        answer.code = error.code();
        answer.statusLine = error.what();
    }
    return answer;
}

std::string DeviceRequests::CheckWriteAccess(std::string_view path) {
    const std::string address = BuildUrl(path);
    LogLine("Проверка возможности записи в " + address, llHttpOut);
    std::optional<HttpResponse> response;
    do {
        const std::shared_ptr<TIdHTTPmod> http = Prepare();
        response =
            Send(thread_, credentials_, *http, HttpMethod::Put, address, nullptr, kTextAnswerLimit);
    } while (response && response->status == 401);
    if (!response) return {};
    writeChecked_ = true;
    return response->body;
}

template <typename Operation>
std::string DeviceRequests::Retry(const Operation& operation) {
    const std::uint32_t start = tickCount();
    const auto budget = static_cast<std::uint32_t>(thread_.FAutoWaitMs);
    int attempts = 0;
    while (!thread_.Terminated()) {
        ++attempts;
        try {
            return operation();
        } catch (const HttpError& error) {
            if (!IsConnectionFailure(error.failure())) throw;
            const std::uint32_t elapsed = tickCount() - start;
            if (attempts > 5 && elapsed > budget) throw;
            LogLine(error.what(), llHttpIn);
            // Automatic mode: after the six immediate attempts, one pause between attempts, so a
            // device that stays away for minutes is not flooded.
            if (thread_.FAutoWaitMs > 0 && attempts > 5) {
                if (const std::shared_ptr<TIdHTTPmod> http = client_.lock()) {
                    http->Wait(std::chrono::milliseconds(
                        std::min<std::uint32_t>(kAutomaticPauseMs, budget - elapsed + 1)));
                }
            }
        }
    }
    return {};
}

std::string DeviceRequests::GetWithRetry(std::string_view path, std::int64_t limit) {
    return Retry([&] { return RequestGet(path, limit); });
}

bool DeviceRequests::GetIntoWithRetry(std::string_view path, HttpBodySink& sink,
                                      std::int64_t limit) {
    Retry([&] { return Get(path, limit, &sink); });
    return !thread_.Terminated();
}

std::string DeviceRequests::PutWithRetry(std::string_view path, Stream& stream,
                                         std::int64_t offset) {
    return Retry([&] { return RequestPut(path, stream, offset); });
}

void DeviceRequests::PutFile(std::string_view path, Stream& stream) {
    PutWithRetry(path, stream, 0);
}

}  // namespace kviron
