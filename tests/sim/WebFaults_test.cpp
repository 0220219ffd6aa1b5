// The web server's phase faults as its front meets them: which request of a stream a fault
// strikes, how much of it still reaches the device, and the answers it damages; and the endless
// answers as a client over HTTP and HTTPS meets them.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "FloodReading.h"
#include "platform/TextEncoding.h"
#include "sim/OpenSslHandles.h"
#include "sim/Sockets.h"
#include "sim/WebServer.h"

namespace kviron::sim {
namespace {

// The name goes into the query as it stands, so callers that need a backslash escaped pass %5C
// themselves. No body and no Content-Length follow, so the blank line ends the request, and the
// string's size is what the tests expect as forwarded when it passes whole.
std::string Get(std::string_view request, std::string_view name = {}) {
    std::string target = "/crq?req=" + std::string(request);
    if (!name.empty()) target += "&name=" + std::string(name);
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The target starts with a backslash here, unlike the one Get builds. The body cycles through a to
// z, so it holds no line break that could be taken for a head, and the head's length is the whole
// string less `size`.
std::string Put(std::string_view name, std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return "PUT \\crq?req=putfile&name=" + std::string(name) +
           " HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
}

// What the front does with one request: fed whole, then on after each strike as the front does.
struct Outcome {
    // Summed over all steps, so bytes let through after a strike or a reply count too.
    std::size_t forwarded = 0;
    bool close = false;
    std::string strikes;  // "where:what" (with "@body" when in the body), blank-separated
    std::string reply;
    std::string flood;  // the endless answer the reply begins
};

// Feeds all bytes once, then calls Feed with nothing so that the tracker goes on with what it
// already holds. The steps are merged into one Outcome that a test can compare in a single pass.
Outcome Send(RequestTracker& tracker, std::string_view bytes) {
    Outcome o;
    RequestTracker::Step step = tracker.Feed(bytes);
    // The bound keeps a tracker that strikes or replies without end from hanging the test.
    for (int i = 0; i < 10; ++i) {
        // Added before the check for the end, because the last step may carry forwarded bytes or a
        // reply as well.
        o.forwarded += step.forward.size();
        o.reply += step.reply;
        if (step.strike) {
            if (!o.strikes.empty()) o.strikes += ' ';
            // A drop halfway through an upload, for example, is noted as
            // "putfile-middle:drop@body".
            o.strikes +=
                step.strike->where + ":" + step.strike->what + (step.inBody ? "@body" : "");
        }
        if (step.close) o.close = true;
        o.flood = step.flood;
        // Stops on a close, on the start of a flood, on a step with neither strike nor reply, and
        // on a silent strike, after which the front has nothing more to do for the request. Any
        // other strike or reply may have more behind it, such as the rest of a held body.
        if (step.close || !step.flood.empty() || (!step.strike && step.reply.empty()) ||
            (step.strike && step.strike->what == "silent")) {
            break;
        }
        step = tracker.Feed({});
    }
    return o;
}

TEST(WebFaults, EachPhaseStrikesItsRequest) {
    const std::string version = Get("version");
    // 8000 bytes make this upload count as big: the same fault passes over the 100-byte one in the
    // table. The scratch file \tmp.tmp is passed over even at 8000 bytes.
    const std::string bigPut = Put("%5Cflash%5Cboot%5Ckernel.gz", 8000);
    // The head alone, so that a cut at half the body can be written as bigHead.size() + 4000.
    const std::string bigHead = bigPut.substr(0, bigPut.size() - 8000);
    struct Request {
        std::string bytes;
        std::size_t forwarded;  // bytes that reach the device
        bool close;
        // Compared whole with Outcome::strikes, so an empty string demands that no fault struck.
        const char* strikes;
        bool replied401 = false;
        const char* flood = "";
    };
    struct Case {
        const char* name;
        // Phase, fault and number of strikes. With 2 the third matching request passes; with 0
        // both getfile requests of a case are struck.
        std::vector<PhaseFault> faults;
        std::vector<Request> requests;
    } const cases[] = {
        {"drop closes before the request goes on, once",
         {{"version", "drop", 1}},
         {{version, 0, true, "version:drop"}, {version, version.size(), false, ""}}},
        {"silent passes nothing on and keeps the connection",
         {{"dev_info", "silent", 1}},
         {{Get("dev_info"), 0, false, "dev_info:silent"}}},
        {"a storm of two 401s answered by the front, the body of a PUT read but not passed on",
         {{"putfile-first", "401", 2}},
         {{Put("a.gz", 100), 0, false, "putfile-first:401", true},
          {Put("a.gz", 100), 0, false, "putfile-first:401", true},
          {Put("a.gz", 100), Put("a.gz", 100).size(), false, ""}}},
        {"the answer faults let the request through",
         {{"getfile", "truncate", 0}, {"channels", "garble", 1}, {"file_info", "hold", 1}},
         {{Get("getfile", "x"), Get("getfile", "x").size(), false, "getfile:truncate"},
          {"GET /channels.htm HTTP/1.1\r\n\r\n", 30, false, "channels:garble"},
          {Get("file_info", "x"), Get("file_info", "x").size(), false, "file_info:hold"},
          {Get("getfile", "x"), Get("getfile", "x").size(), false, "getfile:truncate"}}},
        {"putfile-middle cuts the first big upload at half its body",
         {{"putfile-middle", "drop", 1}},
         {{Put("small.gz", 100), Put("small.gz", 100).size(), false, ""},
          {Put("\\tmp.tmp", 8000), Put("\\tmp.tmp", 8000).size(), false, ""},
          {bigPut, bigHead.size() + 4000, true, "putfile-middle:drop@body"}}},
        {"putfile-middle holds the rest of the body, which goes on after the hold",
         {{"putfile-middle", "hold", 1}},
         {{bigPut, bigPut.size(), false, "putfile-middle:hold@body"}}},
        {"putfile-first strikes each try of the first file only, never the scratch file",
         {{"putfile-first", "restart", 2}},
         {{Put("\\tmp.tmp", 10), Put("\\tmp.tmp", 10).size(), false, ""},
          {Put("first.gz", 10), 0, true, "putfile-first:restart"},
          {Put("first.gz", 10), 0, true, "putfile-first:restart"},
          {Put("second.gz", 10), Put("second.gz", 10).size(), false, ""}}},
        {"putfile-last strikes the package, the file the device installs",
         {{"putfile-last", "drop", 1}},
         {{Put("a.gz", 10), Put("a.gz", 10).size(), false, ""},
          {Put("%5Cpackage.tar", 10), 0, true, "putfile-last:drop"}}},
        {"the endless answers come from the front, the request never reaching the device",
         {{"version", "endless", 1}, {"putfile-last", "drip", 1}, {"getfile", "endless", 0}},
         {{version, 0, false, "version:endless", false, "endless"},
          {version, version.size(), false, ""},
          {Put("%5Cpackage.tar", 100), 0, false, "putfile-last:drip", false, "drip"},
          {Get("getfile", "x"), 0, false, "getfile:endless", false, "endless"},
          {Get("getfile", "x"), 0, false, "getfile:endless", false, "endless"}}},
        {"putfile-middle strikes at half the body; the rest is read, none of it passed on",
         {{"putfile-middle", "endless", 1}},
         {{bigPut, 0, false, "putfile-middle:endless@body", false, "endless"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultOptions options;
        options.phaseFaults = c.faults;
        // One Faults for the whole case: the strikes used up by one request must still be counted
        // when the next comes on a new tracker.
        Faults faults(options);
        // Each request on a connection of its own, as a closed connection is not used again.
        for (const Request& r : c.requests) {
            RequestTracker tracker(faults, false);
            const Outcome o = Send(tracker, r.bytes);
            // Only the first 60 bytes go into the message, enough to tell the request without
            // printing an 8000-byte body.
            EXPECT_EQ(o.forwarded, r.forwarded) << r.bytes.substr(0, 60);
            EXPECT_EQ(o.close, r.close) << r.bytes.substr(0, 60);
            EXPECT_EQ(o.strikes, r.strikes) << r.bytes.substr(0, 60);
            // Checked in both directions: a 401 that no fault asked for fails the case too.
            EXPECT_EQ(o.reply.starts_with("HTTP/1.1 401 "), r.replied401) << o.reply;
            EXPECT_EQ(o.flood, r.flood);
        }
    }
}

// An endless answer begins once the request's body is whole: a head with status 200 that ends
// the body only with the connection (no length, no chunks).
TEST(WebFaults, EndlessAnswerFollowsTheWholeBody) {
    FaultOptions options;
    options.phaseFaults = {{"putfile-first", "endless", 1}};
    Faults faults(options);
    RequestTracker tracker(faults, false);
    const std::string put = Put("first.gz", 1000);
    // Feeds the head and the first 500 of the 1000 body bytes. The strike is already due here,
    // while the answer has to wait for the rest.
    RequestTracker::Step step = tracker.Feed(std::string_view(put).substr(0, put.size() - 500));
    // An ASSERT, since the next line dereferences the strike.
    ASSERT_TRUE(step.strike);
    EXPECT_EQ(step.strike->what, "endless");
    EXPECT_TRUE(step.forward.empty());
    EXPECT_TRUE(step.reply.empty());
    // No new bytes, so the body is still 500 short and neither reply nor flood may start.
    step = tracker.Feed({});
    EXPECT_TRUE(step.reply.empty());
    EXPECT_TRUE(step.flood.empty());
    // The last 500 bytes complete the body. They are swallowed like the first, and the same step
    // brings the head and names the flood.
    step = tracker.Feed(std::string_view(put).substr(put.size() - 500));
    EXPECT_TRUE(step.forward.empty());
    EXPECT_EQ(step.flood, "endless");
    EXPECT_EQ(step.reply,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\n"
              "Connection: close\r\n\r\n");
}

TEST(WebFaults, RequestsAfterAStruckOneOnTheSameConnectionGoOn) {
    FaultOptions options;
    options.phaseFaults = {{"version", "401", 1}};
    Faults faults(options);
    RequestTracker tracker(faults, false);
    // Both requests in one piece: the second reaches the device whole after the 401.
    const Outcome o = Send(tracker, Get("version") + Get("ident"));
    // Exactly the second request's size: nothing of the struck one may be counted in.
    EXPECT_EQ(o.forwarded, Get("ident").size());
    EXPECT_TRUE(o.reply.starts_with("HTTP/1.1 401 "));
}

TEST(WebFaults, DamagedAnswers) {
    const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n";
    const std::string answer = head + "0123456789";
    // The start of a following answer must not be counted in. With one body byte missing, as in
    // the next check, there is no length at all.
    ASSERT_EQ(AnswerLength(answer + "HTTP/1.1"), answer.size());
    EXPECT_FALSE(AnswerLength(answer.substr(0, answer.size() - 1)));

    // Half of the 10 body bytes stay and the head is left as it was, so a client waits for 5 bytes
    // that don't come.
    const std::string truncated = DamageAnswer(answer, "truncate");
    EXPECT_EQ(truncated, head + "01234");  // the length still promises 10

    const std::string overlong = DamageAnswer(answer, "overlong");
    // 10 + 65536 is 65546. Its five digits replace the two of "10", which gives the 3 extra bytes
    // in the size check below.
    const std::size_t longer = 10 + 65536;
    EXPECT_EQ(AnswerLength(overlong), overlong.size());
    EXPECT_EQ(overlong.size(), head.size() + longer + 3);  // one digit more in the length
    EXPECT_NE(overlong.find("0123456789"), std::string::npos);

    // The status turns into 200 OK and the body is replaced by as many other bytes. The whole is
    // therefore 7 bytes shorter, the difference between "404 Not Found" and "200 OK".
    const std::string garbled = DamageAnswer(answer, "garble");
    EXPECT_TRUE(garbled.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"));
    EXPECT_EQ(garbled.size(),
              answer.size() - std::string("404 Not Found").size() + std::string("200 OK").size());
    EXPECT_EQ(garbled.find("0123456789"), std::string::npos);
    // The last 10 bytes are the body, so the search starts there and skips the line breaks of the
    // head.
    EXPECT_EQ(garbled.find("\r\n", garbled.size() - 10), std::string::npos);

    // An empty body is promised more than it gets.
    EXPECT_EQ(DamageAnswer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "truncate"),
              "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n");
}

// A client of the web server over HTTP or HTTPS (any certificate trusted): one request, then
// the answer read as a stream. Every read waits at most 100 ms.
class WebClient {
  public:
    // Plain HTTP returns early and leaves ssl_ null, which is how Send and Read choose their path.
    // A failed connection or handshake leaves fd_ closed, so callers check Connected() before they
    // send.
    WebClient(int port, bool tls) : fd_(ConnectTcp("127.0.0.1", port, 2000)) {
        if (!fd_.Valid() || !tls) return;
        // Bounds the handshake at 5 s per socket call; a server that doesn't answer would
        // otherwise block SSL_connect for good.
        const timeval limit{5, 0};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // A client context doesn't verify the peer unless told to, so the server's own certificate
        // is accepted.
        context_.reset(SSL_CTX_new(TLS_client_method()));
        ssl_.reset(SSL_new(context_.get()));
        // The SSL object uses the descriptor without owning it; fd_ remains the one that closes
        // it.
        SSL_set_fd(ssl_.get(), fd_.Get());
        if (SSL_connect(ssl_.get()) != 1) fd_.Close();
        // 100000 µs, the 100 ms per read, set after the handshake because that may need longer.
        const timeval wait{0, 100000};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // SSL_get_error also looks at the thread's error queue, so entries left from the handshake
        // could make a later read look failed.
        ERR_clear_error();
    }
    bool Connected() const { return fd_.Valid(); }
    bool Send(const std::string& request) {
        if (!ssl_) return WriteAll(fd_.Get(), Text(request));
        // Without partial writes enabled, SSL_write reports success only for the full length, so a
        // single comparison is enough.
        return SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) ==
               static_cast<int>(request.size());
    }
    // Plain sockets go to ReadStream directly. For TLS the callback turns SSL_read's results into
    // a byte count, 0 for nothing yet, or -1 for the end of the stream.
    testing::Stream Read(std::size_t atLeast, std::chrono::milliseconds limit) {
        if (!ssl_) return testing::ReadStream(fd_.Get(), atLeast, limit);
        return testing::ReadStream(
            [this](char* buffer, std::size_t size) -> ssize_t {
                const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
                if (n > 0) return n;
                // The receive timeout makes the socket read fail with EAGAIN, which OpenSSL passes
                // on as WANT_READ. That is a pause and not an end, so a slow drip must not be
                // reported as closed.
                const bool waited = SSL_get_error(ssl_.get(), n) == SSL_ERROR_WANT_READ ||
                                    (errno == EAGAIN || errno == EWOULDBLOCK);
                ERR_clear_error();
                return waited ? 0 : -1;
            },
            atLeast, limit);
    }
    void Close() {
        ssl_.reset();
        fd_.Close();
    }

  private:
    // A view without a copy: the string has to outlive the write.
    static std::span<const std::uint8_t> Text(const std::string& text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
    // Declared first and so destroyed last: ssl_ and context_ are released while the descriptor is
    // still open.
    Fd fd_;
    OpenSslPtr<SSL_CTX> context_;
    OpenSslPtr<SSL> ssl_;
};

// A web server in this process with the phase faults of the test and a transcript to read.
struct WebFlood : ::testing::Test {
    // Builds the faults before the server that refers to them. A test that calls this again must
    // first destroy the old server, as the old Faults object is replaced here.
    void Start(std::vector<PhaseFault> phaseFaults, bool tls) {
        FaultOptions options;
        options.phaseFaults = std::move(phaseFaults);
        faults = std::make_unique<Faults>(options);
        faults->SetReport(&transcript, false);
        WebSettings settings;
        settings.tls = tls;
        server = std::make_unique<WebServer>(device, *faults, transcript, settings);
        // The port is taken from the first line Start returns, as the digits after its last colon.
        const std::string line = server->Start().front();
        port = std::stoi(line.substr(line.rfind(':') + 1));
    }
    // Stops the server while the device, faults and transcript are still there; a test that failed
    // before Start has no server.
    ~WebFlood() override {
        if (server) server->Stop();
    }
    // The order of the members matters: each is built from earlier ones, and destruction runs
    // backwards, from the server to the file.
    testing::TranscriptFile file;
    Transcript transcript{file.Path()};
    Device device{DeviceProfile{}, std::nullopt, transcript};
    std::unique_ptr<Faults> faults;
    std::unique_ptr<WebServer> server;
    int port = 0;
};

// The same head the tracker test expects. Its size marks where the flood's body starts.
constexpr std::string_view kFloodHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\nConnection: close\r\n"
    "\r\n";

// An endless answer keeps coming at full speed, over HTTP and HTTPS, for a request or an
// upload; a stop request ends it at once although the client reads nothing more.
TEST_F(WebFlood, EndlessAnswerKeepsComingUntilTheServerStops) {
    const std::string package(8000, 'p');
    struct Case {
        bool tls;
        const char* where;
        std::string request;
    } const cases[] = {
        {false, "version", Get("version")},
        {true, "dev_info", Get("dev_info")},
        {false, "putfile-last",
         "PUT /crq?req=putfile&name=%5Cflash%5Cpackage.tar HTTP/1.1\r\nContent-Length: "
         "8000\r\n\r\n" +
             package},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Start({{c.where, "endless", 1}}, c.tls);
        WebClient client(port, c.tls);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(c.request));
        // 2 << 20 is 2097152 bytes, far more than one buffered answer, so reaching it within 10 s
        // shows a steady flow.
        const testing::Stream answer = client.Read(2 << 20, std::chrono::seconds(10));
        EXPECT_FALSE(answer.closed);
        EXPECT_GE(answer.bytes, 2u << 20);
        // An ASSERT, because the substr below needs a text at least as long as the head.
        ASSERT_TRUE(answer.first.starts_with(kFloodHead)) << answer.first.substr(0, 200);
        const std::string body = answer.first.substr(kFloodHead.size());
        // The explicit length 3 keeps the NUL in the search set; without it the string would end
        // before it.
        EXPECT_EQ(body.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
        // It goes on after the first mebibytes.
        EXPECT_GE(client.Read(1 << 20, std::chrono::seconds(10)).bytes, 1u << 20);

        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client's buffer fills
        // The server may be stuck in a write to a client that no longer reads, and Stop has to
        // break that off within a second.
        EXPECT_LT(testing::Took([&] { server->Stop(); }), std::chrono::milliseconds(1000));
        EXPECT_NE(file.Text().find(R"("reason":"stop")"), std::string::npos);
        EXPECT_FALSE(device.ReadFile("\\flash\\package.tar"));  // the upload never got through
        // Must go before the next round's Start replaces the Faults object this server was built
        // with.
        server.reset();
    }
    EXPECT_NE(file.Text().find(R"("fault":"endless","where":"putfile-last","n":1})"),
              std::string::npos);
}

// The client hanging up ends a flood; the device answers the next request as usual.
TEST_F(WebFlood, EndlessAnswerEndsWhenTheClientHangsUp) {
    Start({{"version", "endless", 1}}, false);
    {
        WebClient client(port, false);
        ASSERT_TRUE(client.Send(Get("version")));
        // Leaving the block after this read destroys the client, and that is the hang-up the
        // transcript is then searched for.
        EXPECT_GE(client.Read(1 << 20, std::chrono::seconds(10)).bytes, 1u << 20);
    }
    EXPECT_TRUE(file.WaitFor(R"("reason":"peer")", std::chrono::seconds(2))) << file.Text();
    WebClient client(port, false);
    // The fault's single strike is used up, so the same request now gets the device's answer.
    // Connection: close makes the server end the stream, which `closed` checks below.
    ASSERT_TRUE(client.Send("GET /crq?req=version HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const testing::Stream answer = client.Read(1000, std::chrono::seconds(2));
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(answer.first.ends_with("\r\n\r\n12 150")) << answer.first;
}

// "drip": the same answer at one byte a second, the first at once.
TEST_F(WebFlood, DripSendsAByteASecond) {
    Start({{"ident", "drip", 1}}, false);
    WebClient client(port, false);
    ASSERT_TRUE(client.Send(Get("ident")));
    // 10000 bytes are out of reach at this rate, so the read lasts the full 2.5 s.
    const testing::Stream answer = client.Read(10000, std::chrono::milliseconds(2500));
    EXPECT_FALSE(answer.closed);
    ASSERT_TRUE(answer.first.starts_with(kFloodHead)) << answer.first;
    // Bytes at about 0, 1 and 2 s make 3; the bounds of 2 and 4 allow for one either way. The
    // ASSERT above keeps this unsigned subtraction from wrapping.
    const std::size_t body = answer.bytes - kFloodHead.size();
    EXPECT_GE(body, 2u);
    EXPECT_LE(body, 4u);
}

}  // namespace
}  // namespace kviron::sim
