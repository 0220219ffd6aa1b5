#include "http/TIdHTTPmod.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

#include "platform/HttpClient.h"
#include "platform/TextEncoding.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/LoopbackHttp.h"

namespace kviron {
namespace {

using namespace std::chrono_literals;
using testing::FakeOperator;
using testing::LoopbackHttpServer;
using testing::RawListener;
using testing::RefusedPort;

// Credentials as the session would offer them: the current pair, and the pairs later advances
// move to (an advance past the last one leaves an empty pair).
class FakeCredentials : public CredentialSource {
  public:
    std::string CurrentLogin() override { return login; }
    std::string CurrentPassword() override { return password; }
    bool NextCredentialSet() override {
        ++advances;
        if (later.empty()) {
            login.clear();
            password.clear();
            return false;
        }
        login = later.front().first;
        password = later.front().second;
        later.erase(later.begin());
        return true;
    }
    std::string login, password;
    std::vector<std::pair<std::string, std::string>> later;
    int advances = 0;
};

std::string Basic(const std::string& login, const std::string& password) {
    const std::string pair = login + ":" + password;
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(pair.data()),
                                       static_cast<int>(pair.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

// What the device's web server saw of one request.
struct Seen {
    std::string method, target, authorization;
    std::size_t bodySize = 0;
};

class DeviceRequestsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HiResClock::Start();
        LogStart("");
        credentials.login = "admin";
        credentials.password = "devpass";
    }

    // A device on loopback: `answer` decides the answer to every request it records.
    void StartDevice(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
        answer_ = std::move(answer);
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            {
                const std::lock_guard<std::mutex> guard(seenLock_);
                seen_.push_back({request.method, request.target,
                                 request.get_header_value("Authorization"), request.body.size()});
            }
            answer_(request, response);
        };
        device.Server().Get(".*", handler);
        device.Server().Put(".*", handler);
        device.Start();
        PointAt(device.Port());
    }
    void PointAt(int port) {
        thread->FScheme = "HTTP";
        thread->FHost = "127.0.0.1";
        thread->FHttpPort = port;
        thread->FProxyPort = 80;
    }
    std::vector<Seen> SeenRequests() {
        const std::lock_guard<std::mutex> guard(seenLock_);
        return seen_;
    }
    std::vector<std::string> SeenAuthorizations() {
        std::vector<std::string> result;
        for (const Seen& s : SeenRequests()) result.push_back(s.authorization);
        return result;
    }
    // Texts of the log lines with the tag ("i", "=>", "<=").
    static std::vector<std::string> Logged(std::string_view tag) {
        std::vector<std::string> texts;
        for (const std::string& line : LogLines()) {
            const std::size_t first = line.find('\t');
            const std::size_t second = line.find('\t', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            if (std::string_view(line).substr(first + 1, second - first - 1) == tag) {
                texts.push_back(line.substr(second + 1));
            }
        }
        return texts;
    }
    // Runs the session's main-thread steps until `done` holds; false after ten seconds.
    bool Pump(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ui.PumpUntil(done, 10ms);
        }
        return true;
    }
    static bool LogMentions(std::string_view text) {
        for (const std::string& line : LogLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    FakeOperator ui;
    std::shared_ptr<UpdateThread> thread = UpdateThread::Create(ui);
    FakeCredentials credentials;
    LoopbackHttpServer device;

  private:
    std::function<void(const httplib::Request&, httplib::Response&)> answer_;
    std::mutex seenLock_;
    std::vector<Seen> seen_;
};

void Unauthorized(httplib::Response& response) {
    response.status = 401;
    response.set_header("WWW-Authenticate", "Basic realm=\"KVIRON\"");
}

TEST_F(DeviceRequestsTest, BuildsAddressesAndSendsBackslashesAsSlashes) {
    struct Case {
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* address;
    } const cases[] = {
        {"HTTPS", "kviron", 8080, "\\crq?req=dev_info", "HTTPS://kviron:8080\\crq?req=dev_info"},
        {"HTTP", "10.0.0.7", 80, "\\crq?req=version", "HTTP://10.0.0.7\\crq?req=version"},
        {"HTTPS", "kviron", 443, "\\crq", "HTTPS://kviron:443\\crq"},
    };
    for (const Case& c : cases) {
        thread->FScheme = c.scheme;
        thread->FHost = c.host;
        thread->FHttpPort = c.port;
        EXPECT_EQ(DeviceRequests(*thread, credentials).BuildUrl(c.path), c.address);
    }

    StartDevice([](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    DeviceRequests requests(*thread, credentials);
    EXPECT_EQ(requests.RequestGet("\\crq?req=getfile&name=\\tmp.tmp"), "ok");
    EXPECT_EQ(requests.RequestGet("\\crq?req=getfile&name=my file"), "ok");
    const std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/crq?req=getfile&name=/tmp.tmp");
    EXPECT_EQ(seen[1].target, "/crq?req=getfile&name=my%20file");
    EXPECT_EQ(Logged("=>").front(), "HTTP://127.0.0.1:" + std::to_string(device.Port()) +
                                        "\\crq?req=getfile&name=\\tmp.tmp");
    EXPECT_EQ(Logged("<=").front(), "ok");
}

// The device speaks Windows-1251: names and the pair go out in it, answers and status lines come
// back decoded for the log and the messages, while the answer itself stays the device's bytes.
TEST_F(DeviceRequestsTest, TextsCrossToTheDeviceInItsCodePage) {
    const std::string cp1251Answer = "\xEE\xF8\xE8\xE1\xEA\xE0";  // "ошибка"
    StartDevice([&](const httplib::Request& request, httplib::Response& response) {
        if (request.target.find("missing") != std::string::npos) {
            response.status = 404;
            response.set_content(cp1251Answer, "text/plain");
            return;
        }
        response.set_content(cp1251Answer, "text/plain; charset=windows-1251");
    });
    credentials.login = "админ";
    credentials.password = "секрет";
    DeviceRequests requests(*thread, credentials);
    EXPECT_EQ(requests.RequestGet("\\crq?req=getfile&name=/flash/файл.txt"), cp1251Answer);
    EXPECT_EQ(DeviceTextOf(cp1251Answer), "ошибка");
    const std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/crq?req=getfile&name=/flash/%F4%E0%E9%EB.txt");
    EXPECT_EQ(seen[0].authorization, Basic("\xE0\xE4\xEC\xE8\xED", "\xF1\xE5\xEA\xF0\xE5\xF2"));
    EXPECT_EQ(Logged("<=").back(), "ошибка");

    const DeviceAnswer missing = requests.RequestAnswer("\\crq?req=getfile&name=missing");
    EXPECT_EQ(missing.code, 404);
    EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Not Found");

    // A pair the code page cannot carry fails without naming any of its characters.
    credentials.password = "пароль✓";
    requests.ReleaseClient();
    try {
        requests.RequestGet("\\crq?req=version");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()).find("✓"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(LogMentions("пароль"));
}

TEST(WriteCheckUrl, KeepsTheFolderOfTheNameOnly) {
    struct Case {
        const char* path;
        const char* check;
    } const cases[] = {
        {"\\crq?req=putfile&name=/flash/boot/test.gz",
         "\\crq?req=putfile&name=/flash/boot/tmp.tmp"},
        {"\\crq?req=putfile&name=package.tar&md5=0123abcd", "\\crq?req=putfile&name=tmp.tmp"},
        {"\\crq?req=putfile&name=\\tmp.tmp", "\\crq?req=putfile&name=tmp.tmp"},
        {"\\crq?req=putfile&name=/a/b/c&offset=5&crc=1", "\\crq?req=putfile&name=/a/b/tmp.tmp"},
        {"\\crq?req=reboot", "\\crq?req=reboot"},
    };
    for (const Case& c : cases) EXPECT_EQ(WriteCheckUrl(c.path), c.check) << c.path;
}

TEST_F(DeviceRequestsTest, PrepareClientLogsTheLinkButNoPassword) {
    thread->FHost = "kviron.local";
    thread->FHttpPort = 8080;
    thread->SetProxyAddress("http://relay:pr0xy@proxy.local:3128");
    DeviceRequests requests(*thread, credentials);
    requests.PrepareClient();
    EXPECT_EQ(Logged("i"),
              (std::vector<std::string>{"ProxyServer=proxy.local", "ProxyPort=3128",
                                        "ProxyUsername=relay", "Host=kviron.local", "Port=8080"}));
    EXPECT_FALSE(LogMentions("pr0xy"));
    EXPECT_FALSE(LogMentions("devpass"));
}

TEST_F(DeviceRequestsTest, AChallengeIsReSentWithThePairCurrentAtThatMoment) {
    std::string accepted = Basic("admin", "devpass");
    StartDevice([&](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization") != accepted) return Unauthorized(response);
        response.set_content("12 150", "text/plain");
    });
    DeviceRequests requests(*thread, credentials);
    EXPECT_EQ(requests.RequestGet("\\crq?req=version"), "12 150");

    // The credentials move on (the next set of the table): the client keeps sending the pair it
    // took until the device challenges it, then re-sends with the new one.
    credentials.login = "service";
    credentials.password = "s3rv1ce";
    accepted = Basic("service", "s3rv1ce");
    EXPECT_EQ(requests.GetWithRetry("\\crq?req=dev_info"), "12 150");
    EXPECT_EQ(SeenAuthorizations(),
              (std::vector<std::string>{Basic("admin", "devpass"), Basic("admin", "devpass"),
                                        Basic("service", "s3rv1ce")}));

    // A discarded client (other personal credentials): the new client sends the current pair at
    // once.
    credentials.login = "operator";
    credentials.password = "op";
    accepted = Basic("operator", "op");
    thread->SetHttpClient(nullptr);
    EXPECT_EQ(requests.RequestGet("\\crq?req=ident"), "12 150");
    EXPECT_EQ(SeenAuthorizations().back(), Basic("operator", "op"));
    EXPECT_EQ(SeenAuthorizations().size(), 4u);

    // No pair at all: the first challenge asks for the next credential set.
    thread->SetHttpClient(nullptr);
    credentials.login.clear();
    credentials.password.clear();
    credentials.later = {{"table", "t4ble"}};
    accepted = Basic("table", "t4ble");
    EXPECT_EQ(requests.RequestGet("\\crq?req=version"), "12 150");
    const std::vector<std::string> sent = SeenAuthorizations();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[4], "");
    EXPECT_EQ(sent[5], Basic("table", "t4ble"));
    EXPECT_EQ(credentials.advances, 1);
    for (const char* password : {"devpass", "s3rv1ce", "t4ble"}) {
        EXPECT_FALSE(LogMentions(password)) << password;
    }
}

TEST_F(DeviceRequestsTest, TheFourthChallengeOrADeclinedOneFailsTheRequest) {
    StartDevice([](const httplib::Request&, httplib::Response& response) {
        Unauthorized(response);
        response.set_content("denied", "text/plain");
    });
    DeviceRequests requests(*thread, credentials);
    for (int round = 1; round <= 2; ++round) {
        try {
            requests.RequestGet("\\crq?req=version");
            ADD_FAILURE() << "no error";
        } catch (const HttpProtocolError& error) {
            EXPECT_EQ(error.code(), 401);
            EXPECT_STREQ(error.what(), "HTTP/1.1 401 Unauthorized");
        }
        // Three challenges handed back and re-sent, the fourth fails; then the count restarts.
        EXPECT_EQ(SeenRequests().size(), 4u * round);
    }

    // A PUT is not re-sent.
    requests.SetWriteChecked(true);
    MemoryStream body(std::vector<std::uint8_t>(10, 'x'));
    try {
        requests.RequestPut("\\crq?req=putfile&name=a", body, 0);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Ошибка с кодом 401\r\nHTTP/1.1 401 Unauthorized");
    }
    EXPECT_EQ(SeenRequests().size(), 9u);

    // The table is exhausted: the pair sent is the old one, the current one is empty, and the
    // challenge finds no further set.
    credentials.login.clear();
    credentials.password.clear();
    EXPECT_THROW(requests.RequestGet("\\crq?req=version"), HttpProtocolError);
    EXPECT_EQ(SeenRequests().size(), 10u);
    EXPECT_EQ(SeenAuthorizations().back(), Basic("admin", "devpass"));
    EXPECT_EQ(credentials.advances, 1);
}

TEST_F(DeviceRequestsTest, AnAnswerTellsAChallengeFromTheFourth401) {
    StartDevice(
        [](const httplib::Request&, httplib::Response& response) { Unauthorized(response); });
    DeviceRequests requests(*thread, credentials);
    for (int i = 0; i < 3; ++i) {
        const DeviceAnswer answer = requests.RequestAnswer("\\channels.htm");
        EXPECT_EQ(answer.code, 401);
        EXPECT_TRUE(answer.challenge);
    }
    // The fourth is the protocol error: sending it again would only start the count anew.
    const DeviceAnswer fourth = requests.RequestAnswer("\\channels.htm");
    EXPECT_EQ(fourth.code, 401);
    EXPECT_FALSE(fourth.challenge);
    EXPECT_EQ(fourth.statusLine, "HTTP/1.1 401 Unauthorized");
}

TEST_F(DeviceRequestsTest, AnswersOtherThan200AreErrors) {
    StartDevice([](const httplib::Request& request, httplib::Response& response) {
        response.status = std::stoi(request.get_param_value("status"));
    });
    DeviceRequests requests(*thread, credentials);
    struct Case {
        int status;
        const char* message;
        bool protocolError;
    } const cases[] = {
        {204, "Ошибка с кодом 204\r\nHTTP/1.1 204 No Content", false},
        {404, "HTTP/1.1 404 Not Found", true},
        {500, "HTTP/1.1 500 Internal Server Error", true},
    };
    for (const Case& c : cases) {
        try {
            requests.RequestGet("\\crq?status=" + std::to_string(c.status));
            ADD_FAILURE() << c.status;
        } catch (const HttpProtocolError& error) {
            EXPECT_TRUE(c.protocolError) << c.status;
            EXPECT_EQ(error.code(), c.status);
            EXPECT_STREQ(error.what(), c.message);
        } catch (const Error& error) {
            EXPECT_FALSE(c.protocolError) << c.status;
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST_F(DeviceRequestsTest, AnUploadMovesTheBarAndItsAnswerMustNameTheLength) {
    std::string answer;
    std::string received;
    StartDevice([&](const httplib::Request& request, httplib::Response& response) {
        received = request.body;
        response.set_content(answer, "text/plain");
    });
    DeviceRequests requests(*thread, credentials);
    requests.SetWriteChecked(true);
    std::vector<std::uint8_t> bytes(1048576);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 253);
    MemoryStream file(bytes);
    thread->FTotalBytes = file.Size();

    // The device answers in Windows-1251; the answer comes back as received, the log decodes it.
    answer = Utf8ToWindows1251("Записано 1048576 байт");
    EXPECT_EQ(requests.RequestPut("\\crq?req=putfile&name=a.bin", file, 0), answer);
    EXPECT_EQ(received, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(thread->FFileBytesDone, 1048576);
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_EQ(ui.progress.back(), (std::pair<long long, long long>{1048576, 1048576}));
    EXPECT_EQ(Logged("=>").back(),
              "Запись файла в HTTP://127.0.0.1:" + std::to_string(device.Port()) +
                  "\\crq?req=putfile&name=a.bin");
    EXPECT_EQ(Logged("<=").back(), "Записано 1048576 байт");

    // From an offset: the rest of the stream, and the answer names the length of that part.
    answer = "OK 48576";
    EXPECT_EQ(requests.RequestPut("\\crq?req=putfile&name=a.bin", file, 1000000), answer);
    EXPECT_EQ(received, std::string(bytes.begin() + 1000000, bytes.end()));

    answer = "OK";
    try {
        requests.RequestPut("\\crq?req=putfile&name=a.bin", file, 0);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Format);
        EXPECT_STREQ(error.what(), "Неожиданный ответ:\r\nOK");
    }
    EXPECT_THROW(requests.RequestPut("\\crq?req=putfile&name=a.bin", file, file.Size() + 1), Error);
}

TEST_F(DeviceRequestsTest, TheWritePermissionTestRunsOnceBeforeTheFirstUpload) {
    struct Case {
        UpdateKind kind;
        std::int32_t version;
        bool tested;
    } const cases[] = {
        {ukFirmware, 0xC008C, true},      // 12.140
        {ukFirmware, 0xC008D, false},     // 12.141
        {ukFirmware, 0x640000, false},    // 100.0
        {ukApplets, 0xC008D, true},       // applets are tested on any version
        {ukSystemImage, 0x640000, true},  // so are system images
    };
    StartDevice([](const httplib::Request& request, httplib::Response& response) {
        response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    const std::string check = "/crq?req=putfile&name=/flash/tmp.tmp";
    const std::string upload = "/crq?req=putfile&name=/flash/a.gz";
    for (const Case& c : cases) {
        const std::size_t before = SeenRequests().size();
        thread->FUpdateKind = c.kind;
        thread->FDevice.FDeviceVersion = c.version;
        DeviceRequests requests(*thread, credentials);
        EXPECT_FALSE(requests.WriteChecked());
        MemoryStream file(std::vector<std::uint8_t>(5000, 'k'));
        requests.RequestPut("\\crq?req=putfile&name=/flash/a.gz", file, 0);
        // The test belongs to the session, not to its client: a new client does not repeat it.
        requests.ReleaseClient();
        requests.RequestPut("\\crq?req=putfile&name=/flash/a.gz", file, 0);
        const std::vector<Seen> seen = SeenRequests();
        std::vector<std::string> targets;
        for (std::size_t i = before; i < seen.size(); ++i) {
            targets.push_back(seen[i].target + " " + std::to_string(seen[i].bodySize));
        }
        std::vector<std::string> expected = {upload + " 5000", upload + " 5000"};
        if (c.tested) expected.insert(expected.begin(), check + " 0");
        EXPECT_EQ(targets, expected) << int(c.kind) << " " << c.version;
        EXPECT_EQ(requests.WriteChecked(), c.tested);
    }
    EXPECT_EQ(Logged("=>").front(),
              "Проверка возможности записи в HTTP://127.0.0.1:" + std::to_string(device.Port()) +
                  "\\crq?req=putfile&name=/flash/tmp.tmp");
}

TEST_F(DeviceRequestsTest, ARefusedWritePermissionTestEndsTheUpload) {
    StartDevice([](const httplib::Request& request, httplib::Response& response) {
        if (request.target.ends_with("tmp.tmp")) response.status = 403;
        response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    DeviceRequests requests(*thread, credentials);
    MemoryStream file(std::vector<std::uint8_t>(100, 'k'));
    EXPECT_THROW(requests.RequestPut("\\crq?req=putfile&name=a.gz", file, 0), HttpProtocolError);
    EXPECT_EQ(SeenRequests().size(), 1u);
}

TEST_F(DeviceRequestsTest, ConnectionFailuresAreTriedSixTimesInteractively) {
    RawListener closing(RawListener::Mode::CloseAtOnce);
    struct Case {
        const char* name;
        int port;
        bool put;
        const char* text;
    } const cases[] = {
        {"refused GET", RefusedPort(), false, "Connection refused."},
        {"closed PUT", closing.Port(), true, "Connection Closed Gracefully."},
    };
    for (const Case& c : cases) {
        LogStart("");
        PointAt(c.port);
        thread->FAutoWaitMs = 0;
        DeviceRequests requests(*thread, credentials);
        requests.SetWriteChecked(true);
        std::uint32_t tick = 0;
        requests.tickCount = [&tick] { return tick++; };  // every reading one millisecond later
        MemoryStream file(std::vector<std::uint8_t>(100000, 'k'));
        try {
            if (c.put) {
                requests.PutFile("\\crq?req=putfile&name=a.gz", file);
            } else {
                requests.GetWithRetry("\\crq?req=version");
            }
            ADD_FAILURE() << c.name;
        } catch (const HttpError& error) {
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
        EXPECT_EQ(Logged("=>").size(), 6u) << c.name;
        EXPECT_EQ(Logged("<="), std::vector<std::string>(5, c.text)) << c.name;
    }

    // Any other failure is not retried.
    LogStart("");
    PointAt(RefusedPort());
    thread->FScheme = "HTTPX";
    DeviceRequests requests(*thread, credentials);
    EXPECT_THROW(requests.GetWithRetry("\\crq?req=version"), HttpError);
    EXPECT_EQ(Logged("=>").size(), 1u);
}

// The kind of the failure decides, not its text: an answer that names a connection failure is
// the device's answer, and it is not sent again.
TEST_F(DeviceRequestsTest, AnAnswerNamingAConnectionFailureIsNotRetried) {
    StartDevice([](const httplib::Request&, httplib::Response& response) {
        response.set_content("Connection refused.", "text/plain");
    });
    DeviceRequests requests(*thread, credentials);
    requests.SetWriteChecked(true);
    MemoryStream file(std::vector<std::uint8_t>(100, 'k'));
    try {
        requests.PutFile("\\crq?req=putfile&name=a.gz", file);
        ADD_FAILURE() << "the answer without the length was taken";
    } catch (const HttpError&) {
        ADD_FAILURE() << "a device's answer became a connection failure";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Format);
        EXPECT_STREQ(error.what(), "Неожиданный ответ:\r\nConnection refused.");
    }
    EXPECT_EQ(SeenRequests().size(), 1u);
    EXPECT_TRUE(Logged("<=").empty());
}

TEST_F(DeviceRequestsTest, AutomaticModePausesBetweenAttemptsAfterTheSixth) {
    PointAt(RefusedPort());
    thread->FAutoWaitMs = 1500;
    DeviceRequests requests(*thread, credentials);
    EXPECT_THROW(requests.GetWithRetry("\\crq?req=version"), HttpError);
    // Six at once, then one a second until the budget is spent: seven or eight in all, where
    // attempts without a pause would number thousands.
    const std::size_t attempts = Logged("=>").size();
    EXPECT_GE(attempts, 7u);
    EXPECT_LE(attempts, 8u);
    EXPECT_EQ(Logged("<=").size(), attempts - 1);
}

TEST_F(DeviceRequestsTest, CancelEndsARetryLoopAndABlockedRequest) {
    RawListener silent(RawListener::Mode::Hold);
    const int refused = RefusedPort();
    struct Case {
        const char* name;
        int port;
        bool put;
    } const cases[] = {
        {"pause between attempts", refused, false},
        {"waiting for the answer", silent.Port(), false},
        {"uploading", silent.Port(), true},
    };
    for (const Case& c : cases) {
        LogStart("");
        thread = UpdateThread::Create(ui);
        PointAt(c.port);
        thread->FAutoWaitMs = 600000;
        thread->FTotalBytes = 64 << 20;
        MemoryStream file(std::vector<std::uint8_t>(64 << 20, 'k'));
        DeviceRequests requests(*thread, credentials);
        requests.SetWriteChecked(true);
        const int accepted = silent.Accepted();
        auto answer = std::async(std::launch::async, [&] {
            return c.put ? requests.PutWithRetry("\\crq?req=putfile&name=a", file, 0)
                         : requests.GetWithRetry("\\crq?req=version");
        });
        // Whatever fails below, the request ends before the future waits for it.
        const struct CancelOnExit {
            UpdateThread& session;
            ~CancelOnExit() { session.Cancel(); }
        } cancelOnExit{*thread};
        ASSERT_TRUE(Pump([&] {
            return c.port == refused ? Logged("<=").size() >= 6 : silent.Accepted() > accepted;
        })) << c.name;
        thread->Cancel();
        ASSERT_TRUE(Pump([&] { return answer.wait_for(0s) == std::future_status::ready; }))
            << c.name;
        EXPECT_EQ(answer.get(), "") << c.name;
    }
}

}  // namespace
}  // namespace kviron
