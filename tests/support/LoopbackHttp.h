// Test support: peers for HTTP clients on 127.0.0.1 — a web server running in the test (plain or
// TLS), a port nobody listens on, and a raw listener that closes or holds every connection. Every
// wait is bounded; everything started here stops when its object goes away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httplib.h"

namespace kviron::testing {

// A web server on 127.0.0.1 with a free port. Add handlers through Server() before Start.
class LoopbackHttpServer {
  public:
    explicit LoopbackHttpServer(
        std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        server_->set_keep_alive_timeout(1);
    }
    ~LoopbackHttpServer() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& Server() { return *server_; }

    void Start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test server: no port");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int Port() const { return port_; }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1",
                    const std::string& scheme = "http") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + path;
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

inline int ListeningSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("test listener: cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback port with no listener: connecting to it is refused.
inline int RefusedPort() {
    int port = 0;
    ::close(ListeningSocket(port));
    return port;
}

// Accepts every connection and either closes it at once (without reading), resets it at once, or
// holds it open, never reading or answering, until the object goes away.
class RawListener {
  public:
    enum class Mode { CloseAtOnce, ResetAtOnce, Hold };
    explicit RawListener(Mode mode) : mode_(mode), fd_(ListeningSocket(port_)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~RawListener() {
        stop_ = true;
        thread_.join();
        for (const int fd : held_) ::close(fd);
        ::close(fd_);
    }
    int Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    // Waits (bounded) until `count` connections have been accepted.
    bool WaitAccepted(int count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (accepted_.load() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

  private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            if (mode_ == Mode::ResetAtOnce) {
                const linger reset{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            if (mode_ != Mode::Hold) {
                ::close(connection);
            } else {
                held_.push_back(connection);
            }
            ++accepted_;
        }
    }
    Mode mode_;
    int port_ = 0;
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace kviron::testing
