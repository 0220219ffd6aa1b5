/*
 * Makes outgoing TCP connections, buffers what they receive, and runs a listener thread that holds
 * one incoming connection. Sockets are put in non-blocking mode and waits are cut into short
 * slices, between which the cancel, close and stop flags are read, so another thread can end a
 * wait. A connection records its end in two atomic flags, one for a close made here and one for
 * the peer's. The receive buffer has no lock, so the calls that fill or empty it belong to one
 * thread at a time. The server publishes its first connection through a shared pointer and closes
 * those that come later.
 */
#include "platform/TcpLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

namespace kviron {
namespace {

using Clock = std::chrono::steady_clock;

// Every wait sleeps in slices of at most this long, so flags set by other threads are seen.
constexpr int kWaitSliceMs = 10;
// The listener's slice: how soon it notices StopListening or the held connection's end.
constexpr int kListenSliceMs = 50;
// Connections accepted per wake-up of the listener.
constexpr int kAcceptsPerWake = 16;
constexpr int kListenBacklog = 8;

std::string SystemReason(int error) {
    return std::strerror(error);
}

// Milliseconds left until `deadline`, rounded up, at most `slice`; 0 once it has passed.
int SliceUntil(Clock::time_point deadline, int slice) {
    // Rounding up keeps 0 for a deadline that has really passed: 0.4 ms left gives 1, and 2500 ms
    // left with a slice of 10 gives 10. Rounding down would report a timeout up to a millisecond
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, slice));
}

Clock::time_point DeadlineAfter(int timeoutMs) {
    // A negative timeout counts as 0, which gives a deadline that has already come.
    return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

// "host:port", an IPv6 address in brackets.
std::string HostPort(const std::string& host, int port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The address (an IPv4-mapped IPv6 address in IPv4 form) and port of a socket address.
std::pair<std::string, int> AddressOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        sockaddr_in v4;
        // Copied out rather than cast, so the bytes are read as a properly typed object.
        std::memcpy(&v4, &address, sizeof v4);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return {text, ntohs(v4.sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &address, sizeof v6);
        // A listener that serves both families sees an IPv4 peer as "::ffff:a.b.c.d"; the last
        // four of the sixteen bytes are the IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        }
        return {text, ntohs(v6.sin6_port)};
    }
    return {"", 0};
}

// The system's limits of the keep-alive options (TCP_KEEPIDLE and TCP_KEEPINTVL, TCP_KEEPCNT).
constexpr int kKeepAliveLongestSeconds = 32767;
constexpr int kKeepAliveMostProbes = 127;

// Frames are small and must leave at once; keep-alive finds a dead peer.
void SetLinkOptions(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The result is not looked at: a connection stays in use even when the system refuses an
    // option.
    SetKeepAlive(fd, LinkKeepAlive());
}

// The system's reason for a broken connection; a peer given up on after the keep-alive probes
// (or with data unacknowledged as long) in the operator's words.
std::string BrokenReason(int error) {
    return error == ETIMEDOUT ? PeerSilentReason(LinkKeepAlive()) : SystemReason(error);
}

// Reading SO_ERROR also clears it, so the caller must keep the result; a second call would report
// 0. When the query itself fails, its own error is returned.
int PendingSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// The addresses of a host name. A name (not an address) is resolved on a helper thread of its
// own, because the system's resolver cannot be interrupted; a wait that is cancelled or runs out
// of time leaves that thread to finish on its own, and the shared result goes with the last of
// the two.
struct Resolution {
    // Guards the three result fields once the helper thread runs; before that the resolving thread
    // has them to itself.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int status = 0;
    addrinfo* list = nullptr;

    Resolution() = default;
    Resolution(const Resolution&) = delete;
    Resolution& operator=(const Resolution&) = delete;
    // Runs when the last shared owner lets go, so a list that arrives after the waiting side gave
    // up is still freed.
    ~Resolution() {
        if (list != nullptr) ::freeaddrinfo(list);
    }
};

enum class ResolveEnd { Done, TimedOut, Cancelled };

// Fills the resolution and tells how the wait ended. Done means that a status is there, which may
// itself be a resolver failure, so the caller must still check it. After TimedOut or Cancelled the
// caller must leave the result alone, since the helper may still write it.
ResolveEnd Resolve(const std::shared_ptr<Resolution>& resolution, const std::string& host, int port,
                   Clock::time_point deadline, const std::atomic<bool>& cancelled) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The first try takes numeric addresses alone, so it needs no name lookup and can run on the
    // calling thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    resolution->status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &resolution->list);
    // EAI_NONAME here means that the text is not a numeric address and needs a real lookup.
    // Success or another failure is final.
    if (resolution->status != EAI_NONAME) {
        resolution->done = true;
        return ResolveEnd::Done;
    }
    hints.ai_flags = AI_NUMERICSERV;
    // The captures are copies because the thread may outlive this call and its arguments; the
    // copied pointer keeps the result alive for it.
    std::thread([resolution, host, service, hints] {
        // The lookup fills a local list and the mutex is taken afterwards, so the waiting side can
        // keep checking its flags during a slow lookup.
        addrinfo* list = nullptr;
        const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        const std::lock_guard lock(resolution->mutex);
        resolution->list = list;
        resolution->status = status;
        resolution->done = true;
        resolution->finished.notify_all();
    }).detach();
    std::unique_lock lock(resolution->mutex);
    // The result is checked before the flag and the deadline, so an answer that arrives in the
    // last slice is still used.
    while (!resolution->done) {
        if (cancelled.load()) return ResolveEnd::Cancelled;
        const int slice = SliceUntil(deadline, kWaitSliceMs);
        if (slice == 0) return ResolveEnd::TimedOut;
        // Releases the mutex while asleep, which lets the helper publish. A spurious wake-up just
        // leads to another round of checks.
        resolution->finished.wait_for(lock, std::chrono::milliseconds(slice));
    }
    return ResolveEnd::Done;
}

// The listener thread's server, so StopListening called from an event does not join itself.
thread_local const TcpServer* currentListener = nullptr;

// Opens a listening socket of `family` on all its local addresses; 0 or the system's error.
int OpenListening(int family, int port, FileDescriptor& out) {
    FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return errno;
    const int one = 1;
    const int zero = 0;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT, as after a
    // quick restart.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
    int bound = 0;
    if (family == AF_INET6) {
        // Turns off the IPv6-only mode, so this one socket takes IPv4 connections as well.
        if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
            return errno;
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0) return errno;
    if (::listen(socket.get(), kListenBacklog) != 0) return errno;
    // Handed over after the last step has succeeded; on an earlier return the local descriptor
    // closes itself and `out` is untouched.
    out = std::move(socket);
    return 0;
}

// Tells a system without usable IPv6 from a real failure. A port already in use is not among these
// errors, so it is reported instead of being tried again over IPv4.
bool IPv6Unavailable(int error) {
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL ||
           error == ENOPROTOOPT;
}

}  // namespace

// ---- keep-alive

std::optional<TcpKeepAlive> ParseKeepAlive(std::string_view text) {
    // "60,10,5" gives idle 60, interval 10 and 5 probes. "60,10" fails at the missing second
    // comma, "60,10,5," at the leftover text, and "0,10,5" at the range check. Spaces are not
    // accepted.
    int values[3] = {};
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != ',') return std::nullopt;
            ++at;
        }
        // Digits only: from_chars would also take a sign.
        if (at == end || *at < '0' || *at > '9') return std::nullopt;
        // A number too large for an int comes back as an error status and is refused, not wrapped.
        const auto [next, status] = std::from_chars(at, end, values[i]);
        if (status != std::errc()) return std::nullopt;
        at = next;
    }
    if (at != end) return std::nullopt;
    const TcpKeepAlive times{values[0], values[1], values[2]};
    const auto within = [](int value, int most) { return value >= 1 && value <= most; };
    if (!within(times.idleSeconds, kKeepAliveLongestSeconds) ||
        !within(times.intervalSeconds, kKeepAliveLongestSeconds) ||
        !within(times.probes, kKeepAliveMostProbes)) {
        return std::nullopt;
    }
    return times;
}

const TcpKeepAlive& LinkKeepAlive() {
    // Worked out once, on the first call, and shared by later ones: changing the environment
    // afterwards has no effect, and a bad setting is reported a single time. The language makes
    // this initialisation safe between threads.
    static const TcpKeepAlive times = [] {
        const char* text = std::getenv(kKeepAliveVariable);
        // Unset and empty both mean the defaults, without a message.
        if (text == nullptr || *text == '\0') return TcpKeepAlive{};
        if (const std::optional<TcpKeepAlive> given = ParseKeepAlive(text)) return *given;
        const TcpKeepAlive defaults;
        std::fprintf(
            stderr,
            "%s=\"%s\" не принята (нужно IDLE,INTERVAL,COUNT в секундах); действует %d,%d,%d\n",
            kKeepAliveVariable, text, defaults.idleSeconds, defaults.intervalSeconds,
            defaults.probes);
        return defaults;
    }();
    return times;
}

// Applies the options in order and stops at the first one refused, returning the system's error;
// those set before it stay in force. 0 means that all were taken.
int SetKeepAlive(int fd, const TcpKeepAlive& times) {
    const int on = 1;
    // In milliseconds, within an int (the longest times given would pass it).
    const int userTimeoutMs = static_cast<int>(std::min<std::int64_t>(
        std::int64_t{times.DeadAfterSeconds()} * 1000, std::numeric_limits<int>::max()));
    struct Option {
        int level, name;
        const int* value;
    } const options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, &on},
        {IPPROTO_TCP, TCP_KEEPIDLE, &times.idleSeconds},
        {IPPROTO_TCP, TCP_KEEPINTVL, &times.intervalSeconds},
        {IPPROTO_TCP, TCP_KEEPCNT, &times.probes},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs},
    };
    for (const Option& option : options) {
        if (::setsockopt(fd, option.level, option.name, option.value, sizeof(int)) != 0) {
            return errno;
        }
    }
    return 0;
}

std::string PeerSilentReason(const TcpKeepAlive& times) {
    return "узел не отвечает дольше " + std::to_string(times.DeadAfterSeconds()) +
           " с, связь потеряна";
}

// ---- TcpConnection

std::unique_ptr<TcpConnection> TcpConnection::Connect(const std::string& host, int port,
                                                      int timeoutMs,
                                                      const std::atomic<bool>& cancelled) {
    const std::string target = HostPort(host, port);
    // These helpers build the error and leave the throw to the caller, so each exit below is
    // visible as a throw.
    const auto failure = [&](const std::string& reason) {
        return Error(ErrorKind::Io, "Не удалось подключиться к " + target + ": " + reason);
    };
    const auto timedOut = [&] {
        return failure("время ожидания истекло (" + std::to_string(timeoutMs) + " мс)");
    };
    // Port 0 is refused here because it names no port to connect to; the server accepts it with
    // another meaning.
    if (port < 1 || port > 65535) {
        throw Error(ErrorKind::InvalidArgument,
                    "Не удалось подключиться к " + target + ": неверный номер порта");
    }
    // One deadline covers the name lookup and all the addresses tried, so a host with several
    // addresses does not multiply the timeout.
    const auto deadline = DeadlineAfter(timeoutMs);
    if (cancelled.load()) throw failure("подключение прервано");

    auto resolution = std::make_shared<Resolution>();
    ResolveEnd resolved = ResolveEnd::Done;
    try {
        // Starting the helper thread can fail with system_error, which is turned into the Error
        // kind that callers expect.
        resolved = Resolve(resolution, host, port, deadline, cancelled);
    } catch (const std::system_error& error) {
        throw Error(ErrorKind::Io, "Не удалось найти адрес узла \"" + host + "\": " + error.what());
    }
    if (resolved == ResolveEnd::Cancelled) throw failure("подключение прервано");
    if (resolved == ResolveEnd::TimedOut) throw timedOut();
    // The helper thread (if any) has finished: the result is ours alone from here.
    if (resolution->status != 0) {
        throw Error(ErrorKind::Io, "Не удалось найти адрес узла \"" + host +
                                       "\": " + ::gai_strerror(resolution->status));
    }

    // Stands when the list holds no address; otherwise each failed attempt replaces it, so the
    // final message gives the reason of the last address tried.
    int lastError = ECONNREFUSED;
    for (const addrinfo* entry = resolution->list; entry != nullptr; entry = entry->ai_next) {
        // Belongs to this round of the loop, so moving on to the next address or throwing closes
        // it.
        FileDescriptor socket(::socket(entry->ai_family,
                                       entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                       entry->ai_protocol));
        if (!socket.valid()) {
            lastError = errno;
            continue;
        }
        if (::connect(socket.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
            // EINPROGRESS is the normal answer of a non-blocking connect that is under way;
            // another error rules out this address at once.
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            for (;;) {
                // Cancelling or running out of time ends the whole attempt, unlike a refused
                // address, which moves on to the next one.
                if (cancelled.load()) throw failure("подключение прервано");
                const int slice = SliceUntil(deadline, kWaitSliceMs);
                if (slice == 0) throw timedOut();
                pollfd waiting{socket.get(), POLLOUT, 0};
                // A quiet slice or an interrupted poll goes round again, so the flag and the
                // deadline are checked each time.
                if (::poll(&waiting, 1, slice) > 0) break;
            }
            // The socket becomes writable on failure as well as on success, so the pending error
            // decides which it was.
            const int error = PendingSocketError(socket.get());
            if (error != 0) {
                lastError = error;
                continue;
            }
        }
        SetLinkOptions(socket.get());
        return std::make_unique<TcpConnection>(std::move(socket));
    }
    throw failure(SystemReason(lastError));
}

TcpConnection::TcpConnection(FileDescriptor socket)
    : socket_(std::move(socket)), buffer_(kMaxBuffered) {
    // Sets non-blocking mode whatever way the socket was made, because Write relies on a full send
    // queue returning EAGAIN instead of blocking.
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        std::tie(peerAddress_, peerPort_) = AddressOf(peer);
    } else {
        // A peer that has already gone does not make the constructor throw; the object starts out
        // as a closed connection.
        NotePeerClosed(errno);
    }
}

TcpConnection::~TcpConnection() = default;

// Sends everything or throws. The send queue may take a part at a time, so `written` marks where
// the next send continues. There is no timeout of its own: the loop goes on until the data is
// handed over or one side closes.
void TcpConnection::Write(std::span<const std::uint8_t> bytes) {
    const auto broken = [](const std::string& reason) {
        return Error(ErrorKind::Io, "Соединение разорвано: " + reason);
    };
    std::size_t written = 0;
    for (;;) {
        if (closedHere_.load()) throw broken("соединение закрыто");
        // The closed flags are checked before the finished test, so even an empty write throws on
        // a connection known to be closed.
        if (peerClosed_.load()) {
            const int error = peerError_.load();
            throw broken(error != 0 ? BrokenReason(error)
                                    : "соединение закрыто удалённой стороной");
        }
        if (written == bytes.size()) return;
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the process by default.
        const ssize_t sent =
            ::send(socket_.get(), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (sent > 0) {
            written += static_cast<std::size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send queue is full: wait for room, but for one slice at most, so that a Close
            // from another thread is noticed.
            PollOnce(POLLOUT, kWaitSliceMs);
        } else if (sent < 0 && errno != EINTR) {
            const int error = errno;
            // A Close during the send makes it fail too; that is reported as a local close and not
            // noted against the peer.
            if (closedHere_.load()) throw broken("соединение закрыто");
            NotePeerClosed(error);
            throw broken(BrokenReason(error));
        }
    }
}

bool TcpConnection::WaitForData(int timeoutMs, const std::atomic<bool>& cancelled) {
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        // Buffered data is looked at before the closed flags, so bytes that arrived ahead of the
        // peer's close are still delivered. With a timeout of 0 this check runs once.
        if (Available() > 0) return true;
        if (closedHere_.load() || peerClosed_.load() || cancelled.load()) return false;
        const int slice = SliceUntil(deadline, kWaitSliceMs);
        if (slice == 0) return false;
        PollOnce(POLLIN, slice);
    }
}

// Moves what the socket holds into the buffer without waiting and returns the unread count. Unread
// bytes lie from begin_ up to end_. When the buffer is full, the rest stays in the kernel's queue,
// which in time makes the peer slow down.
std::size_t TcpConnection::Available() {
    // After a local close the socket is not read, but bytes already buffered still count and can
    // be taken.
    if (closedHere_.load()) return end_ - begin_;
    while (end_ - begin_ < kMaxBuffered) {
        // The loop condition means begin_ is above 0 here, so the move frees room: with begin_ at
        // 300, the unread bytes shift down by 300. Without it recv would be asked for 0 bytes, and
        // its 0 would pass for a closed peer.
        if (end_ == kMaxBuffered) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        const ssize_t got =
            ::recv(socket_.get(), buffer_.data() + end_, kMaxBuffered - end_, MSG_DONTWAIT);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
        } else if (got == 0) {
            // A result of 0 is the peer's orderly end, noted without an error code.
            NotePeerClosed(0);
            break;
        } else if (errno != EINTR) {
            // EAGAIN just means that nothing more is waiting now; other errors mark the connection
            // as broken.
            if (errno != EAGAIN && errno != EWOULDBLOCK) NotePeerClosed(errno);
            break;
        }
    }
    return end_ - begin_;
}

// Serves from the buffer alone and does not touch the socket, so Available or WaitForData has to
// fill it first. Returns fewer bytes than asked when fewer are buffered.
std::size_t TcpConnection::Take(std::span<std::uint8_t> out) {
    const std::size_t count = std::min(out.size(), end_ - begin_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), count, out.begin());
    begin_ += count;
    // An emptied buffer starts again at the front, which spares Available a move later.
    if (begin_ == end_) begin_ = end_ = 0;
    return count;
}

void TcpConnection::DiscardInput() {
    // Emptying the buffer first also frees it to serve as scratch space for the bytes thrown away
    // below.
    begin_ = end_ = 0;
    if (closedHere_.load()) return;
    // Only what is there now: a peer that keeps sending cannot keep this call going.
    int pending = 0;
    if (::ioctl(socket_.get(), FIONREAD, &pending) != 0) return;
    auto left = static_cast<std::size_t>(std::max(pending, 0));
    // Each round is capped by the count still to drop, so bytes that arrive after the count was
    // taken stay in the socket.
    while (left > 0) {
        const ssize_t got =
            ::recv(socket_.get(), buffer_.data(), std::min(left, kMaxBuffered), MSG_DONTWAIT);
        if (got > 0) {
            left -= std::min(left, static_cast<std::size_t>(got));
        } else if (got == 0) {
            NotePeerClosed(0);
            return;
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) NotePeerClosed(errno);
            return;
        }
    }
}

// Returns as soon as some data is there, without waiting to fill `out`. A 0 may mean an empty
// `out`, a timeout, a cancel or a closed connection.
std::size_t TcpConnection::ReadOnce(std::span<std::uint8_t> out, int timeoutMs,
                                    const std::atomic<bool>& cancelled) {
    if (out.empty()) return 0;
    return WaitForData(timeoutMs, cancelled) ? Take(out) : 0;
}

// Looks at the two flags and not at the socket, so a peer's close shows up after a send, a receive
// or the listener has noted it.
bool TcpConnection::Connected() const noexcept {
    return !closedHere_.load() && !peerClosed_.load();
}

// The flag is set before the shutdown, so a thread that it wakes already sees a local close.
// Repeated calls do nothing more.
void TcpConnection::Close() noexcept {
    // The descriptor stays open until the object goes away, so a thread still inside a wait
    // never meets a closed (or reused) descriptor; the shutdown wakes it.
    if (!closedHere_.exchange(true)) ::shutdown(socket_.get(), SHUT_RDWR);
}

// Keeps the first real error and lets later ones pass. The error is stored before the flag, so a
// thread that sees the flag also finds the reason.
void TcpConnection::NotePeerClosed(int error) noexcept {
    int none = 0;
    if (error != 0) peerError_.compare_exchange_strong(none, error);
    peerClosed_.store(true);
}

// Returns the events seen, or 0 for a quiet slice and for a failed poll alike; the loops that call
// it check their state again either way.
short TcpConnection::PollOnce(short events, int timeoutMs) const noexcept {
    pollfd waiting{socket_.get(), events, 0};
    return ::poll(&waiting, 1, timeoutMs) > 0 ? waiting.revents : 0;
}

// ---- TcpServer

TcpServer::TcpServer(int port, TcpServerEvents events) : events_(std::move(events)) {
    const std::string what =
        "Не удалось открыть порт " + std::to_string(port) + " для входящих подключений: ";
    // Port 0 is allowed: the system then picks a free port, and the number is read back below.
    if (port < 0 || port > 65535) {
        throw Error(ErrorKind::InvalidArgument, what + "неверный номер порта");
    }
    // One IPv6 socket serves both families; plain IPv4 is the fallback for a system without IPv6.
    int error = OpenListening(AF_INET6, port, listening_);
    if (error != 0 && IPv6Unavailable(error)) error = OpenListening(AF_INET, port, listening_);
    if (error != 0) throw Error(ErrorKind::Io, what + SystemReason(error));

    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        throw Error(ErrorKind::Io, what + SystemReason(errno));
    }
    port_ = AddressOf(local).second;
    wake_ = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) throw Error(ErrorKind::Io, what + SystemReason(errno));
    try {
        // Started last, because the thread uses the listening socket and the wake-up descriptor at
        // once.
        listener_ = std::thread([this] { Run(); });
    } catch (const std::system_error& failure) {
        throw Error(ErrorKind::Io, what + failure.what());
    }
}

TcpServer::~TcpServer() {
    StopListening();
}

// Returns an owning copy taken under the lock, so the caller may keep using the connection after
// the server is gone. Null until a first connection has been accepted.
std::shared_ptr<TcpConnection> TcpServer::Held() const {
    const std::lock_guard lock(heldMutex_);
    return held_;
}

bool TcpServer::HeldConnected() const {
    const auto held = Held();
    return held != nullptr && held->Connected();
}

// May be called repeatedly and from several threads. From outside the listener thread it returns
// once that thread has ended; the held connection is not closed.
void TcpServer::StopListening() noexcept {
    // Set before the wake-up is written, so the woken listener finds it true.
    stop_.store(true);
    // Wakes the listener at once rather than at the end of its slice, so a cancelled session
    // over a server link ends without waiting for it.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    if (currentListener == this) return;  // the thread ends when the event returns
    // Callers queue here: the first one joins, and those after it find nothing left to join.
    const std::lock_guard lock(stopMutex_);
    if (listener_.joinable()) listener_.join();
}

// Runs the event on the listener thread, so a slow one delays accepting and StopListening alike.
void TcpServer::Report(const std::function<void(const std::string&, int)>& event,
                       const std::string& address, int port) noexcept {
    if (!event) return;
    try {
        event(address, port);
    } catch (...) {
        // An event is a log line; its failure must not end the listener.
    }
}

// The listener thread's loop: each round waits for a new connection, the end of the held one or a
// wake-up, then handles what came. Events are reported without heldMutex_ held, so they may call
// Held().
void TcpServer::Run() {
    currentListener = this;
    std::shared_ptr<TcpConnection> held;  // the thread's own copy of held_
    bool heldEndReported = false;
    while (!stop_.load()) {
        // poll skips an entry with descriptor -1 and leaves its result at 0, so the middle slot is
        // harmless until there is a connection to watch.
        pollfd watched[3] = {{listening_.get(), POLLIN, 0}, {-1, 0, 0}, {wake_.get(), POLLIN, 0}};
        // A closed connection stays ready for poll, so it is dropped from the watch once reported;
        // otherwise the loop would spin.
        const bool watchHeld = held != nullptr && !heldEndReported;
        // Only the end of the held connection is watched: its data is the session's to read.
        if (watchHeld) watched[1] = {held->socket_.get(), POLLRDHUP, 0};
        // A failed poll rests one slice before trying again. An interrupted one falls through with
        // no events set.
        if (::poll(watched, 3, kListenSliceMs) < 0 && errno != EINTR) {
            ::poll(nullptr, 0, kListenSliceMs);
            continue;
        }
        // The flags count as well as the poll result, since the session's own thread may have
        // closed the connection or noted its end first.
        if (watchHeld &&
            ((watched[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || !held->Connected())) {
            // A local close must not be recorded as the peer's, or Write could later give the
            // wrong reason.
            if (!held->closedHere_.load()) {
                held->NotePeerClosed((watched[1].revents & POLLERR) != 0
                                         ? PendingSocketError(held->socket_.get())
                                         : 0);
            }
            heldEndReported = true;
            Report(events_.disconnected, held->PeerAddress(), held->PeerPort());
        }
        if ((watched[0].revents & POLLIN) == 0) continue;
        // The cap returns to the outer loop now and then, so a flood of connections cannot keep it
        // from noticing the end of the held one.
        for (int i = 0; i < kAcceptsPerWake && !stop_.load(); ++i) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            FileDescriptor accepted(::accept4(listening_.get(), reinterpret_cast<sockaddr*>(&peer),
                                              &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!accepted.valid()) {
                // The waiting client gave up or a signal came; the next one in the queue may still
                // be good.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory: the queue stays readable, so rest a slice.
                if (errno != EAGAIN && errno != EWOULDBLOCK) ::poll(nullptr, 0, kListenSliceMs);
                break;
            }
            const auto [address, port] = AddressOf(peer);
            Report(events_.connected, address, port);
            // The first connection is kept for the rest of the run. `held` is not cleared when
            // that connection ends, so later arrivals are closed even then.
            if (held == nullptr) {
                SetLinkOptions(accepted.get());
                held = std::make_shared<TcpConnection>(std::move(accepted));
                // The lock covers just the publishing; after this Held() can hand the connection
                // to other threads.
                const std::lock_guard lock(heldMutex_);
                held_ = held;
            } else {
                // Closed before the report, so the line about the disconnect is true when it is
                // written.
                accepted = FileDescriptor();
                Report(events_.disconnected, address, port);
            }
        }
    }
    // Catches an end that the stop overtook. A connection still open at this point is not
    // reported, as it lives on through held_.
    if (held != nullptr && !heldEndReported && !held->Connected()) {
        Report(events_.disconnected, held->PeerAddress(), held->PeerPort());
    }
    // Closed by the thread that uses it, so no poll or accept meets a closed descriptor, and the
    // port no longer listens once a join returns.
    listening_ = FileDescriptor();
    currentListener = nullptr;
}

}  // namespace kviron
