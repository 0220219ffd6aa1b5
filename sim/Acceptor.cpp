#include "sim/Acceptor.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/Error.h"

namespace kviron::sim {
namespace {

// Each listener is armed for one readiness at a time: its connection is accepted and handed on
// before the listener is watched again.
constexpr std::uint32_t kArmed = EPOLLIN | EPOLLONESHOT;
constexpr int kWaitMs = 100;  // how soon Stop() is seen

}  // namespace

Acceptor::Acceptor() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_.Valid()) throw Error(ErrorKind::Io, std::string("epoll: ") + std::strerror(errno));
}

Acceptor::~Acceptor() {
    Stop();
}

std::size_t Acceptor::Add(int listener, Handler handler) {
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    const std::size_t key = watched_.size();
    watched_.push_back({listener, std::move(handler)});
    epoll_event event{};
    event.events = kArmed;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listener, &event) != 0) {
        throw Error(ErrorKind::Io, std::string("epoll: ") + std::strerror(errno));
    }
    return key;
}

void Acceptor::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Acceptor::Rearm(std::size_t key) {
    epoll_event event{};
    event.events = kArmed;
    event.data.u64 = key;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, watched_[key].listener, &event);
}

void Acceptor::Run() {
    epoll_event events[64];
    while (!stop_) {
        const int n = ::epoll_wait(epoll_.Get(), events, 64, kWaitMs);
        for (int i = 0; i < n && !stop_; ++i) {
            const std::size_t key = events[i].data.u64;
            Watched& watched = watched_[key];
            std::string peer;
            Fd client = AcceptWaiting(watched.listener, &peer);
            // A connection reset before it was taken leaves nothing to accept; one that cannot
            // be handed on (no thread to be had) is closed, and the listener goes on.
            bool rearm = true;
            if (client.Valid()) {
                try {
                    rearm = watched.handler(std::move(client), peer);
                } catch (const std::exception&) {
                    rearm = true;
                }
            }
            if (rearm) Rearm(key);
        }
    }
}

void Acceptor::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace kviron::sim
