// The device's web request layer: how the HTTP session talks to the КВИРОН web server. It builds
// request addresses from the session's link fields, keeps the session's HTTP client (TIdHTTPmod,
// the client UpdateThread::Cancel interrupts), sends GET and PUT requests with basic
// authentication by the current credentials, hands authentication challenges back to be
// re-sent, re-sends after passing connection failures, and streams upload bodies with progress.
// Every request and answer goes to the session log (level "=>" out, "<=" in); passwords never do.
//
// Request paths are the device protocol's texts, written with backslashes ("\\crq?req=version");
// the device receives "/" in their place. Texts travel in the device's code page, Windows-1251:
// paths, logins and passwords are encoded on the way out; answers are the bodies as received
// (empty when none; DeviceTextOf decodes a text answer), while the log, messages and errors show
// them decoded.
//
// Thread rules: every operation runs on the session thread. The main thread reaches the client
// only through UpdateThread::Cancel, which ends a blocked request or pause at once; the credentials
// step may discard the client with UpdateThread::SetHttpClient(nullptr) while the session thread
// waits for it, and the next request then builds a new client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/SettingsStore.h"
#include "platform/Stream.h"

namespace kviron {

class UpdateThread;
class TIdHTTPmod;
class HttpBodySink;

// The longest answer each request may have; a longer one fails its request at once with the
// client's "Ответ длиннее N байт; запрос прерван" (N the limit that applied). Text answers: the
// version, the device information, the identification, the file information, the answers to
// uploads, commits, deletions and the restart. The applet page is a small web page. A file read
// back may be as long as the file plus kReadBackMargin (a longer copy cannot equal it; one within
// the margin is compared and found to differ).
inline constexpr std::int64_t kTextAnswerLimit = std::int64_t{64} << 10;
inline constexpr std::int64_t kAppletPageLimit = std::int64_t{2} << 20;
inline constexpr std::int64_t kReadBackMargin = std::int64_t{64} << 10;

// The credentials a session offers to the device, in the order it tries them.
class CredentialSource {
  public:
    virtual ~CredentialSource() = default;
    // The pair in use; empty texts when there is none.
    virtual std::string CurrentLogin() = 0;
    virtual std::string CurrentPassword() = 0;
    // Moves to the next usable pair; false when none is left.
    virtual bool NextCredentialSet() = 0;
};

// The session's own device credentials (CurrentLogin, CurrentPassword and NextCredentialSet of
// the credentials module) for `thread` from `store` (UserSettings() when not given); both must
// outlive the result.
std::unique_ptr<CredentialSource> SessionCredentials(UpdateThread& thread);
std::unique_ptr<CredentialSource> SessionCredentials(UpdateThread& thread,
                                                     const SettingsStore& store);

// A text answer of the device (Windows-1251) as the program's UTF-8 text.
std::string DeviceTextOf(std::string_view bytes);

// One answer as the device gave it: code 0 when the session was cancelled.
struct DeviceAnswer {
    int code = 0;
    std::string statusLine;  // decoded
    std::string body;        // as received
    bool challenge = false;  // a 401 handed back: the request is to be sent again
};

// A device answer outside the 2xx range that is neither a followed redirect nor a challenge handed
// back: the message is the answer's status line ("HTTP/1.1 404 Not Found"). ErrorKind::Io.
class HttpProtocolError : public Error {
  public:
    HttpProtocolError(int code, const std::string& statusLine);
    int code() const { return code_; }

  private:
    int code_;
};

// The client's answer to a challenge for a request that carried an empty login and password:
// true with the next credential set's pair in `login` and `password`; false when none is left
// (the request then fails with the protocol error 401).
bool HttpAuthorization(CredentialSource& credentials, std::string& login, std::string& password);

// The path of the write-permission test for an upload path: the part after "name=" up to its
// first "&" is cut after its last "/" (a backslash is no separator) and "tmp.tmp" appended. A path
// without "name=" comes back unchanged.
std::string WriteCheckUrl(std::string_view path);

// The request operations of one HTTP session on `thread`'s link fields (FScheme, FHost,
// FHttpPort, FProxyHost, FProxyPort, FProxyUser, FProxyPassword, FAutoWaitMs). The session has
// one such object: it makes the session's client at its first request, releases it when it goes
// away, and remembers whether the session's write-permission test was made.
class DeviceRequests {
  public:
    // `thread` and `credentials` must outlive the object.
    DeviceRequests(UpdateThread& thread, CredentialSource& credentials);
    ~DeviceRequests();
    DeviceRequests(const DeviceRequests&) = delete;
    DeviceRequests& operator=(const DeviceRequests&) = delete;

    // FScheme + "://" + FHost, ":" + FHttpPort unless it is 80, then the path as given.
    std::string BuildUrl(std::string_view path) const;

    // Makes the client if there is none (and registers it for Cancel), then configures it and
    // logs "ProxyServer=", "ProxyPort=", "ProxyUsername=", "Host=" and "Port=" (level "i"). The
    // request's login and password become the current pair. Runs before every request.
    void PrepareClient();

    // One GET; a challenge (401) handed back by the client is re-sent with the pair it took up.
    // Throws Error(Format) "Ошибка с кодом " + code + "\r\n" + status line for an answer other
    // than 200, HttpProtocolError (see above; also for the fourth 401 handed back by one client or
    // a declined HttpAuthorization) and HttpError for a connection failure. Empty answer when the
    // session is cancelled. The answer may be `limit` bytes long.
    std::string RequestGet(std::string_view path, std::int64_t limit = kTextAnswerLimit);

    // One PUT of `stream` from `offset` to its end, streamed in pieces while OnHttpWork follows
    // (and, from then on, every transfer of this client). First, unless the write-permission test
    // was made in this session or this is a firmware package for a device of 12.141 or later,
    // CheckWriteAccess on WriteCheckUrl(path). No re-send after a 401. Throws as RequestGet, and
    // Error(Format) "Неожиданный ответ:\r\n" + answer when the answer does not contain the number
    // of bytes sent in decimal; Error(OutOfRange) for an offset outside the stream. Empty answer,
    // without checks, when the session is cancelled.
    std::string RequestPut(std::string_view path, Stream& stream, std::int64_t offset);

    // One GET (PrepareClient first) without a status check and without log lines: a challenge
    // handed back arrives as code 401 with `challenge` set, an answer outside 2xx (also the fourth
    // 401, which is no challenge) as its code and status line. Connection failures throw HttpError.
    DeviceAnswer RequestAnswer(std::string_view path, std::int64_t limit = kTextAnswerLimit);

    // The write-permission test: a PUT with an empty body, re-sent while the answer is 401; then
    // WriteChecked() holds. A refusal arrives as HttpProtocolError.
    std::string CheckWriteAccess(std::string_view path);

    // Whether the write-permission test of this session was made; false for a new object.
    // SetWriteChecked(true) lets uploads go without it (tests of the uploads themselves).
    bool WriteChecked() const { return writeChecked_; }
    void SetWriteChecked(bool checked) { writeChecked_ = checked; }

    // RequestGet / RequestPut, repeated while they fail with a connection failure (HttpError of
    // TimedOut, Refused or ClosedByPeer: "Connection timed out.", "Connection refused.",
    // "Connection Closed Gracefully."), each such failure logged (level "<="): at least six
    // attempts, and more while FAutoWaitMs milliseconds have not passed since the first; in
    // automatic mode (FAutoWaitMs > 0) one second's pause between the attempts after the sixth.
    // The last failure propagates unlogged; any other error at once, also a device's answer that
    // merely contains one of those texts. Cancel ends the loop (and its pause) with an empty
    // answer.
    std::string GetWithRetry(std::string_view path, std::int64_t limit = kTextAnswerLimit);
    // GetWithRetry whose answer goes to `sink` as it arrives instead of being returned (a file read
    // back, compared without being held); the log shows it as RequestGet's would. False when the
    // session was cancelled.
    bool GetIntoWithRetry(std::string_view path, HttpBodySink& sink, std::int64_t limit);
    std::string PutWithRetry(std::string_view path, Stream& stream, std::int64_t offset);
    // PutWithRetry from offset 0; the answer is dropped.
    void PutFile(std::string_view path, Stream& stream);

    // Releases the client (the next request makes a new one).
    void ReleaseClient() noexcept;

    // Trusted issuers besides the system's store (the installation's CA file, the build's stored
    // one); empty: none.
    std::filesystem::path caFile;
    std::filesystem::path storedCaFile;
    // The millisecond tick count the retry rule measures with (a steady clock).
    std::function<std::uint32_t()> tickCount;

  private:
    std::shared_ptr<TIdHTTPmod> Prepare();
    std::string Get(std::string_view path, std::int64_t limit, HttpBodySink* sink);
    template <typename Operation>
    std::string Retry(const Operation& operation);

    UpdateThread& thread_;
    CredentialSource& credentials_;
    // The client lives in the session (UpdateThread::SetHttpClient); discarding it there ends it.
    std::weak_ptr<TIdHTTPmod> client_;
    bool writeChecked_ = false;
};

}  // namespace kviron
