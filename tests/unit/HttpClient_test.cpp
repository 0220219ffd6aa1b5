/*
 * Runs HttpClient against real sockets on the loopback interface and checks what it sends, what it
 * returns and how it reports failure. LoopbackHttpServer plays a working server or proxy,
 * RawListener a peer that closes, resets or stays silent, and TestPki makes certificates for the
 * TLS test. Upload bodies come from streams that record their reads or hold no real data, and
 * FailureOf turns a thrown HttpError into a value to compare. Tests that must act on a request
 * while it blocks run it through std::async, with the client and body declared before the future
 * so that they outlive the request.
 */
#include "platform/HttpClient.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "platform/TcpLink.h"
#include "platform/TempFolder.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/unit/OwnSockets.h"

namespace kviron {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::RawListener;
using testing::RefusedPort;

// The i / 251 term shifts the pattern, so that it does not repeat every 256 bytes: byte 0 is 0,
// but byte 256 is 1792 + 1 = 1793, which is 1 after the cast. A block that is lost, doubled or
// swapped therefore changes the content even where its size is a power of two.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251));
    return bytes;
}

// Built from iterators, so zero bytes in the middle do not cut the text short.
std::string AsText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A memory stream that records how much each read asked for and how often it was rewound.
class RecordingStream : public MemoryStream {
  public:
    using MemoryStream::MemoryStream;
    std::size_t Read(std::span<std::uint8_t> out) override {
        largestRead = std::max(largestRead, out.size());
        return MemoryStream::Read(out);
    }
    // Counts only absolute seeks to the offset in start, the place where the body begins; a seek
    // to anywhere else is passed on uncounted.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        if (origin == SeekOrigin::Begin && offset == start) ++rewinds;
        return MemoryStream::Seek(offset, origin);
    }
    std::size_t largestRead = 0;
    // To be set by a test that uploads from the middle of the stream, before the request is made.
    std::int64_t start = 0;
    int rewinds = 0;
};

// A long stream of zero bytes that exists only as a size.
class ZeroStream : public Stream {
  public:
    // A dataEnd below size makes a stream that promises more than it delivers: Size() reports size
    // while reads run dry at dataEnd. Left negative, the two are the same.
    explicit ZeroStream(std::int64_t size, std::int64_t dataEnd = -1)
        : size_(size), dataEnd_(dataEnd < 0 ? size : dataEnd) {}
    // Gives what is left before dataEnd, at most the size of the buffer. The lower bound of 0
    // covers a position at or past the end, where the difference would turn into a huge unsigned
    // count.
    std::size_t Read(std::span<std::uint8_t> out) override {
        const auto n = static_cast<std::size_t>(
            std::clamp<std::int64_t>(dataEnd_ - position_, 0, std::int64_t(out.size())));
        std::fill_n(out.begin(), n, 0);
        position_ += std::int64_t(n);
        return n;
    }
    void Write(std::span<const std::uint8_t>) override { throw Error(ErrorKind::Io, "read-only"); }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        position_ = (origin == SeekOrigin::Begin     ? 0
                     : origin == SeekOrigin::Current ? position_
                                                     : size_) +
                    offset;
        return position_;
    }
    std::int64_t Size() const override { return size_; }

  private:
    std::int64_t size_, dataEnd_, position_ = 0;
};

// Only HttpError is caught; another exception passes through to the caller, or to get() of the
// future when the request runs in std::async. A request that succeeds is recorded as a test
// failure, so a caller that expects Other cannot mistake the returned value for a pass.
HttpFailure FailureOf(const std::function<void()>& request, std::string* message = nullptr) {
    try {
        request();
    } catch (const HttpError& error) {
        if (message != nullptr) *message = error.what();
        return error.failure();
    }
    ADD_FAILURE() << "the request did not fail";
    return HttpFailure::Other;
}

TEST(HttpClient, DownloadsAndStreamsUploadsInPiecesWithProgress) {
    const std::vector<std::uint8_t> download = Pattern(3 * 1024 * 1024 + 17);
    const std::vector<std::uint8_t> upload = Pattern(5 * 1024 * 1024 + 3);
    LoopbackHttpServer server;
    std::string received;
    // Starts as true so that the check below passes only if the handler ran and found no Expect
    // header.
    bool expectHeader = true;
    server.Server().Get("/file", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(AsText(download), "application/octet-stream");
    });
    server.Server().Put("/file", [&](const httplib::Request& request, httplib::Response& response) {
        received = request.body;
        expectHeader = request.has_header("Expect");
        response.set_content("written " + std::to_string(request.body.size()), "text/plain");
    });
    server.Start();

    HttpClient client;
    std::vector<std::int64_t> progress;
    const auto record = [&](std::int64_t bytes) { progress.push_back(bytes); };
    const HttpResponse got = client.Request(HttpMethod::Get, server.Url("/file"), nullptr, record);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(got.body, AsText(download));
    ASSERT_FALSE(progress.empty());
    // The callback receives running totals, not the size of each piece: they never fall, and the
    // last one equals the whole body.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), std::int64_t(download.size()));

    progress.clear();
    RecordingStream body(upload);
    const HttpResponse put = client.Request(HttpMethod::Put, server.Url("/file"), &body, record);
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, "written " + std::to_string(upload.size()));
    EXPECT_EQ(received, AsText(upload));
    EXPECT_FALSE(expectHeader);
    // Bounds the memory an upload takes: the client may not ask the stream for more than one piece
    // at a time, however long the body is.
    EXPECT_LE(body.largestRead, HttpClient::kUploadPiece);
    // A single report at the end would satisfy the two checks that follow, so several are required
    // for a body of 5 MiB.
    ASSERT_GT(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), std::int64_t(upload.size()));
    const auto type = std::find_if(put.headers.begin(), put.headers.end(),
                                   [](const auto& h) { return h.first == "Content-Type"; });
    ASSERT_NE(type, put.headers.end());
    EXPECT_EQ(type->second, "text/plain");
}

TEST(HttpClient, UploadsFromTheStreamPositionAndRewindsForARedirect) {
    const std::vector<std::uint8_t> file = Pattern(300000);
    LoopbackHttpServer server;
    std::string received;
    int redirects = 0;
    server.Server().Put("/from", [&](const httplib::Request&, httplib::Response& response) {
        ++redirects;
        // Status 307 keeps the method and the body, so the client must send the PUT again and
        // needs the stream back where it started.
        response.status = 307;
        response.set_header("Location", "/to");
    });
    server.Server().Put("/to", [&](const httplib::Request& request, httplib::Response& response) {
        received = request.body;
        response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    server.Server().Get("/loop", [&](const httplib::Request&, httplib::Response& response) {
        ++redirects;
        response.set_redirect("/loop");
    });
    server.Start();

    HttpClient client;
    RecordingStream body(file);
    body.start = 1000;
    // The upload begins at the current position, not at 0: of the 300000 bytes, the last 299000
    // are expected at the server, after the redirect as well.
    body.SetPosition(body.start);
    const HttpResponse got = client.Request(HttpMethod::Put, server.Url("/from"), &body);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(redirects, 1);
    EXPECT_GE(body.rewinds, 1);
    EXPECT_EQ(received, AsText(file).substr(1000));

    redirects = 0;
    EXPECT_EQ(FailureOf([&] { client.Request(HttpMethod::Get, server.Url("/loop")); }),
              HttpFailure::Other);
    // The counter includes the answer to the first request. The client follows kMaxRedirects of
    // them and gives up on the next one, hence one more than the limit.
    EXPECT_EQ(redirects, HttpClient::kMaxRedirects + 1);
}

TEST(HttpClient, SendsBasicAuthenticationWithEveryRequest) {
    LoopbackHttpServer server;
    server.Server().Get("/", [](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization") != "Basic YWRtaW46czNjcmV0") {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"device\"");
        }
        // Sends back the header as it arrived, with a 401 too, so that the test can compare what
        // the client really sent.
        response.set_content(request.get_header_value("Authorization"), "text/plain");
    });
    server.Start();

    struct Case {
        const char* user;
        const char* password;
        int status;
        const char* header;  // as the server received it
    } const cases[] = {
        {"", "", 401, ""},
        {"admin", "wrong", 401, "Basic YWRtaW46d3Jvbmc="},
        {"admin", "s3cret", 200, "Basic YWRtaW46czNjcmV0"},
        {"", "s3cret", 401, "Basic OnMzY3JldA=="},
        {"admin", "", 401, "Basic YWRtaW46"},
    };
    // One client serves all the cases, so each SetCredentials must fully replace the pair before
    // it; a leftover would appear in the echoed header.
    HttpClient client;
    for (const Case& c : cases) {
        client.SetCredentials(c.user, c.password);
        const HttpResponse got = client.Request(HttpMethod::Get, server.Url("/"));
        // A 401 is an ordinary answer with a status and a body. It does not throw, unlike the
        // failures of the connection itself.
        EXPECT_EQ(got.status, c.status) << c.user << ":" << c.password;
        EXPECT_EQ(got.body, c.header) << c.user << ":" << c.password;
        if (c.status == 401) {
            EXPECT_EQ(got.statusLine, "HTTP/1.1 401 Unauthorized");
        }
    }
}

// Each way a connection can fail must give its own HttpFailure and exactly this text, whichever
// method was used. The host name in the last case ends in .invalid, a domain reserved so that it
// never resolves.
TEST(HttpClient, ConnectionFailuresHaveTheirKindAndText) {
    RawListener closing(RawListener::Mode::CloseAtOnce);
    RawListener silent(RawListener::Mode::Hold);
    const auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/x"; };
    struct Case {
        const char* name;
        std::string url;
        HttpMethod method;
        HttpFailure failure;
        const char* text;
    } const cases[] = {
        {"refused", url(RefusedPort()), HttpMethod::Get, HttpFailure::Refused,
         "Connection refused."},
        {"closed", url(closing.Port()), HttpMethod::Get, HttpFailure::ClosedByPeer,
         "Connection Closed Gracefully."},
        {"closed during upload", url(closing.Port()), HttpMethod::Put, HttpFailure::ClosedByPeer,
         "Connection Closed Gracefully."},
        {"no answer", url(silent.Port()), HttpMethod::Get, HttpFailure::TimedOut,
         "Connection timed out."},
        {"unknown host", "http://no-such-host.invalid/x", HttpMethod::Get, HttpFailure::Resolve,
         "Не удалось найти узел no-such-host.invalid"},
    };
    for (const Case& c : cases) {
        // A new client for each case, so that no connection or failure carries over to the next
        // one.
        HttpClient client;
        // The 300 ms keep the case with the silent peer short; that peer takes the connection and
        // sends no answer, so only a timeout can end the request.
        client.SetTimeouts(0ms, 300ms);
        ZeroStream body(8 * 1024 * 1024);
        std::string message;
        EXPECT_EQ(FailureOf([&] { client.Request(c.method, c.url, &body); }, &message), c.failure)
            << c.name;
        EXPECT_EQ(message, c.text) << c.name;
    }
}

// A peer that resets every connection right after accepting it: the reset may arrive while the
// client still sets the connection up or once it sends; either way it is a closed connection
// (which the device layer retries), never another failure.
TEST(HttpClient, AConnectionResetAtOnceIsClosedByThePeer) {
    RawListener resetting(RawListener::Mode::ResetAtOnce);
    const std::string url = "http://127.0.0.1:" + std::to_string(resetting.Port()) + "/x";
    // The moment at which the reset arrives varies from run to run, so one attempt would exercise
    // just one of the possible paths.
    for (int attempt = 0; attempt < 50; ++attempt) {
        HttpClient client;
        std::string message;
        EXPECT_EQ(FailureOf([&] { client.Request(HttpMethod::Get, url); }, &message),
                  HttpFailure::ClosedByPeer)
            << "attempt " << attempt << ": " << message;
        EXPECT_EQ(message, "Connection Closed Gracefully.") << "attempt " << attempt;
    }
}

TEST(HttpClient, InterruptEndsABlockedRequestAndEveryLaterOne) {
    struct Case {
        const char* name;
        HttpMethod method;
    } const cases[] = {{"waiting for the answer", HttpMethod::Get}, {"uploading", HttpMethod::Put}};
    for (const Case& c : cases) {
        RawListener silent(RawListener::Mode::Hold);
        HttpClient client;
        // A gigabyte that costs no memory. The peer does not read it, so the upload is still
        // blocked when the interrupt comes.
        ZeroStream body(std::int64_t{1} << 30);
        auto request = std::async(std::launch::async, [&] {
            return FailureOf([&] {
                client.Request(c.method, "http://127.0.0.1:" + std::to_string(silent.Port()),
                               &body);
            });
        });
        // Waits for the connection before interrupting. Otherwise the interrupt could come before
        // the request began, and the test would not show that a blocked one is woken.
        ASSERT_TRUE(silent.WaitAccepted(1)) << c.name;
        // Interrupt is called from a thread other than the one that runs the request, as it has to
        // work while that one is blocked inside Request.
        std::thread([&client] { client.Interrupt(); }).join();
        // The wait is bounded because get() would block for as long as the request does.
        ASSERT_EQ(request.wait_for(10s), std::future_status::ready) << c.name;
        EXPECT_EQ(request.get(), HttpFailure::Interrupted) << c.name;
        EXPECT_TRUE(client.Interrupted());
        // The interruption is lasting: a later request on this client ends as Interrupted instead
        // of trying the address, where the result would be a connection failure.
        EXPECT_EQ(FailureOf([&] { client.Request(HttpMethod::Get, "http://127.0.0.1:1/"); }),
                  HttpFailure::Interrupted);
    }
}

// The client's connection to a peer on `port` once it is made (bounded); -1 when none came.
int ClientSocketTo(int port) {
    // The request runs on another thread, so its socket may not exist yet. With 5000 tries and a
    // pause of 1 ms after each, the search gives up after at least 5 seconds.
    for (int i = 0; i < 5000; ++i) {
        const int socket = testing::OwnTcpSocket(port);
        if (socket >= 0) return socket;
        std::this_thread::sleep_for(1ms);
    }
    return -1;
}

TEST(HttpClient, EveryConnectionProbesWithTheLinkTimes) {
    RawListener silent(RawListener::Mode::Hold);
    HttpClient client;
    auto request = std::async(std::launch::async, [&] {
        return FailureOf([&] {
            client.Request(HttpMethod::Get, "http://127.0.0.1:" + std::to_string(silent.Port()));
        });
    });
    const int socket = ClientSocketTo(silent.Port());
    // EXPECT and not ASSERT: leaving the test here would skip the interrupt below, and the
    // destructor of the future would then wait for a request that nothing ends.
    EXPECT_GE(socket, 0);
    if (socket >= 0) {
        EXPECT_EQ(testing::KeepAliveOf(socket), testing::ExpectedKeepAlive(LinkKeepAlive()));
    }
    // The silent peer gives no answer, so this is what ends the request. Its result also confirms
    // that it was still waiting while the socket was examined.
    client.Interrupt();
    ASSERT_EQ(request.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(request.get(), HttpFailure::Interrupted);
}

// A peer that takes none of an upload is given up on after the keep-alive time, as one that no
// longer acknowledges would be (only the first can be made on loopback): the request ends as a
// lost peer, which the device layer does not send again on the dead connection's behalf. The
// connection gets a time of 2 s here instead of the link's two minutes.
TEST(HttpClient, APeerThatTakesNothingForTheKeepAliveTimeIsLost) {
    RawListener silent(RawListener::Mode::Hold);
    HttpClient client;
    // Far more than the socket buffers hold, so sending stalls with data that the peer does not
    // take.
    ZeroStream body(std::int64_t{1} << 30);
    std::string message;
    auto request = std::async(std::launch::async, [&] {
        return FailureOf(
            [&] {
                client.Request(HttpMethod::Put,
                               "http://127.0.0.1:" + std::to_string(silent.Port()) + "/x", &body);
            },
            &message);
    });
    const int socket = ClientSocketTo(silent.Port());
    EXPECT_GE(socket, 0);
    // Changes the live socket from outside the client, after the client has applied its own times
    // to it.
    if (socket >= 0) SetKeepAlive(socket, TcpKeepAlive{1, 1, 1});
    // The interrupt comes before the wait, because the wait has no limit of its own and would hang
    // on a connection that the system keeps.
    if (request.wait_for(20s) != std::future_status::ready) {
        client.Interrupt();
        request.wait();
        FAIL() << "the system kept a connection whose peer took nothing for 20 s";
    }
    EXPECT_EQ(request.get(), HttpFailure::PeerLost);
    // The text still names the times of LinkKeepAlive(): the client composes it from its own
    // setting and does not know that the test shortened those of the socket.
    EXPECT_EQ(message,
              "Соединение с узлом 127.0.0.1 разорвано: " + PeerSilentReason(LinkKeepAlive()));
}

TEST(HttpClient, ABodyStreamEndingEarlyOrAnOverlongAnswerEndsTheRequest) {
    LoopbackHttpServer server;
    server.Server().Put("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    server.Server().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'a'), "text/plain");
    });
    server.Start();
    HttpClient client;
    // Promises 100000 bytes and ends after 50000. This is an error of the local stream, so it must
    // surface as a plain Error of kind Io, which a caller can tell apart from a lost connection.
    ZeroStream shortBody(100000, 50000);
    try {
        client.Request(HttpMethod::Put, server.Url("/"), &shortBody);
        ADD_FAILURE() << "the upload did not fail";
    } catch (const HttpError&) {
        ADD_FAILURE() << "the stream's end is not a connection failure";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Io);
    }
    // The limit is inclusive: an answer of 5000 bytes is refused at 4999 and accepted whole at
    // 5000. The same client is used after both failures, so neither may leave it unusable.
    client.SetMaxBodySize(4999);
    EXPECT_EQ(FailureOf([&] { client.Request(HttpMethod::Get, server.Url("/")); }),
              HttpFailure::TooLarge);
    client.SetMaxBodySize(5000);
    const HttpResponse whole = client.Request(HttpMethod::Get, server.Url("/"));
    EXPECT_EQ(whole.body.size(), 5000u);
    // Checks the capacity as well as the size: a string that grows by doubling could reserve well
    // beyond the limit while its content stays within it.
    EXPECT_LE(whole.body.capacity(), 5000u) << "the answer took more memory than its limit";
}

// A sink sees the final answer only: a followed redirect's answer begins anew. The limit counts
// the bytes a sink took.
TEST(HttpClient, ABodySinkTakesTheFinalAnswerAsItArrives) {
    struct Collector : HttpBodySink {
        // Clearing here is what drops anything taken from an earlier answer, so the collected
        // bytes belong to the latest one alone.
        void Begin() override {
            ++begun;
            bytes.clear();
        }
        void Take(std::span<const std::uint8_t> piece) override {
            bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        }
        int begun = 0;
        std::string bytes;
    };
    LoopbackHttpServer server;
    std::string content(100000, 'c');
    // Distinct first and last bytes show a lost or shifted end, which a run of equal characters
    // would hide unless the length changed too.
    content.front() = 'a';
    content.back() = 'z';
    server.Server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/");
        // The redirect has a body of its own. Were it passed on without a new Begin, the collected
        // bytes would start with this text.
        response.set_content("moved here", "text/plain");
    });
    server.Server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(content, "application/octet-stream");
    });
    server.Start();
    HttpClient client;
    Collector sink;
    const HttpResponse response =
        client.Request(HttpMethod::Get, server.Url("/moved"), nullptr, {}, &sink);
    // Once for the redirect and once for the answer it leads to. Checked before the second
    // request, since the counter is not reset.
    EXPECT_EQ(sink.begun, 2);
    EXPECT_EQ(sink.bytes, content);
    // With a sink, the response keeps no copy of the content, but bodyLength still tells how much
    // arrived.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.bodyLength, 100000);
    // One byte less than the content, so the limit must hold although nothing is collected in the
    // response.
    client.SetMaxBodySize(99999);
    std::string message;
    EXPECT_EQ(
        FailureOf([&] { client.Request(HttpMethod::Get, server.Url("/"), nullptr, {}, &sink); },
                  &message),
        HttpFailure::TooLarge);
    EXPECT_EQ(message, "Ответ длиннее 99999 байт; запрос прерван");
}

TEST(HttpClient, GoesThroughTheProxyWithItsCredentials) {
    LoopbackHttpServer proxy;
    std::string target, proxyAuthorization;
    // The pattern matches whatever target arrives, since a request sent through a proxy carries a
    // complete URL and not just a path.
    proxy.Server().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        target = request.target;
        proxyAuthorization = request.get_header_value("Proxy-Authorization");
        response.set_content("via proxy", "text/plain");
    });
    proxy.Start();

    HttpClient client;
    client.SetProxy({"127.0.0.1", proxy.Port(), "relay", "pr0xy"});
    // The device's name is never resolved here: the proxy receives it.
    const HttpResponse got = client.Request(HttpMethod::Get, "http://device.invalid:8080/crq");
    EXPECT_EQ(got.body, "via proxy");
    // The whole URL, with host and port, reaches the proxy; from a bare path it could not tell
    // which device is meant.
    EXPECT_EQ(target, "http://device.invalid:8080/crq");
    EXPECT_EQ(proxyAuthorization, "Basic cmVsYXk6cHIweHk=");

    client.SetProxy({"127.0.0.1", RefusedPort(), "relay", "pr0xy"});
    std::string message;
    // The URL belongs to a server that is still running, so a direct connection would succeed.
    // Refused shows that the client tried the proxy and did not go round it.
    EXPECT_EQ(FailureOf([&] { client.Request(HttpMethod::Get, proxy.Url("/")); }, &message),
              HttpFailure::Refused);
    // The message may end up in a log or on a screen, so the proxy's password must not be part of
    // it.
    EXPECT_EQ(message.find("pr0xy"), std::string::npos);
}

// A throw-away certificate authority and a server certificate for "localhost" that it signed.
struct TestPki {
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct CertFree {
        void operator()(X509* cert) const { X509_free(cert); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> caKey, serverKey;
    std::unique_ptr<X509, CertFree> caCert, serverCert;

    static std::unique_ptr<EVP_PKEY, KeyFree> NewKey() {
        return std::unique_ptr<EVP_PKEY, KeyFree>(
            EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    }
    // The context names the issuer and the subject, for extensions whose value depends on them.
    // X509_add_ext stores a copy, so the extension made here is freed after it. ASSERT_NE leaves
    // only this function, not the test that called it.
    static void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        ASSERT_NE(extension, nullptr);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Returns the certificate unsigned. The signature covers the extensions, so the caller adds
    // those first and signs last; an extension added afterwards would make the signature invalid.
    static std::unique_ptr<X509, CertFree> NewCert(const char* name, EVP_PKEY* key, X509* issuer,
                                                   long serial) {
        std::unique_ptr<X509, CertFree> cert(X509_new());
        // Versions count from zero, so 2 means X.509 version 3, the one that allows extensions.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
        // Valid from an hour ago until a day from now. The start in the past leaves room for small
        // differences between clocks.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
        X509_set_pubkey(cert.get(), key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
        // Without an issuer the certificate names itself, as a root does. That reads its own
        // subject, so the subject has to be set before this line.
        X509_set_issuer_name(cert.get(),
                             X509_get_subject_name(issuer != nullptr ? issuer : cert.get()));
        return cert;
    }

    // The order matters: both keys exist before the certificates, and the authority's certificate
    // comes before the server's, which takes its issuer name from it.
    TestPki() : caKey(NewKey()), serverKey(NewKey()) {
        caCert = NewCert("Test CA", caKey.get(), nullptr, 1);
        // Together with the key usage below, this is what lets the certificate sign others; a
        // verifier rejects a chain whose issuer is not marked as an authority.
        AddExtension(caCert.get(), caCert.get(), NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(caCert.get(), caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        X509_sign(caCert.get(), caKey.get(), EVP_sha256());
        serverCert = NewCert("localhost", serverKey.get(), caCert.get(), 2);
        AddExtension(serverCert.get(), caCert.get(), NID_subject_alt_name, "DNS:localhost");
        AddExtension(serverCert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
        // Signed with the authority's key, not the server's own, so that a client holding only
        // ca.pem can verify it.
        X509_sign(serverCert.get(), caKey.get(), EVP_sha256());
    }
    void WriteCa(const std::filesystem::path& path) const {
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        PEM_write_X509(file, caCert.get());
        std::fclose(file);
    }
};

TEST(HttpClient, VerifiesTheServerCertificateAndItsName) {
    const TestPki pki;
    const WorkFolder folder;
    const auto caFile = folder.Path() / "ca.pem";
    pki.WriteCa(caFile);
    // The certificate and key are passed as raw pointers while pki keeps owning them; pki is
    // declared before the server and so is destroyed after it.
    LoopbackHttpServer server(
        std::make_unique<httplib::SSLServer>(pki.serverCert.get(), pki.serverKey.get()));
    server.Server().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secure", "text/plain");
    });
    server.Start();

    // One case where all is right and two that each break one thing: the second lacks the
    // authority's certificate, the third uses a name that the certificate does not hold. The
    // reason is looked for in the message, so that the two refusals can be told apart.
    struct Case {
        const char* host;
        bool withCa;
        bool verified;
        const char* reason;  // part of the message
    } const cases[] = {
        {"localhost", true, true, ""},
        {"localhost", false, false, "certificate"},
        {"127.0.0.1", true, false, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        HttpClient client;
        // Without this file the client has no reason to accept the throw-away authority, so the
        // chain cannot be verified and the request must fail.
        if (c.withCa) client.SetCaFile(caFile);
        const std::string url = server.Url("/", c.host, "https");
        if (c.verified) {
            EXPECT_EQ(client.Request(HttpMethod::Get, url).body, "secure") << c.host;
            continue;
        }
        std::string message;
        EXPECT_EQ(FailureOf([&] { client.Request(HttpMethod::Get, url); }, &message),
                  HttpFailure::Tls)
            << c.host;
        EXPECT_NE(message.find(std::string("Сертификат узла ") + c.host), std::string::npos)
            << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace kviron
