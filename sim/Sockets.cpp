/*
 * Wraps Linux socket calls so that descriptors are owned by Fd and waits have an end. Connections
 * come from ListenLoopback with an accept, or from ConnectTcp; both paths hand out blocking,
 * close-on-exec sockets with TCP_NODELAY set. Failure to open a listener throws, while a failed
 * connect or accept gives an invalid Fd, so callers must test Valid(). The functions keep no state
 * between calls.
 */
#include "sim/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"

namespace kviron::sim {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then take back -1.
    if (this != &other) {
        Close();
        fd_ = other.Release();
    }
    return *this;
}

int Fd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless: the kernel reuses descriptor numbers, so closing the old one
    // again could hit an unrelated file.
    fd_ = -1;
}

Fd ListenLoopback(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) throw Error(ErrorKind::Io, std::string("socket: ") + std::strerror(errno));
    // Must be set before bind, so that a restart can take the port while old connections still sit
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), 8) != 0) {
        throw Error(ErrorKind::Io, "не удалось открыть порт 127.0.0.1:" + std::to_string(port) +
                                       ": " + std::strerror(errno));
    }
    return fd;
}

// Asks the kernel, so after ListenLoopback(0) it gives the port that was really assigned.
int LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

Fd ConnectTcp(const std::string& host, int port, int timeoutMs, const std::string& from) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    // Non-blocking so that connect returns at once and poll can apply timeoutMs; the flag is
    // removed again before the socket is handed out.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bool connected = false;
    if (fd.Valid() && !from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The local port stays 0, so the kernel picks one. A bad or unusable address closes fd,
        // which skips the connect below and ends in the invalid result.
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            fd.Close();
        }
    }
    if (fd.Valid()) {
        const int result = ::connect(fd.Get(), found->ai_addr, found->ai_addrlen);
        if (result == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd.Get(), POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            // POLLOUT also comes when the attempt fails, so SO_ERROR decides: on a refused
            // connection poll returns 1 but error is ECONNREFUSED, and connected stays false.
            connected = ::poll(&p, 1, timeoutMs) == 1 &&
                        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                        error == 0;
        }
    }
    ::freeaddrinfo(found);
    if (!connected) return {};
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

Fd AcceptWithin(int listener, int timeoutMs, std::string* peer) {
    if (!WaitReadable(listener, timeoutMs)) return {};
    return AcceptWaiting(listener, peer);
}

Fd AcceptWaiting(int listener, std::string* peer) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so it blocks
    // even when the listener does not.
    Fd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC));
    if (fd.Valid()) {
        const int one = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (peer != nullptr) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
            *peer = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
        }
    }
    return fd;
}

bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int result = 0;
    do {
        result = ::poll(&p, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    // A hang-up or error counts as readable too; the caller's next read then reports it.
    return result == 1;
}

bool WaitReadableUntil(int fd, std::chrono::steady_clock::time_point deadline) {
    return WaitUntil(fd, POLLIN, deadline) != 0;
}

short WaitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd, events, 0};
    int result = 0;
    do {
        // Recomputed on every pass, so signals do not prolong the wait. A deadline already past
        // becomes zero, since ppoll rejects negative times, and the descriptor is still checked
        // once.
        const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                   deadline - std::chrono::steady_clock::now());
        // The timespec needs whole seconds and the rest apart: 1.25 s left becomes 1 s and
        // 250000000 ns.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        result = ::ppoll(&p, 1, &wait, nullptr);
    } while (result < 0 && errno == EINTR);
    return result == 1 ? p.revents : 0;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A non-socket fails on the first send, before any byte is written, so the whole span is
        // passed on. The kviron:: prefix is required; without it this function would call itself.
        if (n < 0 && errno == ENOTSOCK) return kviron::WriteAll(fd, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take only part: if 4 of 10 bytes go out, the next pass sends the other 6.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void ResetAndClose(Fd& fd) {
    // Linger on with zero seconds makes close drop unsent data and send RST, so it must be set
    // before Close. The caller's Fd is invalid afterwards.
    const linger reset{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    fd.Close();
}

}  // namespace kviron::sim
