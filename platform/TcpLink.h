// TCP links of the packet protocol: an outgoing connection to a device or gateway (TcpConnection::
// Connect), and a server that listens for a device and holds its first connection for the session
// (TcpServer). Plain sockets and poll(); every wait sleeps in poll() in slices of at most 10 ms, so
// a cancel flag or a Close from another thread ends it promptly.
//
// Also the TCP keep-alive of every device connection (these links and the HTTP client's): a device
// that loses power mid-session sends no close, and without probes its connection would wait for
// an answer until the run's deadline.
//
// Operator texts of the errors are Russian and name the host and port and the system's reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"

namespace kviron {

// First probe after this much silence: a live link's ordinary pauses stay below it, so it is
// rarely probed at all.
inline constexpr int kKeepAliveIdleSeconds = 60;
// Between unanswered probes: one probe lost on a poor line does not end a live link.
inline constexpr int kKeepAliveIntervalSeconds = 10;
// Unanswered probes that end the link: with the two above, a dead peer is found in two minutes.
inline constexpr int kKeepAliveProbes = 6;
// The environment variable that gives other times ("IDLE,INTERVAL,COUNT" in seconds): the tests'
// dead peers are found in seconds.
inline constexpr const char* kKeepAliveVariable = "KVIRON_TCP_KEEPALIVE";

// The keep-alive times of a connection. A live peer's system answers the probes whatever its
// program does, so a device that takes minutes to answer is never cut off; only a peer that is
// gone (no power, no route) stops answering them.
struct TcpKeepAlive {
    int idleSeconds = kKeepAliveIdleSeconds;
    int intervalSeconds = kKeepAliveIntervalSeconds;
    int probes = kKeepAliveProbes;

    // How long a dead peer goes unnoticed at most: the idle time and every probe's interval. Data
    // sent and never acknowledged ends the connection after the same time (TCP_USER_TIMEOUT),
    // since probes wait while data is unacknowledged; so does a peer that takes none of the data
    // sent to it for that long (its receive window closed).
    int DeadAfterSeconds() const { return idleSeconds + intervalSeconds * probes; }
    bool operator==(const TcpKeepAlive&) const = default;
};

// "IDLE,INTERVAL,COUNT": three whole numbers of seconds (idle and interval 1..32767) and probes
// (1..127), nothing else; nullopt for anything else.
std::optional<TcpKeepAlive> ParseKeepAlive(std::string_view text);

// The times of every device connection of this program run: the constants above, or the
// environment variable kKeepAliveVariable read at the first call. A value that does not parse is
// ignored with one line on standard error. Any thread.
const TcpKeepAlive& LinkKeepAlive();

// Turns keep-alive on for the TCP socket `fd` with `times`, and the same limit for unacknowledged
// data. Returns 0, or the system's error of the first option it could not set.
int SetKeepAlive(int fd, const TcpKeepAlive& times);

// Why a connection ended when its system gave up on the peer (ETIMEDOUT once connected: the probes
// or the unacknowledged data went unanswered for DeadAfterSeconds of `times`), e.g.
// "узел не отвечает дольше 120 с, связь потеряна".
std::string PeerSilentReason(const TcpKeepAlive& times);

// One connected TCP socket with a bounded input buffer.
//
// Thread rules: one thread at a time writes and reads (Write, WaitForData, Available, Take,
// DiscardInput, ReadOnce). Close, Connected, PeerAddress and PeerPort may be called from any
// thread at any time, also while another thread is blocked in a wait or a write. The socket
// itself is released only when the object goes away, so a Close never races with a use of it.
class TcpConnection {
  public:
    // Incoming bytes kept in the buffer at most; more stays in the socket until taken.
    static constexpr std::size_t kMaxBuffered = 64 * 1024;

    // Connects to `host` (an IPv4 or IPv6 address, or a name) at `port`, trying every address the
    // name resolves to within `timeoutMs` in all (the name's resolution included). `cancelled` is
    // checked at least every 10 ms. The connection has Nagle's delay off (frames leave at once)
    // and keep-alive on with LinkKeepAlive's times.
    // Throws Error(InvalidArgument) for a port outside 1..65535, and Error(Io) otherwise:
    //   "Не удалось найти адрес узла \"<host>\": <reason>",
    //   "Не удалось подключиться к <host>:<port>: <system reason>",
    //   "Не удалось подключиться к <host>:<port>: время ожидания истекло (<timeoutMs> мс)",
    //   "Не удалось подключиться к <host>:<port>: подключение прервано" (cancelled).
    // An IPv6 address is written in brackets: "[::1]:5001".
    static std::unique_ptr<TcpConnection> Connect(const std::string& host, int port, int timeoutMs,
                                                  const std::atomic<bool>& cancelled);

    // Takes over a connected stream socket (made non-blocking here).
    explicit TcpConnection(FileDescriptor socket);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Writes all of `bytes`, waiting while the socket's send queue is full. Throws Error(Io)
    // "Соединение разорвано: <reason>" when the connection was closed here, the peer is known to
    // have closed it, or the system reports it broken; a Close from another thread ends a blocked
    // write that way. A peer found dead by keep-alive gives PeerSilentReason as the reason.
    void Write(std::span<const std::uint8_t> bytes);

    // Waits up to `timeoutMs` until bytes are available to take (true), or returns false when the
    // time passed, `cancelled` became true (checked at least every 10 ms), the peer closed the
    // connection with nothing left to take, or the connection was closed here. Never throws.
    bool WaitForData(int timeoutMs, const std::atomic<bool>& cancelled);

    // Moves what has arrived into the buffer, without waiting, up to kMaxBuffered bytes in all,
    // and returns the count buffered. Seeing the peer's close (or a reset) makes the connection
    // not Connected; bytes that came before it can still be taken. Never throws.
    std::size_t Available();

    // Moves up to out.size() buffered bytes, oldest first, into `out`; returns the count.
    std::size_t Take(std::span<std::uint8_t> out);

    // Drops the buffered bytes and those that have arrived in the socket so far, without waiting.
    void DiscardInput();

    // Waits like WaitForData, then returns up to out.size() of the bytes available (0 on
    // time-out, cancel, close or error). Never throws.
    std::size_t ReadOnce(std::span<std::uint8_t> out, int timeoutMs,
                         const std::atomic<bool>& cancelled);

    // Not closed here, and the peer not known to have closed the connection.
    bool Connected() const noexcept;

    // Shuts the connection down both ways; blocked waits and writes on other threads end at once.
    // Idempotent; any thread.
    void Close() noexcept;

    // The peer's address as text ("127.0.0.1", "::1"; an IPv4 peer on an IPv6 socket in IPv4
    // form) and port, as found when the connection was made.
    std::string PeerAddress() const { return peerAddress_; }
    int PeerPort() const noexcept { return peerPort_; }

  private:
    friend class TcpServer;

    // The peer ended the connection; `error` is the system's reason, 0 for an orderly close.
    void NotePeerClosed(int error) noexcept;
    // Sleeps in poll() for `events` up to `timeoutMs` (at most one slice); revents or 0.
    short PollOnce(short events, int timeoutMs) const noexcept;

    FileDescriptor socket_;
    std::string peerAddress_;
    int peerPort_ = 0;
    std::atomic<bool> closedHere_{false};
    std::atomic<bool> peerClosed_{false};
    std::atomic<int> peerError_{0};
    // Buffered input: bytes [begin_, end_) of buffer_ (kMaxBuffered bytes, allocated once).
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// What a TcpServer reports, called on its listener thread. The callbacks must not throw (an
// exception is dropped) and must not destroy the server.
struct TcpServerEvents {
    // A connection was accepted (before it is held or turned away).
    std::function<void(const std::string& address, int port)> connected;
    // A turned-away connection was closed, or the held connection ended (see TcpServer).
    std::function<void(const std::string& address, int port)> disconnected;
};

// Listens on a port of all local addresses (IPv6 and IPv4) and holds the first connection that
// comes in for the session; every later one is closed at once. The held connection has the
// options of Connect's (no Nagle's delay, keep-alive).
//
// Thread rules: all members may be called from any thread. The events run on the listener
// thread, one at a time.
class TcpServer {
  public:
    // Opens `port` (0: a free port the system picks) on all local addresses: an IPv6 socket that
    // also takes IPv4 clients, or an IPv4 socket where IPv6 is unavailable. Starts the listener.
    // Throws Error(InvalidArgument) for a port outside 0..65535, and Error(Io)
    // "Не удалось открыть порт <port> для входящих подключений: <reason>" when the port is in use
    // or cannot be opened.
    TcpServer(int port, TcpServerEvents events);
    // Stops listening; the held connection, if any, lives on with its other owners.
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // The port listened on.
    int Port() const noexcept { return port_; }

    // The held connection, or null until a device has connected. The listener thread never reads
    // from it; it only watches for its end. When the held connection ends (the peer closes it, or
    // it is closed here) while the server listens, `disconnected` is called once for it — at the
    // latest when listening stops; a connection still open then gets no event.
    std::shared_ptr<TcpConnection> Held() const;
    // A connection is held and Connected.
    bool HeldConnected() const;

    // Stops accepting and closes the listening socket: once this returns, new connections are
    // refused (called from an event, that happens when the event returns). The held connection
    // stays usable. Idempotent; any thread.
    void StopListening() noexcept;

  private:
    void Run();
    void Report(const std::function<void(const std::string&, int)>& event,
                const std::string& address, int port) noexcept;

    TcpServerEvents events_;
    FileDescriptor listening_;  // closed by the listener thread as it ends
    int port_ = 0;
    std::atomic<bool> stop_{false};
    FileDescriptor wake_;  // eventfd: StopListening wakes the listener with it
    mutable std::mutex heldMutex_;
    std::shared_ptr<TcpConnection> held_;
    std::mutex stopMutex_;
    std::thread listener_;
};

}  // namespace kviron
