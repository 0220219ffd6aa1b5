#include "platform/TcpLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/unit/OwnSockets.h"

namespace kviron {
namespace {

using namespace std::chrono_literals;

// How long any step of a test may take before it counts as hanging.
constexpr auto kBound = 5s;
// A call that Close or cancel must end promptly asks for this long.
constexpr int kLongWaitMs = 60000;
// ...and has to return within this.
constexpr auto kPromptly = 2s;

const std::atomic<bool> kNotCancelled{false};

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string Text(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string ErrorText(const std::function<void()>& action, ErrorKind* kind = nullptr) {
    try {
        action();
    } catch (const Error& error) {
        if (kind != nullptr) *kind = error.kind();
        return error.what();
    }
    return "(no error)";
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Loopback address of a family, as a socket address with `port`.
sockaddr_storage Loopback(int family, int port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    }
    return address;
}

socklen_t SizeOf(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

int LocalPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// A plain listening socket on the loopback address of `family`; invalid when the family is not
// available on this machine.
struct RawListener {
    FileDescriptor socket{-1};
    int port = 0;
};

RawListener ListenOn(int family, int backlog = 8) {
    FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return RawListener{};
    const sockaddr_storage address = Loopback(family, 0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), SizeOf(family)) != 0 ||
        ::listen(socket.get(), backlog) != 0) {
        return RawListener{};
    }
    const int port = LocalPort(socket.get());
    return {std::move(socket), port};
}

FileDescriptor AcceptFrom(const RawListener& listener) {
    pollfd waiting{listener.socket.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return FileDescriptor();
    return FileDescriptor(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// A blocking client socket connected to the loopback address of `family`; invalid (with errno
// set) when the connection failed.
FileDescriptor RawConnect(int family, int port) {
    FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage address = Loopback(family, port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), SizeOf(family)) != 0) {
        const int error = errno;
        socket = FileDescriptor();
        errno = error;
    }
    return socket;
}

// A loopback port nobody listens on.
int RefusedPort() {
    const RawListener listener = ListenOn(AF_INET);
    return listener.port;
}

void SendAll(int fd, std::string_view text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// Reads `count` bytes (bounded); fewer when the peer closed or nothing came in time.
std::string ReceiveExactly(int fd, std::size_t count) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 100) != 1) continue;
        char piece[65536];
        const ssize_t got = ::recv(fd, piece, std::min(sizeof piece, count - received.size()), 0);
        if (got <= 0) break;
        received.append(piece, std::size_t(got));
    }
    return received;
}

// The peer's side ends with an orderly close (end of stream, no data) within the bound.
bool SeesEndOfStream(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// Bytes sent on `fd` that the peer's system has not yet acknowledged.
int Unacknowledged(int fd) {
    int count = -1;
    ::ioctl(fd, SIOCOUTQ, &count);
    return count;
}

// Runs `call` on another thread and tells whether it ended within `bound`.
template <typename Result>
bool EndsWithin(std::future<Result>& call, std::chrono::milliseconds bound) {
    return call.wait_for(bound) == std::future_status::ready;
}

// A TcpConnection made by Connect to a plain loopback listener, and the listener's side of it.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(listener_.socket.valid());
        connection_ = TcpConnection::Connect("127.0.0.1", listener_.port, 5000, kNotCancelled);
        peer_ = AcceptFrom(listener_);
        ASSERT_TRUE(peer_.valid());
    }

    // Waits (bounded) until the connection has buffered `count` bytes.
    bool BufferReaches(std::size_t count) {
        return WaitUntil([&] { return connection_->Available() >= count; });
    }

    RawListener listener_ = ListenOn(AF_INET);
    std::unique_ptr<TcpConnection> connection_;
    FileDescriptor peer_;
};

TEST(TcpConnect, ReachesLoopbackByAddressOrName) {
    struct Case {
        std::string host;
        int family;
        std::string peer;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"localhost", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const RawListener listener = ListenOn(c.family);
        if (!listener.socket.valid()) {
            std::printf("(no loopback listener of this family here; %s skipped)\n", c.host.c_str());
            continue;
        }
        const auto connection = TcpConnection::Connect(c.host, listener.port, 5000, kNotCancelled);
        const FileDescriptor peer = AcceptFrom(listener);
        ASSERT_TRUE(peer.valid());
        EXPECT_TRUE(connection->Connected());
        EXPECT_EQ(connection->PeerAddress(), c.peer);
        EXPECT_EQ(connection->PeerPort(), listener.port);
    }
}

TEST(TcpConnect, FailuresNameTheTargetAndTheReason) {
    const int refused = RefusedPort();
    const std::atomic<bool> cancelled{true};
    struct Case {
        std::string name;
        std::string host;
        int port;
        const std::atomic<bool>& cancel;
        ErrorKind kind;
        std::string text;  // the error text begins with it
    };
    const std::string target = "127.0.0.1:" + std::to_string(refused);
    const Case cases[] = {
        {"refused", "127.0.0.1", refused, kNotCancelled, ErrorKind::Io,
         "Не удалось подключиться к " + target + ": " + std::strerror(ECONNREFUSED)},
        {"IPv6 address in brackets", "::1", refused, kNotCancelled, ErrorKind::Io,
         "Не удалось подключиться к [::1]:" + std::to_string(refused) + ": "},
        {"unknown name", "no-such-host.invalid", 5001, kNotCancelled, ErrorKind::Io,
         "Не удалось найти адрес узла \"no-such-host.invalid\": "},
        {"cancelled before", "127.0.0.1", refused, cancelled, ErrorKind::Io,
         "Не удалось подключиться к " + target + ": подключение прервано"},
        {"port 0", "127.0.0.1", 0, kNotCancelled, ErrorKind::InvalidArgument,
         "Не удалось подключиться к 127.0.0.1:0: неверный номер порта"},
        {"port above 65535", "127.0.0.1", 65536, kNotCancelled, ErrorKind::InvalidArgument,
         "Не удалось подключиться к 127.0.0.1:65536: неверный номер порта"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorKind kind = ErrorKind::Format;
        const std::string text = ErrorText(
            [&] { TcpConnection::Connect(c.host, c.port, kLongWaitMs, c.cancel); }, &kind);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
    }
}

// A listener whose accept queue is full (nobody accepts) drops further connection requests, so
// a connect to it stays pending: the time-out or the cancel flag has to end it.
TEST(TcpConnect, PendingConnectEndsByTimeOutOrCancel) {
    const RawListener listener = ListenOn(AF_INET, 0);
    ASSERT_TRUE(listener.socket.valid());
    std::vector<FileDescriptor> queued;
    for (int i = 0; i < 8; ++i) {
        FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_storage address = Loopback(AF_INET, listener.port);
        ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), SizeOf(AF_INET));
        queued.push_back(std::move(client));
    }
    // The queue is full once a further blocking-style attempt stays pending.
    auto probe = std::async(std::launch::async, [&] {
        return ErrorText(
            [&] { TcpConnection::Connect("127.0.0.1", listener.port, 300, kNotCancelled); });
    });
    const std::string probeText = probe.get();
    if (probeText.find("время ожидания истекло") == std::string::npos) {
        GTEST_SKIP() << "this system completes connections beyond the accept queue: " << probeText;
    }
    EXPECT_EQ(probeText, "Не удалось подключиться к 127.0.0.1:" + std::to_string(listener.port) +
                             ": время ожидания истекло (300 мс)");

    std::atomic<bool> cancelled{false};
    auto connect = std::async(std::launch::async, [&] {
        return ErrorText(
            [&] { TcpConnection::Connect("127.0.0.1", listener.port, kLongWaitMs, cancelled); });
    });
    std::this_thread::sleep_for(50ms);
    cancelled = true;
    ASSERT_TRUE(EndsWithin(connect, kPromptly));
    EXPECT_EQ(connect.get(), "Не удалось подключиться к 127.0.0.1:" +
                                 std::to_string(listener.port) + ": подключение прервано");
}

TEST_F(ConnectionTest, BytesTravelBothWaysInOrder) {
    const auto hello = Bytes("hello");
    connection_->Write(hello);
    EXPECT_EQ(ReceiveExactly(peer_.get(), 5), "hello");

    SendAll(peer_.get(), "abcdef");
    EXPECT_TRUE(connection_->WaitForData(5000, kNotCancelled));
    ASSERT_TRUE(BufferReaches(6));
    std::uint8_t out[4];
    ASSERT_EQ(connection_->Take(out), 4u);
    EXPECT_EQ(Text(out), "abcd");
    std::uint8_t rest[10];
    ASSERT_EQ(connection_->Take(rest), 2u);
    EXPECT_EQ(Text(std::span(rest, 2)), "ef");
    EXPECT_EQ(connection_->Available(), 0u);
}

// A block larger than the socket's send queue leaves in several partial writes.
TEST_F(ConnectionTest, LargeWriteArrivesWhole) {
    std::string block(8 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 31 + i / 997);
    auto received =
        std::async(std::launch::async, [&] { return ReceiveExactly(peer_.get(), block.size()); });
    connection_->Write(
        std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
    ASSERT_TRUE(EndsWithin(received, 10s));
    EXPECT_TRUE(received.get() == block);
}

TEST_F(ConnectionTest, WaitForDataTimesOutThenSeesArrivingBytes) {
    EXPECT_FALSE(connection_->WaitForData(50, kNotCancelled));
    EXPECT_TRUE(connection_->Connected());

    auto waiting = std::async(std::launch::async,
                              [&] { return connection_->WaitForData(kLongWaitMs, kNotCancelled); });
    std::this_thread::sleep_for(20ms);
    SendAll(peer_.get(), "x");
    ASSERT_TRUE(EndsWithin(waiting, kBound));
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(connection_->Available(), 1u);
}

// The peer ends the connection, with or without last bytes, orderly or by a reset: the bytes
// that came first can still be taken, waits end at once, and the next write fails.
TEST_F(ConnectionTest, PeerCloseIsSeenAndEndsWaits) {
    struct Case {
        std::string name;
        std::string lastBytes;
        bool reset;
    };
    const Case cases[] = {
        {"orderly close", "", false},
        {"orderly close after an answer", "tail", false},
        {"reset", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (!c.lastBytes.empty()) SendAll(peer_.get(), c.lastBytes);
        if (c.reset) {
            const linger abort{1, 0};
            ::setsockopt(peer_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        peer_ = FileDescriptor();

        auto waiting = std::async(std::launch::async, [&] {
            return connection_->WaitForData(kLongWaitMs, kNotCancelled);
        });
        ASSERT_TRUE(EndsWithin(waiting, kPromptly));
        EXPECT_EQ(waiting.get(), !c.lastBytes.empty());
        std::uint8_t out[16];
        const std::size_t taken = connection_->Take(out);
        EXPECT_EQ(Text(std::span(out, taken)), c.lastBytes);

        EXPECT_TRUE(WaitUntil([&] {
            connection_->Available();
            return !connection_->Connected();
        }));
        EXPECT_FALSE(connection_->WaitForData(kLongWaitMs, kNotCancelled));
        EXPECT_EQ(connection_->ReadOnce(out, kLongWaitMs, kNotCancelled), 0u);
        const auto frame = Bytes("frame");
        ErrorKind kind = ErrorKind::Format;
        const std::string text = ErrorText([&] { connection_->Write(frame); }, &kind);
        EXPECT_EQ(kind, ErrorKind::Io);
        EXPECT_EQ(text.rfind("Соединение разорвано: ", 0), 0u) << text;
    }
}

// Input that came before the request is dropped, both what was buffered and what only sat in the
// socket; what comes afterwards is kept.
TEST_F(ConnectionTest, DiscardInputDropsOldBytes) {
    SendAll(peer_.get(), "stale1");
    ASSERT_TRUE(BufferReaches(6));
    SendAll(peer_.get(), "stale2");
    ASSERT_TRUE(WaitUntil([&] { return Unacknowledged(peer_.get()) == 0; }));

    connection_->DiscardInput();
    EXPECT_EQ(connection_->Available(), 0u);
    SendAll(peer_.get(), "fresh");
    ASSERT_TRUE(BufferReaches(5));
    std::uint8_t out[32];
    const std::size_t taken = connection_->Take(out);
    EXPECT_EQ(Text(std::span(out, taken)), "fresh");
    EXPECT_TRUE(connection_->Connected());
}

TEST_F(ConnectionTest, ReadOnceGivesBufferedBytesFirstThenWhatArrives) {
    std::uint8_t out[8];
    EXPECT_EQ(connection_->ReadOnce(out, 50, kNotCancelled), 0u);
    EXPECT_EQ(connection_->ReadOnce(std::span(out, 0), kLongWaitMs, kNotCancelled), 0u);

    SendAll(peer_.get(), "ab");
    ASSERT_TRUE(BufferReaches(2));
    ASSERT_EQ(connection_->ReadOnce(std::span(out, 1), kLongWaitMs, kNotCancelled), 1u);
    EXPECT_EQ(out[0], 'a');

    SendAll(peer_.get(), "cd");
    std::string read;
    ASSERT_TRUE(WaitUntil([&] {
        const std::size_t got = connection_->ReadOnce(out, 1000, kNotCancelled);
        read += Text(std::span(out, got));
        return read.size() >= 3;
    }));
    EXPECT_EQ(read, "bcd");
    EXPECT_TRUE(connection_->Connected());
}

// Close from another thread ends a call that is blocked on the connection, and every later call
// finds the connection closed.
TEST_F(ConnectionTest, CloseFromAnotherThreadEndsABlockedCall) {
    struct Case {
        std::string name;
        std::function<std::string(TcpConnection&)> call;  // what the call ended with
    };
    // Made before the calls start, so each call is inside its wait when the close comes (filling
    // 64 MB takes seconds under ThreadSanitizer).
    const std::vector<std::uint8_t> flood(64 << 20, 0x55);
    const Case cases[] = {
        {"WaitForData",
         [](TcpConnection& c) {
             return c.WaitForData(kLongWaitMs, kNotCancelled) ? "data" : "no data";
         }},
        {"ReadOnce",
         [](TcpConnection& c) {
             std::uint8_t out[16];
             return c.ReadOnce(out, kLongWaitMs, kNotCancelled) > 0 ? "data" : "no data";
         }},
        // The peer reads nothing, so the write fills both sides' queues and blocks.
        {"Write", [&flood](TcpConnection& c) { return ErrorText([&] { c.Write(flood); }); }},
    };
    const std::map<std::string, std::string> expected = {
        {"WaitForData", "no data"},
        {"ReadOnce", "no data"},
        {"Write", "Соединение разорвано: соединение закрыто"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto call = std::async(std::launch::async, [&] { return c.call(*connection_); });
        std::this_thread::sleep_for(100ms);  // let it block
        connection_->Close();
        ASSERT_TRUE(EndsWithin(call, kPromptly));
        EXPECT_EQ(call.get(), expected.at(c.name));
        EXPECT_FALSE(connection_->Connected());
        connection_->Close();  // again: nothing happens
        const auto frame = Bytes("frame");
        EXPECT_EQ(ErrorText([&] { connection_->Write(frame); }),
                  "Соединение разорвано: соединение закрыто");
        std::uint8_t out[4];
        EXPECT_EQ(connection_->ReadOnce(out, kLongWaitMs, kNotCancelled), 0u);
    }
}

TEST_F(ConnectionTest, CancelEndsAWait) {
    struct Case {
        std::string name;
        std::function<bool(TcpConnection&, const std::atomic<bool>&)> gotData;
    };
    const Case cases[] = {
        {"WaitForData",
         [](TcpConnection& c, const std::atomic<bool>& cancel) {
             return c.WaitForData(kLongWaitMs, cancel);
         }},
        {"ReadOnce",
         [](TcpConnection& c, const std::atomic<bool>& cancel) {
             std::uint8_t out[16];
             return c.ReadOnce(out, kLongWaitMs, cancel) > 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> cancelled{false};
        auto call =
            std::async(std::launch::async, [&] { return c.gotData(*connection_, cancelled); });
        std::this_thread::sleep_for(50ms);
        cancelled = true;
        ASSERT_TRUE(EndsWithin(call, kPromptly));
        EXPECT_FALSE(call.get());
        EXPECT_TRUE(connection_->Connected());
    }
}

// A peer that sends far more than is read fills the buffer to its cap and no further; the rest
// stays in the socket until the buffer is taken from.
TEST_F(ConnectionTest, FloodIsBufferedOnlyUpToTheCap) {
    ASSERT_EQ(::fcntl(peer_.get(), F_SETFL, ::fcntl(peer_.get(), F_GETFL) | O_NONBLOCK), 0);
    const std::vector<char> piece(65536, 'f');
    std::size_t sent = 0;
    while (sent < (std::size_t{64} << 20)) {
        const ssize_t n = ::send(peer_.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    ASSERT_GT(sent, 2 * TcpConnection::kMaxBuffered);

    std::size_t largest = 0;
    EXPECT_TRUE(WaitUntil([&] {
        largest = std::max(largest, connection_->Available());
        return largest >= TcpConnection::kMaxBuffered;
    }));
    EXPECT_EQ(largest, TcpConnection::kMaxBuffered);
    std::vector<std::uint8_t> out(TcpConnection::kMaxBuffered + 1);
    EXPECT_EQ(connection_->Take(out), TcpConnection::kMaxBuffered);
    EXPECT_TRUE(BufferReaches(1));
    EXPECT_LE(connection_->Available(), TcpConnection::kMaxBuffered);
}

// ---- TcpServer

// The server's events as lines, in order, for checks from the test's thread.
class EventLog {
  public:
    TcpServerEvents Events() {
        return {
            [this](const std::string& address, int port) { Add("connected", address, port); },
            [this](const std::string& address, int port) { Add("disconnected", address, port); }};
    }
    // Waits (bounded) until at least `count` lines are there; returns all lines.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kBound, [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::vector<std::string> Lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    void Add(const char* what, const std::string& address, int port) {
        const std::lock_guard lock(mutex_);
        lines_.push_back(std::string(what) + " " + address + ":" + std::to_string(port));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::string Line(const char* what, int port) {
    return std::string(what) + " 127.0.0.1:" + std::to_string(port);
}

// Waits (bounded) until the server holds a connection.
std::shared_ptr<TcpConnection> WaitHeld(const TcpServer& server) {
    std::shared_ptr<TcpConnection> held;
    WaitUntil([&] { return (held = server.Held()) != nullptr; });
    return held;
}

TEST(TcpServer, RefusesAPortInUseOrOutOfRange) {
    const TcpServer first(0, {});
    struct Case {
        int port;
        ErrorKind kind;
        std::string text;
    };
    const std::string p = std::to_string(first.Port());
    const Case cases[] = {
        {first.Port(), ErrorKind::Io,
         "Не удалось открыть порт " + p +
             " для входящих подключений: " + std::strerror(EADDRINUSE)},
        {-1, ErrorKind::InvalidArgument,
         "Не удалось открыть порт -1 для входящих подключений: неверный номер порта"},
        {65536, ErrorKind::InvalidArgument,
         "Не удалось открыть порт 65536 для входящих подключений: неверный номер порта"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ErrorKind kind = ErrorKind::Format;
        EXPECT_EQ(ErrorText([&] { TcpServer(c.port, {}); }, &kind), c.text);
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(TcpServer, HoldsTheFirstClientAndTurnsAwayLaterOnes) {
    EventLog log;
    TcpServer server(0, log.Events());
    EXPECT_EQ(server.Held(), nullptr);
    EXPECT_FALSE(server.HeldConnected());

    const FileDescriptor first = RawConnect(AF_INET, server.Port());
    ASSERT_TRUE(first.valid());
    const auto held = WaitHeld(server);
    ASSERT_NE(held, nullptr);
    const FileDescriptor second = RawConnect(AF_INET, server.Port());
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(SeesEndOfStream(second.get()));

    const int firstPort = LocalPort(first.get());
    const int secondPort = LocalPort(second.get());
    EXPECT_EQ(log.WaitFor(3),
              (std::vector<std::string>{Line("connected", firstPort), Line("connected", secondPort),
                                        Line("disconnected", secondPort)}));
    EXPECT_EQ(server.Held(), held);
    EXPECT_TRUE(server.HeldConnected());
    EXPECT_EQ(held->PeerAddress(), "127.0.0.1");
    EXPECT_EQ(held->PeerPort(), firstPort);

    // The session's reads get every byte: the listener only watches the held connection.
    SendAll(first.get(), "request");
    std::this_thread::sleep_for(120ms);  // a few of the listener's watch rounds
    held->Write(Bytes("answer"));
    EXPECT_EQ(ReceiveExactly(first.get(), 6), "answer");
    std::string read;
    std::uint8_t out[32];
    ASSERT_TRUE(WaitUntil([&] {
        read += Text(std::span(out, held->ReadOnce(out, 1000, kNotCancelled)));
        return read.size() >= 7;
    }));
    EXPECT_EQ(read, "request");
}

// The end of the held connection is reported once, whether the device closes it or the session
// does (then at the latest when listening stops).
TEST(TcpServer, ReportsTheEndOfTheHeldConnectionOnce) {
    struct Case {
        std::string name;
        bool deviceCloses;
    };
    for (const Case& c : {Case{"the device closes", true}, Case{"closed here", false}}) {
        SCOPED_TRACE(c.name);
        EventLog log;
        TcpServer server(0, log.Events());
        FileDescriptor device = RawConnect(AF_INET, server.Port());
        ASSERT_TRUE(device.valid());
        const int devicePort = LocalPort(device.get());
        const auto held = WaitHeld(server);
        ASSERT_NE(held, nullptr);

        if (c.deviceCloses) {
            device = FileDescriptor();
            EXPECT_EQ(log.WaitFor(2).size(), 2u);
            EXPECT_FALSE(server.HeldConnected());
            EXPECT_FALSE(held->Connected());
            EXPECT_EQ(ErrorText([&] { held->Write(Bytes("frame")); }),
                      "Соединение разорвано: соединение закрыто удалённой стороной");
        } else {
            held->Close();
            EXPECT_TRUE(SeesEndOfStream(device.get()));
        }
        server.StopListening();
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{Line("connected", devicePort),
                                                         Line("disconnected", devicePort)}));
    }
}

TEST(TcpServer, StopListeningFromAnotherThreadKeepsTheHeldConnection) {
    EventLog log;
    TcpServer server(0, log.Events());
    const FileDescriptor device = RawConnect(AF_INET, server.Port());
    ASSERT_TRUE(device.valid());
    const auto held = WaitHeld(server);
    ASSERT_NE(held, nullptr);

    auto stopping = std::async(std::launch::async, [&] { server.StopListening(); });
    ASSERT_TRUE(EndsWithin(stopping, kBound));
    server.StopListening();  // again: nothing happens
    EXPECT_FALSE(RawConnect(AF_INET, server.Port()).valid());
    EXPECT_EQ(errno, ECONNREFUSED);

    EXPECT_TRUE(server.HeldConnected());
    held->Write(Bytes("still here"));
    EXPECT_EQ(ReceiveExactly(device.get(), 10), "still here");
    EXPECT_EQ(log.Lines().size(), 1u);
}

// StopListening called by an event on the listener thread must not wait for that thread.
TEST(TcpServer, StopListeningFromAnEvent) {
    std::atomic<TcpServer*> self{nullptr};
    std::atomic<int> events{0};
    TcpServerEvents stopOnConnect{[&](const std::string&, int) {
                                      ++events;
                                      self.load()->StopListening();
                                  },
                                  {}};
    auto server = std::make_unique<TcpServer>(0, stopOnConnect);
    self = server.get();
    const FileDescriptor device = RawConnect(AF_INET, server->Port());
    ASSERT_TRUE(device.valid());
    EXPECT_TRUE(WaitUntil([&] {
        const FileDescriptor late = RawConnect(AF_INET, server->Port());
        return !late.valid() && errno == ECONNREFUSED;
    }));
    EXPECT_NE(server->Held(), nullptr);
    server.reset();
    EXPECT_EQ(events.load(), 1);
}

// The server listens on all addresses: IPv4 clients come in on the IPv6 socket and are shown in
// IPv4 form.
TEST(TcpServer, TakesIPv4AndIPv6Clients) {
    struct Case {
        std::string host;
        int family;
    };
    for (const Case& c : {Case{"127.0.0.1", AF_INET}, Case{"::1", AF_INET6}}) {
        SCOPED_TRACE(c.host);
        if (c.family == AF_INET6 && !ListenOn(AF_INET6).socket.valid()) {
            std::printf("(no IPv6 loopback here; skipped)\n");
            continue;
        }
        EventLog log;
        TcpServer server(0, log.Events());
        const auto device = TcpConnection::Connect(c.host, server.Port(), 5000, kNotCancelled);
        const auto held = WaitHeld(server);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->PeerAddress(), c.host);
        EXPECT_EQ(log.WaitFor(1).at(0),
                  "connected " + c.host + ":" + std::to_string(held->PeerPort()));

        device->Write(Bytes("PGC"));
        std::uint8_t out[8];
        ASSERT_EQ(held->ReadOnce(out, 5000, kNotCancelled), 3u);
        EXPECT_EQ(Text(std::span(out, 3)), "PGC");
    }
}

// ---- keep-alive

using testing::ExpectedKeepAlive;
using testing::KeepAliveOf;
using testing::OwnTcpSocket;

TEST(TcpKeepAlive, TheTimesAreThreeWholeNumbersWithinTheSystemsLimits) {
    struct Case {
        std::string text;
        std::optional<TcpKeepAlive> times;
    };
    const Case cases[] = {
        {"60,10,6", TcpKeepAlive{60, 10, 6}},
        {"2,1,3", TcpKeepAlive{2, 1, 3}},
        {"32767,32767,127", TcpKeepAlive{32767, 32767, 127}},
        {"007,1,1", TcpKeepAlive{7, 1, 1}},
        {"", std::nullopt},
        {"2,1", std::nullopt},
        {"2,1,3,4", std::nullopt},
        {"2,1,3,", std::nullopt},
        {"2,,3", std::nullopt},
        {" 2,1,3", std::nullopt},
        {"2, 1,3", std::nullopt},
        {"+2,1,3", std::nullopt},
        {"2,-1,3", std::nullopt},
        {"2.5,1,3", std::nullopt},
        {"2;1;3", std::nullopt},
        {"a,1,3", std::nullopt},
        {"0,1,3", std::nullopt},
        {"2,0,3", std::nullopt},
        {"2,1,0", std::nullopt},
        {"32768,1,3", std::nullopt},
        {"2,32768,3", std::nullopt},
        {"2,1,128", std::nullopt},
        {"99999999999,1,3", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseKeepAlive(c.text), c.times) << "\"" << c.text << "\"";
    }
}

TEST(TcpKeepAlive, SetsEveryOptionUpToTheLongestTimes) {
    for (const TcpKeepAlive& times :
         {TcpKeepAlive{}, TcpKeepAlive{1, 1, 1}, TcpKeepAlive{32767, 32767, 127}}) {
        SCOPED_TRACE(times.DeadAfterSeconds());
        const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(SetKeepAlive(socket.get(), times), 0);
        EXPECT_EQ(KeepAliveOf(socket.get()), ExpectedKeepAlive(times));
    }
    EXPECT_EQ(SetKeepAlive(-1, TcpKeepAlive{}), EBADF);
}

// Both ends of the packet links probe: the connection Connect makes and the one a server holds.
// Without the variable the times find a dead peer in two minutes.
TEST(TcpKeepAlive, EveryLinkConnectionProbesWithTheLinkTimes) {
    const TcpKeepAlive& times = LinkKeepAlive();
    if (std::getenv(kKeepAliveVariable) == nullptr) {
        EXPECT_EQ(times, TcpKeepAlive{});
        EXPECT_EQ(times.DeadAfterSeconds(), 120);
    }

    const RawListener listener = ListenOn(AF_INET);
    const auto client = TcpConnection::Connect("127.0.0.1", listener.port, 5000, kNotCancelled);
    const FileDescriptor device = AcceptFrom(listener);
    ASSERT_TRUE(device.valid());
    const int clientSocket = OwnTcpSocket(listener.port, testing::PortOf(device.get(), true));
    ASSERT_GE(clientSocket, 0);
    EXPECT_EQ(KeepAliveOf(clientSocket), ExpectedKeepAlive(times));

    TcpServer server(0, {});
    const FileDescriptor gateway = RawConnect(AF_INET, server.Port());
    ASSERT_TRUE(gateway.valid());
    ASSERT_NE(WaitHeld(server), nullptr);
    const int heldSocket = OwnTcpSocket(LocalPort(gateway.get()), server.Port());
    ASSERT_GE(heldSocket, 0);
    EXPECT_EQ(KeepAliveOf(heldSocket), ExpectedKeepAlive(times));
    // The plain socket of the test's own peer has none: the sockets found are the links'.
    EXPECT_EQ(KeepAliveOf(gateway.get()).on, 0);
}

// A peer that takes none of the data sent to it is given up on after the keep-alive time, like
// one that no longer acknowledges (the system treats both alike, and only the first can be made
// on loopback): the blocked write ends with the operator's words for a dead peer. The link's
// socket gets a time of 2 s here instead of the link's two minutes.
TEST_F(ConnectionTest, APeerThatTakesNothingForTheKeepAliveTimeIsGivenUp) {
    const int socket = OwnTcpSocket(listener_.port, testing::PortOf(peer_.get(), true));
    ASSERT_GE(socket, 0);
    ASSERT_EQ(SetKeepAlive(socket, TcpKeepAlive{1, 1, 1}), 0);
    const std::vector<std::uint8_t> flood(64 << 20);
    auto write = std::async(std::launch::async,
                            [&] { return ErrorText([&] { connection_->Write(flood); }); });
    if (!EndsWithin(write, 20s)) {
        connection_->Close();
        FAIL() << "the system kept a connection whose peer took nothing for 20 s";
    }
    EXPECT_EQ(write.get(), "Соединение разорвано: " + PeerSilentReason(LinkKeepAlive()));
    EXPECT_FALSE(connection_->Connected());
}

}  // namespace
}  // namespace kviron
