// One thread that accepts the connections of many listeners (a fleet's devices), so that a
// thousand listening ports cost one thread, not a thousand. Each listener has a handler that
// receives its accepted connections on the accepting thread and must hand them on at once. A
// listener is served again after its handler returns true, or after Rearm() when its device
// serves one connection at a time (further connections wait in the listener's backlog meanwhile).
// Add and Start come from one thread before anything is accepted; Rearm from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/Sockets.h"

namespace kviron::sim {

class Acceptor {
  public:
    // Receives an accepted connection and its peer ("127.0.0.1:PORT"); true to go on accepting
    // at once, false to wait for Rearm().
    using Handler = std::function<bool(Fd client, const std::string& peer)>;

    Acceptor();  // throws Error(Io) when the wait set cannot be made
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Watches `listener` (made non-blocking here; the caller keeps it open until Stop()); the
    // number to Rearm it with.
    std::size_t Add(int listener, Handler handler);
    void Start();
    // Accepts again on a listener whose handler returned false.
    void Rearm(std::size_t key);
    // Ends the accepting thread; safe to call twice.
    void Stop();

  private:
    void Run();
    Fd epoll_;
    struct Watched {
        int listener;
        Handler handler;
    };
    std::vector<Watched> watched_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kviron::sim
