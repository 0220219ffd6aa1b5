// What the packet exchange needs of a link: the frames of one request and its answer travel over a
// TCP client connection, a device's connection held by our server, or a serial port (the device
// wired to it, or a modem's connection). The exchange keeps the protocol and its timing; a link
// only moves bytes. All operations run on the session thread; waits end early when `cancelled`
// becomes true.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kviron {

enum class PacketLinkKind {
    Client,  // an outgoing TCP connection (RawTCP client, PGC client)
    Server,  // the device's connection to our server (RawTCP server, PGC server)
    Serial,  // a serial port (COM, modem)
};

class PacketLink {
  public:
    virtual ~PacketLink() = default;
    virtual PacketLinkKind LinkKind() const = 0;

    // Writes the bytes at once. Throws Error with the link's text when the connection or the port
    // is gone.
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;

    // Client and serial links, and a server link after a flood. Drops what has arrived and not
    // been taken (a serial port also drops what it has not sent yet).
    virtual void DiscardInput() = 0;
    // Waits up to `timeoutMs` (fractions count on a serial port; a TCP link rounds up) for incoming
    // data; true when bytes can be taken. No error on time-out or on a closed connection; a serial
    // port that went away throws its error.
    virtual bool WaitForData(double timeoutMs, const std::atomic<bool>& cancelled) = 0;
    // Moves up to out.size() of the bytes arrived so far into `out`; the count moved (0: none).
    virtual std::size_t Take(std::span<std::uint8_t> out) = 0;

    // Server links: what arrives, waiting up to `timeoutMs`; 0 on time-out, error or cancel.
    virtual std::size_t ReadOnce(std::span<std::uint8_t> out, int timeoutMs,
                                 const std::atomic<bool>& cancelled) = 0;
};

}  // namespace kviron
