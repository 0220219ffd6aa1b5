// The packet device's links: a TCP listener (for the updater's "RawTCP Client") that may first
// play the PGC gateway, a TCP client that connects to the updater's server (its "RawTCP Server")
// and may first introduce itself as a device behind PGC, and pseudo-terminals carrying a plain
// serial line or a Hayes modem. Each link runs one thread that serves one connection at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/Acceptor.h"
#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/Flood.h"
#include "sim/Links.h"
#include "sim/PacketDevice.h"
#include "sim/SimOptions.h"
#include "sim/Sockets.h"
#include "sim/Transcript.h"

namespace kviron::sim {

struct PacketContext {
    Device& device;
    Faults& faults;
    Transcript& transcript;
};

// How ServeFrames ended: the peer closed, `stop` came or the device restarted on a connection
// (Closed); the device lost the line with a frame (LineLost: the drop-line and drop faults); or a
// frame is to be answered by an endless stream (Flood: the "endless" fault), which the caller
// sends (FloodPeer) before it goes on.
enum class ServeEnd { Closed, LineLost, Flood };

// Serves frames on the connected descriptor `fd`. With `paceBaud` above 0 a frame is handled
// once its last byte would have arrived at that line speed; answers are delayed by the delay
// fault and written at that speed, or held by the hold fault. When the device restarts (the
// restart fault) a connection ends; on a `line` (serial) the device is mute until it is back.
ServeEnd ServeFrames(int fd, PacketDevice& packets, const PacketContext& context,
                     const std::atomic<bool>& stop, int paceBaud, bool line);

// The "endless" fault: garbage instead of an answer on `fd`, paced at `paceBaud` when above 0,
// what the peer sends meanwhile read and dropped, until the peer is gone, the device restarts or
// `stop` comes. Then runs `afterwards` (when given) and writes the transcript line "flood_end" for
// `role`.
FloodEnd FloodPeer(int fd, const char* role, const PacketContext& context,
                   const std::atomic<bool>& stop, int paceBaud,
                   const std::function<void()>& afterwards = {});

// Writes an answer after the delay fault, paced at `paceBaud` when above 0 (its end goes out
// after its wire time). False when the peer is gone.
bool SendAnswer(int fd, std::span<const std::uint8_t> answer, const PacketContext& context,
                int paceBaud, const std::atomic<bool>& stop);

// The PGC gateway's side of the greeting: reads the client's greeting up to its NUL (at most
// 5 s), and answers "PGC ver=1 phone=N" and NUL when the number is the device's (or the device
// has none), "ERR phone=N unknown" and NUL otherwise, or an endless stream (the "greeting" phase
// fault). True when frames may follow.
bool PgcGatewayGreeting(int fd, const PacketContext& context, const std::atomic<bool>& stop);

// The device's side behind a PGC server: waits for "PGC" and answers "PGC ver=1 phone=N" and NUL
// in one write, or an endless stream (the "greeting" phase fault). False when the peer closes or
// `stop` is set first, or after the stream.
bool PgcDeviceGreeting(int fd, const PacketContext& context, const std::atomic<bool>& stop);

// Serves one connection at a time, the next waiting in the listener's backlog. It accepts on its
// own thread, or, given an Acceptor (a fleet's), lets that accept and serves each connection on a
// thread of its own that ends with it; the Acceptor is then stopped before the listener.
class PacketListener : public Link {
  public:
    PacketListener(const PacketContext& context, int port, bool pgcGateway,
                   Acceptor* acceptor = nullptr);
    ~PacketListener() override;
    std::string Start();  // "TCP 127.0.0.1:PORT" or "PGC 127.0.0.1:PORT"
    int Port() const;     // once started
    void Stop() override;

  private:
    void Run();
    void Serve(Fd client, const std::string& peer);
    PacketContext context_;
    const int port_;
    const bool pgc_;
    Acceptor* const acceptor_;
    std::size_t acceptKey_ = 0;
    Fd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PacketConnector : public Link {
  public:
    PacketConnector(const PacketContext& context, Endpoint endpoint, bool pgcDevice);
    ~PacketConnector() override;
    std::string Start();  // "TCP-CONNECT HOST:PORT" or "PGC-CONNECT HOST:PORT"
    void Stop() override;

  private:
    void Run();
    PacketContext context_;
    const Endpoint endpoint_;
    const bool pgc_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PtyLink : public Link {
  public:
    PtyLink(const PacketContext& context, bool modem, const LinkOptions& options);
    ~PtyLink() override;
    // Opens the pseudo-terminal; "SERIAL /dev/pts/N" or "MODEM /dev/pts/N". Throws Error(Io).
    std::string Start();
    void Stop() override;

  private:
    // Opens the simulator's own far end of the line, raw.
    void OpenFarEnd();
    void RunSerial();
    // The "endless" fault on the serial line: without the simulator's far end the updater closing
    // its port shows as a hang-up, which ends the flood; the line is then as before, emptied.
    void FloodSerialLine();
    void RunModem();
    PacketContext context_;
    const bool modem_;
    const LinkOptions options_;
    std::string path_;
    Fd master_, slave_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kviron::sim
