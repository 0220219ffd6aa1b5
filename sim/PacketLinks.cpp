#include "sim/PacketLinks.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/Error.h"
#include "platform/TextEncoding.h"
#include "sim/HayesModem.h"

namespace kviron::sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFrameGap{50};

// Sleeps up to `duration` in short steps, ending early when `stop` is set.
void SleepUnlessStopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
    const Clock::time_point end = Clock::now() + duration;
    while (!stop && Clock::now() < end) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(20), end - Clock::now()));
    }
}

// The time a byte takes on a line at `baud` (ten bits a byte); zero for an unpaced link.
Clock::duration ByteTime(int baud) {
    if (baud <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / baud));
}

std::string PrintableGreeting(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        if (c != '\0') shown += c;
    }
    return Windows1251ToUtf8(shown);
}

// The drop fault on a packet connection: waits (at most 5 s) for the first bytes the peer sends,
// then the caller closes the connection without an answer.
void SwallowFirstBytes(int fd, const std::atomic<bool>& stop) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (!stop && Clock::now() < end) {
        if (!WaitReadable(fd, 50)) continue;
        std::uint8_t buffer[4096];
        ::read(fd, buffer, sizeof buffer);
        return;
    }
}

// Waits up to `duration` while the peer on `fd` stays connected (its input left unread); false
// when it hung up, the device restarted or `stop` came first.
bool HoldConnection(int fd, std::chrono::milliseconds duration, const PacketContext& context,
                    const std::atomic<bool>& stop) {
    const int restartCount = context.faults.RestartCount();
    const Clock::time_point end = Clock::now() + duration;
    while (!stop && Clock::now() < end) {
        if (context.faults.RestartCount() != restartCount) return false;
        pollfd p = {fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return false;
        }
    }
    return !stop;
}

// The silent fault on a new connection: its input is read and dropped, nothing answered, until
// the peer hangs up, kSilentLimit passes, the device restarts or `stop` comes.
void StaySilent(int fd, const PacketContext& context, const std::atomic<bool>& stop) {
    const int restartCount = context.faults.RestartCount();
    const Clock::time_point end = Clock::now() + kSilentLimit;
    while (!stop && Clock::now() < end && context.faults.RestartCount() == restartCount) {
        if (!WaitReadable(fd, 50)) continue;
        std::uint8_t buffer[4096];
        if (::read(fd, buffer, sizeof buffer) <= 0) return;
    }
}

// The "connect" phase fault on a new TCP or PGC connection; true when the connection is to be
// served (no fault, or held and still there).
bool ConnectFault(Fd& connection, const char* role, const PacketContext& context,
                  const std::atomic<bool>& stop) {
    const std::optional<Strike> strike = context.faults.TakePhase("connect");
    if (!strike) return true;
    context.faults.Report(*strike);
    context.transcript.Write({{"role", role}, {"event", "fault"}, {"fault", strike->what}});
    if (strike->what == "refuse") {
        ResetAndClose(connection);
    } else if (strike->what == "restart") {
        context.faults.BeginRestart();
        context.device.RestartEarly();
    } else if (strike->what == "silent") {
        StaySilent(connection.Get(), context, stop);
    } else if (strike->what == "hold") {
        return HoldConnection(connection.Get(), kHoldTime, context, stop);
    }
    return false;
}

}  // namespace

bool SendAnswer(int fd, std::span<const std::uint8_t> answer, const PacketContext& context,
                int paceBaud, const std::atomic<bool>& stop) {
    const int delay = context.faults.Options().answerDelayMs;
    if (delay > 0) SleepUnlessStopped(std::chrono::milliseconds(delay), stop);
    if (paceBaud <= 0) return WriteAll(fd, answer);
    // Written in pieces of about 10 ms of line time, each once its last byte would have gone over
    // the line: the answer's end reaches the updater after its wire time, not a piece earlier.
    const Clock::duration byteTime = ByteTime(paceBaud);
    const std::size_t piece = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::chrono::milliseconds(10) / byteTime));
    const Clock::time_point start = Clock::now();
    for (std::size_t sent = 0; sent < answer.size() && !stop;) {
        const std::size_t n = std::min(piece, answer.size() - sent);
        std::this_thread::sleep_until(start + static_cast<Clock::rep>(sent + n) * byteTime);
        if (!WriteAll(fd, answer.subspan(sent, n))) return false;
        sent += n;
    }
    return true;
}

ServeEnd ServeFrames(int fd, PacketDevice& packets, const PacketContext& context,
                     const std::atomic<bool>& stop, int paceBaud, bool line) {
    FrameAssembler assembler(packets, kFrameGap, ByteTime(paceBaud));
    std::uint8_t buffer[4096];
    int restartCount = context.faults.RestartCount();
    // An answer held back by the hold fault, and when it goes.
    std::vector<std::uint8_t> held;
    Clock::time_point heldUntil{};
    while (!stop) {
        if (context.faults.RestartCount() != restartCount) {
            // The device restarted: a connection is lost; on a line the device is mute while it
            // is away, and what came meanwhile is gone.
            context.transcript.Write(
                {{"role", line ? "serial" : "tcp"}, {"event", "device_restart"}});
            if (!line) return ServeEnd::Closed;
            while (!stop && context.faults.Down()) {
                if (WaitReadable(fd, 50) && ::read(fd, buffer, sizeof buffer) <= 0) {
                    return ServeEnd::Closed;
                }
            }
            while (assembler.Next(Clock::time_point::max())) {
            }
            held.clear();
            restartCount = context.faults.RestartCount();
            continue;
        }
        // Wakes for input, at the moment the next frame is complete or a held answer goes, or
        // to look at `stop`.
        Clock::time_point wake = Clock::now() + std::chrono::milliseconds(50);
        if (!held.empty()) {
            wake = std::min(wake, heldUntil);
        } else if (const auto due = assembler.Due()) {
            wake = std::min(wake, *due);
        }
        if (WaitReadableUntil(fd, wake)) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return ServeEnd::Closed;
            assembler.Add({buffer, static_cast<std::size_t>(n)}, Clock::now());
        }
        if (!held.empty()) {
            if (Clock::now() < heldUntil) continue;
            if (!SendAnswer(fd, held, context, paceBaud, stop)) return ServeEnd::Closed;
            held.clear();
        }
        while (const auto frame = assembler.Next(Clock::now())) {
            std::vector<std::uint8_t> answer = packets.Handle(*frame);
            if (packets.LineDropped()) return ServeEnd::LineLost;
            if (packets.TakeFlood()) return ServeEnd::Flood;
            if (packets.TakeHold() && !answer.empty()) {
                held = std::move(answer);
                heldUntil = Clock::now() + kHoldTime;
                break;
            }
            if (!answer.empty() && !SendAnswer(fd, answer, context, paceBaud, stop)) {
                return ServeEnd::Closed;
            }
            if (context.faults.RestartCount() != restartCount) break;
        }
    }
    return ServeEnd::Closed;
}

FloodEnd FloodPeer(int fd, const char* role, const PacketContext& context,
                   const std::atomic<bool>& stop, int paceBaud,
                   const std::function<void()>& afterwards) {
    const int restartCount = context.faults.RestartCount();
    Flood flood(ByteTime(paceBaud));
    FdFloodSink sink(fd, true);
    const FloodEnd end = RunFlood(
        flood, sink, [&] { return stop || context.faults.RestartCount() != restartCount; });
    if (afterwards) afterwards();
    context.transcript.Write({{"role", role},
                              {"event", "flood_end"},
                              {"reason", FloodEndReason(end, stop)},
                              {"bytes", flood.Sent()}});
    return end;
}

namespace {

// The "greeting" phase fault: an endless stream instead of the PGC gateway's greeting line. True
// when it struck; the stream is over then and the connection is to close.
bool GreetingFlood(int fd, nlohmann::json line, const PacketContext& context,
                   const std::atomic<bool>& stop) {
    const std::optional<Strike> strike = context.faults.TakePhase("greeting");
    if (!strike) return false;
    context.faults.Report(*strike);
    line["fault"] = strike->what;
    context.transcript.Write(line);
    FloodPeer(fd, "pgc", context, stop, 0);
    return true;
}

}  // namespace

bool PgcGatewayGreeting(int fd, const PacketContext& context, const std::atomic<bool>& stop) {
    std::string text;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (text.find('\0') == std::string::npos && !stop && Clock::now() < end) {
        if (!WaitReadable(fd, 50)) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("phone=");
    std::string number;
    if (at != std::string::npos) {
        for (std::size_t i = at + 6; i < text.size() && text[i] != '\0' && text[i] != ' '; ++i) {
            number += text[i];
        }
    }
    const std::string phone = Utf8ToWindows1251(context.device.Phone());
    const bool known = text.find('\0') != std::string::npos && at != std::string::npos &&
                       (phone.empty() || number == phone);
    nlohmann::json line = {{"role", "pgc"},
                           {"event", "greeting"},
                           {"received", PrintableGreeting(text)},
                           {"phone", Windows1251ToUtf8(number)}};
    if (GreetingFlood(fd, line, context, stop)) return false;
    const std::string answer =
        (known ? "PGC ver=1 phone=" + number : "ERR phone=" + number + " unknown") + '\0';
    line["answer"] = PrintableGreeting(answer);
    context.transcript.Write(line);
    WriteAll(fd, {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
    return known;
}

bool PgcDeviceGreeting(int fd, const PacketContext& context, const std::atomic<bool>& stop) {
    std::string text;
    while (text.find("PGC") == std::string::npos && !stop) {
        if (!WaitReadable(fd, 50)) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (stop) return false;
    nlohmann::json line = {
        {"role", "pgc"}, {"event", "greeting"}, {"received", PrintableGreeting(text)}};
    if (GreetingFlood(fd, line, context, stop)) return false;
    const std::string greeting =
        "PGC ver=1 phone=" + Utf8ToWindows1251(context.device.Phone()) + '\0';
    line["answer"] = PrintableGreeting(greeting);
    context.transcript.Write(line);
    return WriteAll(fd, {reinterpret_cast<const std::uint8_t*>(greeting.data()), greeting.size()});
}

PacketListener::PacketListener(const PacketContext& context, int port, bool pgcGateway,
                               Acceptor* acceptor)
    : context_(context), port_(port), pgc_(pgcGateway), acceptor_(acceptor) {}

PacketListener::~PacketListener() {
    Stop();
}

std::string PacketListener::Start() {
    listener_ = ListenLoopback(port_);
    const int port = LocalPort(listener_.Get());
    context_.transcript.Write(
        {{"role", pgc_ ? "pgc" : "tcp"}, {"event", "listen"}, {"port", port}});
    if (acceptor_ == nullptr) {
        thread_ = std::thread([this] { Run(); });
    } else {
        acceptKey_ = acceptor_->Add(listener_.Get(), [this](Fd client, const std::string& peer) {
            // The one before has ended: the listener is armed again only at its end.
            if (thread_.joinable()) thread_.join();
            thread_ = std::thread([this, client = std::move(client), peer]() mutable {
                Serve(std::move(client), peer);
                acceptor_->Rearm(acceptKey_);
            });
            return false;
        });
    }
    return std::string(pgc_ ? "PGC" : "TCP") + " 127.0.0.1:" + std::to_string(port);
}

int PacketListener::Port() const {
    return LocalPort(listener_.Get());
}

void PacketListener::Run() {
    while (!stop_) {
        std::string peer;
        Fd client = AcceptWithin(listener_.Get(), 100, &peer);
        if (client.Valid()) Serve(std::move(client), peer);
    }
}

void PacketListener::Serve(Fd client, const std::string& peer) {
    const char* role = pgc_ ? "pgc" : "tcp";
    context_.transcript.Write({{"role", role}, {"event", "connect"}, {"peer", peer}});
    if (context_.faults.Down() || context_.faults.TakeRefuseConnection()) {
        context_.transcript.Write(
            {{"role", role}, {"event", "connection_refused"}, {"peer", peer}});
        ResetAndClose(client);
        return;
    }
    if (context_.faults.TakeDropConnection()) {
        SwallowFirstBytes(client.Get(), stop_);
        context_.transcript.Write(
            {{"role", role}, {"event", "connection_dropped"}, {"peer", peer}});
        return;
    }
    if (ConnectFault(client, role, context_, stop_) &&
        (!pgc_ || PgcGatewayGreeting(client.Get(), context_, stop_))) {
        PacketDevice packets(context_.device, context_.faults, context_.transcript, role);
        if (ServeFrames(client.Get(), packets, context_, stop_, 0, false) == ServeEnd::Flood) {
            FloodPeer(client.Get(), role, context_, stop_, 0);
        }
    }
    context_.transcript.Write({{"role", role}, {"event", "disconnect"}, {"peer", peer}});
}

void PacketListener::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.Close();
}

PacketConnector::PacketConnector(const PacketContext& context, Endpoint endpoint, bool pgcDevice)
    : context_(context), endpoint_(std::move(endpoint)), pgc_(pgcDevice) {}

PacketConnector::~PacketConnector() {
    Stop();
}

std::string PacketConnector::Start() {
    thread_ = std::thread([this] { Run(); });
    return std::string(pgc_ ? "PGC-CONNECT " : "TCP-CONNECT ") + endpoint_.host + ":" +
           std::to_string(endpoint_.port);
}

void PacketConnector::Run() {
    const char* role = pgc_ ? "pgc" : "tcp";
    while (!stop_) {
        if (context_.faults.Down()) {  // the device is restarting
            SleepUnlessStopped(std::chrono::milliseconds(100), stop_);
            continue;
        }
        Fd connection = ConnectTcp(endpoint_.host, endpoint_.port, 1000);
        if (!connection.Valid()) {
            SleepUnlessStopped(std::chrono::milliseconds(200), stop_);
            continue;
        }
        const std::string peer = endpoint_.host + ":" + std::to_string(endpoint_.port);
        context_.transcript.Write({{"role", role}, {"event", "connect"}, {"peer", peer}});
        if (context_.faults.TakeDropConnection()) {
            SwallowFirstBytes(connection.Get(), stop_);
            context_.transcript.Write(
                {{"role", role}, {"event", "connection_dropped"}, {"peer", peer}});
        } else if (ConnectFault(connection, role, context_, stop_) &&
                   (!pgc_ || PgcDeviceGreeting(connection.Get(), context_, stop_))) {
            PacketDevice packets(context_.device, context_.faults, context_.transcript, role);
            if (ServeFrames(connection.Get(), packets, context_, stop_, 0, false) ==
                ServeEnd::Flood) {
                FloodPeer(connection.Get(), role, context_, stop_, 0);
            }
        }
        context_.transcript.Write({{"role", role}, {"event", "disconnect"}, {"peer", peer}});
        connection.Close();
        SleepUnlessStopped(std::chrono::milliseconds(500), stop_);
    }
}

void PacketConnector::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

PtyLink::PtyLink(const PacketContext& context, bool modem, const LinkOptions& options)
    : context_(context), modem_(modem), options_(options) {}

PtyLink::~PtyLink() {
    Stop();
}

std::string PtyLink::Start() {
    master_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128] = {};
    if (!master_.Valid() || ::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0 ||
        ::ptsname_r(master_.Get(), name, sizeof name) != 0) {
        throw Error(ErrorKind::Io,
                    std::string("не удалось создать псевдотерминал: ") + std::strerror(errno));
    }
    path_ = name;
    OpenFarEnd();
    const char* role = modem_ ? "modem" : "serial";
    context_.transcript.Write({{"role", role}, {"event", "open"}, {"path", name}});
    thread_ = std::thread([this] { modem_ ? RunModem() : RunSerial(); });
    return std::string(modem_ ? "MODEM " : "SERIAL ") + name;
}

void PtyLink::OpenFarEnd() {
    // The simulator keeps the line's far end open, so the line survives the updater closing its
    // port, and sets it raw, so nothing is echoed before the updater configures it.
    slave_ = Fd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (!slave_.Valid() || ::tcgetattr(slave_.Get(), &settings) != 0) {
        throw Error(ErrorKind::Io, "не удалось открыть " + path_);
    }
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B9600);
    ::tcsetattr(slave_.Get(), TCSANOW, &settings);
}

void PtyLink::FloodSerialLine() {
    slave_.Close();
    FloodPeer(master_.Get(), "serial", context_, stop_, context_.faults.Options().serialBaud, [&] {
        // What the updater sent while the device babbled is lost at once (before it may open
        // the port again), and so is what it left unread, as on a line whose port was closed.
        ::tcflush(master_.Get(), TCIFLUSH);
        try {
            OpenFarEnd();
            ::tcflush(slave_.Get(), TCIFLUSH);
        } catch (const Error& e) {
            context_.transcript.Write(
                {{"role", "serial"}, {"event", "error"}, {"error", e.what()}});
        }
    });
}

void PtyLink::RunSerial() {
    PacketDevice packets(context_.device, context_.faults, context_.transcript, "serial");
    packets.EnableLineDrop();
    ServeEnd end = ServeEnd::Flood;
    while (end == ServeEnd::Flood && !stop_) {
        end = ServeFrames(master_.Get(), packets, context_, stop_,
                          context_.faults.Options().serialBaud, true);
        if (end == ServeEnd::Flood) FloodSerialLine();
    }
    if (end != ServeEnd::LineLost) return;
    // The line vanishes like a pulled adapter: with the master and the simulator's own far end
    // closed, the updater's open port is hung up. Nothing serves the line afterwards.
    master_.Close();
    slave_.Close();
    context_.transcript.Write({{"role", "serial"}, {"event", "hangup"}, {"reason", "line lost"}});
}

void PtyLink::RunModem() {
    HayesModem modem({options_.modemConnectDelayMs, options_.modemSpeed,
                      Utf8ToWindows1251(context_.device.Phone())},
                     context_.faults, context_.transcript);
    const int baud = context_.faults.Options().serialBaud;
    // The device behind the modem lives on between calls: a file it was receiving when the
    // line dropped goes on with the next portion over the next call.
    PacketDevice packets(context_.device, context_.faults, context_.transcript, "modem");
    packets.EnableLineDrop();
    std::optional<FrameAssembler> assembler;
    bool dtrLow = false;
    std::uint8_t buffer[4096];
    // The device babbles (the "endless" fault on a frame) until the call ends; the stream goes
    // while the call is online, as the modem's own stream (the "dial" fault) while it lasts.
    bool deviceFlood = false;
    std::optional<Flood> flood;
    bool floodSent = false;  // the stream went on in the last round
    FdFloodSink floodSink(master_.Get(), false);
    const auto flooding = [&] { return modem.Flooding() || (deviceFlood && modem.Online()); };
    const auto apply = [&](const HayesModem::Output& out) {
        if (out.hungUp) {
            assembler.reset();
            deviceFlood = false;
        }
        if (floodSent && !flooding()) {
            // Paused (the updater escaped to command mode) or over: the stream's bytes not read
            // yet are lost, and the modem's own answers find room on the line again.
            floodSent = false;
            ::tcflush(slave_.Get(), TCIFLUSH);
        }
        if (out.connected) {
            packets.LineRestored();
            assembler.emplace(packets, kFrameGap, ByteTime(baud));
        }
        if (!out.toLine.empty()) {
            SendAnswer(
                master_.Get(),
                {reinterpret_cast<const std::uint8_t*>(out.toLine.data()), out.toLine.size()},
                context_, baud, stop_);
        }
        if (!out.data.empty() && assembler && !deviceFlood) {
            assembler->Add(
                {reinterpret_cast<const std::uint8_t*>(out.data.data()), out.data.size()},
                Clock::now());
        }
    };
    int restartCount = context_.faults.RestartCount();
    // An answer held back by the hold fault, and when it goes (if the call lasts).
    std::vector<std::uint8_t> held;
    Clock::time_point heldUntil{};
    while (!stop_) {
        if (context_.faults.RestartCount() != restartCount) {
            // The device restarted: the call ends with the carrier, dials go unanswered while
            // it is away.
            restartCount = context_.faults.RestartCount();
            held.clear();
            apply(modem.CarrierLost());
        }
        if (!held.empty() && Clock::now() >= heldUntil) {
            if (modem.Online()) SendAnswer(master_.Get(), held, context_, baud, stop_);
            held.clear();
        }
        // Wakes for input, at the moment the next frame is complete, or to run the modem's timers.
        // While flooding, also for room on the line or when the stream's next bytes are due.
        Clock::time_point wake = Clock::now() + std::chrono::milliseconds(10);
        if (assembler && modem.Online()) {
            if (const auto due = assembler->Due()) wake = std::min(wake, *due);
        }
        short events = POLLIN;
        if (flood && flooding()) {
            if (flood->Blocked()) {
                events |= POLLOUT;
            } else {
                wake = std::min(wake, flood->NextDue(Clock::now()));
            }
        }
        const bool readable = (WaitUntil(master_.Get(), events, wake) & ~POLLOUT) != 0;
        // A pseudo-terminal has no DTR line: the updater drops DTR by setting the speed 0.
        termios settings{};
        if (::tcgetattr(master_.Get(), &settings) == 0) {
            const bool low = ::cfgetospeed(&settings) == B0;
            if (low && !dtrLow) apply(modem.DtrDropped());
            dtrLow = low;
        }
        if (readable) {
            const ssize_t n = ::read(master_.Get(), buffer, sizeof buffer);
            if (n > 0) {
                apply(modem.Receive(
                    {reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n)},
                    Clock::now()));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        apply(modem.Tick(Clock::now()));
        if (!modem.Online()) held.clear();
        while (assembler && modem.Online() && held.empty() && !deviceFlood &&
               context_.faults.RestartCount() == restartCount) {
            const auto frame = assembler->Next(Clock::now());
            if (!frame) break;
            std::vector<std::uint8_t> answer = packets.Handle(*frame);
            if (packets.LineDropped()) {
                apply(modem.CarrierLost());  // ends the call: no answer, NO CARRIER instead
            } else if (packets.TakeFlood()) {
                deviceFlood = true;
            } else if (packets.TakeHold() && !answer.empty()) {
                held = std::move(answer);
                heldUntil = Clock::now() + kHoldTime;
            } else if (!answer.empty()) {
                SendAnswer(master_.Get(), answer, context_, baud, stop_);
            }
        }
        if (flooding()) {
            if (!flood) flood.emplace(ByteTime(baud));
            floodSent = true;
            if (!flood->Pump(floodSink, Clock::now())) {
                deviceFlood = false;
                apply(modem.DtrDropped());
            }
        } else if (flood && !modem.Flooding() && !deviceFlood) {
            context_.transcript.Write({{"role", "modem"},
                                       {"event", "flood_end"},
                                       {"reason", "hangup"},
                                       {"bytes", flood->Sent()}});
            flood.reset();
        }
    }
    if (flood) {
        context_.transcript.Write({{"role", "modem"},
                                   {"event", "flood_end"},
                                   {"reason", "stop"},
                                   {"bytes", flood->Sent()}});
    }
}

void PtyLink::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    slave_.Close();
    master_.Close();
}

}  // namespace kviron::sim
