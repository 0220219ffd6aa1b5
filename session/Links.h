// The link objects a session holds, as the session frame sees them: it only closes, stops and
// interrupts them; the link modules make them.
#pragma once

namespace kviron {

// A connection (outgoing TCP client, or the device's accepted connection).
class LinkConnection {
  public:
    virtual ~LinkConnection() = default;
    virtual bool Connected() const noexcept = 0;
    // Closes the socket; blocked reads and writes on it end.
    virtual void Close() noexcept = 0;
    // Tells the connection's handler to finish (accepted connections only).
    virtual void Terminate() noexcept {}
};

// A listening server.
class LinkListener {
  public:
    virtual ~LinkListener() = default;
    virtual void StopListening() noexcept = 0;
};

// A client whose blocked request Cancel can interrupt from another thread.
class InterruptibleLink {
  public:
    virtual ~InterruptibleLink() = default;
    virtual void Interrupt() noexcept = 0;
};

}  // namespace kviron
