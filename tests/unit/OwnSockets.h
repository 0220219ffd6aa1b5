// Test support for the keep-alive of the links: a TCP socket this test process holds, found by its
// ports among its open descriptors (the links keep theirs private), and the keep-alive options set
// on a socket, read back from the system.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>

#include "platform/TcpLink.h"

namespace kviron::testing {

// The port of a socket's own address (`peer` false) or of its peer's; 0 when it has none.
inline int PortOf(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0) return 0;
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

// The descriptor of this process's connected TCP socket whose peer is at `peerPort` and, unless
// `localPort` is 0, whose own port is `localPort`; -1 when there is none.
inline int OwnTcpSocket(int peerPort, int localPort = 0) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
            continue;
        }
        if (PortOf(fd, true) == peerPort && (localPort == 0 || PortOf(fd, false) == localPort)) {
            return fd;
        }
    }
    return -1;
}

// The keep-alive options of a TCP socket as the system holds them (-1 where one cannot be read).
struct KeepAliveOptions {
    int on = -1;
    int idleSeconds = -1;
    int intervalSeconds = -1;
    int probes = -1;
    int userTimeoutMs = -1;
    bool operator==(const KeepAliveOptions&) const = default;
};

inline void PrintTo(const KeepAliveOptions& o, std::ostream* out) {
    *out << "{on " << o.on << ", idle " << o.idleSeconds << " s, interval " << o.intervalSeconds
         << " s, " << o.probes << " probes, user timeout " << o.userTimeoutMs << " ms}";
}

inline KeepAliveOptions KeepAliveOf(int fd) {
    const auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
    };
    return {option(SOL_SOCKET, SO_KEEPALIVE), option(IPPROTO_TCP, TCP_KEEPIDLE),
            option(IPPROTO_TCP, TCP_KEEPINTVL), option(IPPROTO_TCP, TCP_KEEPCNT),
            option(IPPROTO_TCP, TCP_USER_TIMEOUT)};
}

// What KeepAliveOf reads from a socket after SetKeepAlive with `times`.
inline KeepAliveOptions ExpectedKeepAlive(const TcpKeepAlive& times) {
    const std::int64_t deadAfterMs = std::int64_t{times.DeadAfterSeconds()} * 1000;
    return {1, times.idleSeconds, times.intervalSeconds, times.probes,
            static_cast<int>(std::min<std::int64_t>(deadAfterMs, std::numeric_limits<int>::max()))};
}

}  // namespace kviron::testing
