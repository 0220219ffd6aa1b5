// The packet links over TCP: the outgoing connection of "RawTCP Client" and "PGC Client" (with the
// PGC gateway's greeting), and for "RawTCP Server" and "PGC Server" the server that listens on all
// local addresses until a device connects, holds that one connection for the session and turns
// any other away (with the PGC number check before the first frame).
//
// All of this runs on the session thread, except the server's connection events, which its own
// thread logs. Cancel (main thread) stops listening and closes the held connection through the
// session frame; every wait here also watches the session's cancel flag.
#pragma once

#include <memory>
#include <string>

#include "packet/PacketLink.h"
#include "platform/TcpLink.h"
#include "session/Links.h"
#include "session/UpdateThread.h"

namespace kviron {

// A TCP connection as the session frame closes it and as the exchange uses it.
class TcpPacketLink : public LinkConnection, public PacketLink {
  public:
    TcpPacketLink(std::shared_ptr<TcpConnection> connection, PacketLinkKind kind);

    bool Connected() const noexcept override;
    void Close() noexcept override;

    PacketLinkKind LinkKind() const override { return kind_; }
    void Write(std::span<const std::uint8_t> bytes) override;
    void DiscardInput() override;
    bool WaitForData(double timeoutMs, const std::atomic<bool>& cancelled) override;
    std::size_t Take(std::span<std::uint8_t> out) override;
    std::size_t ReadOnce(std::span<std::uint8_t> out, int timeoutMs,
                         const std::atomic<bool>& cancelled) override;

  private:
    std::shared_ptr<TcpConnection> connection_;
    PacketLinkKind kind_;
};

// The listening server as the session frame stops it.
class TcpListenerLink : public LinkListener {
  public:
    explicit TcpListenerLink(std::unique_ptr<TcpServer> server) : server_(std::move(server)) {}
    void StopListening() noexcept override { server_->StopListening(); }
    TcpServer& Server() { return *server_; }

  private:
    std::unique_ptr<TcpServer> server_;
};

// The session's packet link for its kind (FTcpClient, FPeer or FComHandle); none when there is no
// such link.
PacketLink* SessionPacketLink(UpdateThread& session);

// Client kinds, at the start of the packet session: connects to FHost (port FHttpPort, 5001 for
// 80) within 5 s unless FTcpClient is connected already, and after a new connection of
// "PGC Client" greets the gateway. False when the session was cancelled meanwhile. A connection
// that fails, or a gateway that does not answer as one, ends the session with its error.
bool ConnectTcpClient(UpdateThread& session);

// The gateway's greeting on a new "PGC Client" connection: "PGC ver=1 phone=" + FPhone + NUL,
// then an answer that begins with "PGC", names "phone=" and ends with NUL (within 5 s and 1 KiB;
// a gateway that sends more without the NUL fails at once). False when cancelled; throws
// "Нет соединения с PGC" otherwise.
bool PgcClientHandshake(UpdateThread& session, PacketLink& link);

// Server kinds, before the packet session: listens on FTcpPort until a device connects (or the
// session is cancelled) and puts its connection into FPeer.
void ListenForDevice(UpdateThread& session);

// "PGC Server": the greeting on the device's connection and what it brought. The packet exchange
// keeps one for the connection it serves and greets before the first frame.
class PgcServerGreeting {
  public:
    // "PGC" to the peer, its greeting read and logged, and the number in it compared with FPhone;
    // a different number closes the server link.
    void Greet(UpdateThread& session, PacketLink& link);

    bool FPgcGreeted = false;  // the greeting has been done
    std::string FPgcMessage;   // the peer's greeting, then the number from it
};

}  // namespace kviron
