// Small socket helpers for the simulator's links: an owning descriptor, a loopback listener, a
// client connection with a time limit and bounded waits. Functions are thread-safe; a descriptor
// is used by one thread at a time (Shutdown may come from another to wake it).
#pragma once

#include <chrono>
#include <span>
#include <string>

namespace kviron::sim {

// Owns a file descriptor (socket or terminal); closes it when destroyed.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Close();

  private:
    int fd_ = -1;
};

// A TCP listener on 127.0.0.1:`port` (0: any free port). Throws Error(Io) naming the port.
Fd ListenLoopback(int port);
// The local port of a bound socket.
int LocalPort(int fd);
// Connects to host:port within `timeoutMs`, from the local address `from` when one is given (any
// 127.x.y.z of loopback); an invalid Fd when the peer cannot be reached.
Fd ConnectTcp(const std::string& host, int port, int timeoutMs, const std::string& from = {});
// Accepts one connection when one is waiting within `timeoutMs`; otherwise an invalid Fd.
Fd AcceptWithin(int listener, int timeoutMs, std::string* peer = nullptr);
// Accepts one connection that is waiting now (the listener non-blocking, or known readable);
// otherwise an invalid Fd. The connection itself blocks, as from AcceptWithin.
Fd AcceptWaiting(int listener, std::string* peer = nullptr);

// Waits until `fd` has input (or end of file) within `timeoutMs`.
bool WaitReadable(int fd, int timeoutMs);
// Waits until `fd` has input (or end of file) or `deadline` has come, to the microsecond.
bool WaitReadableUntil(int fd, std::chrono::steady_clock::time_point deadline);
// Waits until `fd` reports one of `events` (or a hang-up or error) or `deadline` has come; the
// events it reported, 0 when none did.
short WaitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);
// Writes all bytes; false when the peer is gone. A socket is written without SIGPIPE, any other
// descriptor (a terminal) by kviron::WriteAll.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes);
// Closes with a reset instead of an orderly end, as a refused connection looks to the peer.
void ResetAndClose(Fd& fd);

}  // namespace kviron::sim
