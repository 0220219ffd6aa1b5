/*
 * Carries the packet exchange over TCP, on a connection made to the other side or accepted on a
 * listening port. ConnectTcpClient stores its link in FTcpClient and ListenForDevice puts the
 * accepted one in FPeer; SessionPacketLink picks between these and the serial link by the channel
 * kind. PGC channels add a short text greeting: the client side sends the phone number and checks
 * the answer, the server side compares the number it receives with the session's.
 */
#include "packet/TcpLinks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "package/strfunc.h"
#include "packet/PacketProtocol.h"
#include "platform/Error.h"
#include "platform/TextEncoding.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClientPort = 5001;  // the address field's port 80 (or none) means this one
constexpr int kConnectTimeoutMs = 5000;
constexpr int kGatewayAnswerMs = 5000;
// The gateway answers with one short line ending in NUL; more than this without the NUL is no
// gateway's answer.
constexpr std::size_t kGatewayAnswerCap = 1024;
constexpr int kPeerGreetingTimeoutMs = 60000;
constexpr const char* kNoGateway = "Нет соединения с PGC";

std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A greeting as the log shows it: the device's code page decoded, the terminator and other control
// bytes left out.
std::string Printable(std::string_view bytes) {
    std::string kept;
    // The cast matters: Cyrillic letters of this code page lie above 127 and, as signed chars,
    // would be negative and dropped.
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= ' ') kept += c;
    }
    return Windows1251ToUtf8(kept);
}

}  // namespace

TcpPacketLink::TcpPacketLink(std::shared_ptr<TcpConnection> connection, PacketLinkKind kind)
    : connection_(std::move(connection)), kind_(kind) {}

bool TcpPacketLink::Connected() const noexcept {
    return connection_->Connected();
}

void TcpPacketLink::Close() noexcept {
    connection_->Close();
}

void TcpPacketLink::Write(std::span<const std::uint8_t> bytes) {
    connection_->Write(bytes);
}

void TcpPacketLink::DiscardInput() {
    connection_->DiscardInput();
}

bool TcpPacketLink::WaitForData(double timeoutMs, const std::atomic<bool>& cancelled) {
    // Rounding up makes a wait of 0.4 ms last 1 ms instead of 0.
    return connection_->WaitForData(static_cast<int>(std::ceil(timeoutMs)), cancelled);
}

std::size_t TcpPacketLink::Take(std::span<std::uint8_t> out) {
    connection_->Available();
    return connection_->Take(out);
}

std::size_t TcpPacketLink::ReadOnce(std::span<std::uint8_t> out, int timeoutMs,
                                    const std::atomic<bool>& cancelled) {
    return connection_->ReadOnce(out, timeoutMs, cancelled);
}

// Null when the kind's link has not been set or is no PacketLink, and for the kinds not listed.
PacketLink* SessionPacketLink(UpdateThread& session) {
    switch (session.FChannelKind) {
        case ckRawTcpClient:
        case ckPgcClient:
            return dynamic_cast<PacketLink*>(session.FTcpClient.get());
        case ckRawTcpServer:
        case ckPgcServer:
            return dynamic_cast<PacketLink*>(session.FPeer.get());
        case ckCom:
        case ckModem:
            return dynamic_cast<PacketLink*>(session.FComHandle.get());
        default:
            return nullptr;
    }
}

bool ConnectTcpClient(UpdateThread& session) {
    // A live connection is reused without greeting the gateway again.
    if (session.FTcpClient && session.FTcpClient->Connected()) return true;
    const int port = session.FHttpPort == 80 ? kClientPort : session.FHttpPort;
    std::shared_ptr<TcpConnection> connection =
        TcpConnection::Connect(session.FHost, port, kConnectTimeoutMs, session.CancelFlag());
    auto link = std::make_unique<TcpPacketLink>(std::move(connection), PacketLinkKind::Client);
    TcpPacketLink& made = *link;
    // The session gets the link before the handshake, whose loop ends when FTcpClient is no longer
    // connected.
    session.FTcpClient = std::move(link);
    if (session.FChannelKind != ckPgcClient) return true;
    return PgcClientHandshake(session, made);
}

// Sends the number and gathers the answer until a NUL, the time limit or a full buffer. True means
// a proper answer and false a cancel; a wrong or missing answer throws.
bool PgcClientHandshake(UpdateThread& session, PacketLink& link) {
    const std::string greeting = "PGC ver=1 phone=" + Utf8ToWindows1251(session.FPhone);
    std::string bytes = greeting;
    bytes.push_back('\0');
    link.Write(AsBytes(bytes));
    std::string answer;
    const auto start = Clock::now();
    const auto late = [&] {
        return Clock::now() - start > std::chrono::milliseconds(kGatewayAnswerMs);
    };
    const auto ended = [&] { return answer.find('\0') != std::string::npos; };
    const auto answered = [&] {
        const std::string_view text = Trimmed(answer);
        return text.starts_with("PGC") && ContainsIgnoringCase(answer, "phone=");
    };
    // With no FTcpClient in the session there is no connection state to check, and the loop runs
    // until an answer, an error or a cancel.
    while (session.FTcpClient == nullptr || session.FTcpClient->Connected()) {
        if (session.Terminated()) return false;
        link.WaitForData(1, session.CancelFlag());
        // Up to the NUL and at most kGatewayAnswerCap bytes, however fast the bytes come.
        std::array<std::uint8_t, 256> chunk{};
        while (!ended() && answer.size() < kGatewayAnswerCap && !session.Terminated() && !late()) {
            // The room left bounds the read: with 900 bytes held, at most 124 are taken, so the
            // answer stays within 1024.
            const std::size_t n = link.Take(
                {chunk.data(), std::min(chunk.size(), kGatewayAnswerCap - answer.size())});
            if (n == 0) break;
            answer.append(reinterpret_cast<const char*>(chunk.data()), n);
        }
        if (!ended() && answer.size() >= kGatewayAnswerCap) throw Error(ErrorKind::Io, kNoGateway);
        // A missing NUL is accepted once time is up: "PGC phone=123" then still passes, while an
        // ended line is judged at once.
        if (ended() || late()) {
            if (answered()) {
                LogLine("Ответ PGC: " + Printable(answer), llInfo);
                return true;
            }
            throw Error(ErrorKind::Io, kNoGateway);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop also ends when the connection closes; the cancel is looked at first so that it
    // returns quietly instead of as an error.
    if (session.Terminated()) return false;
    throw Error(ErrorKind::Io, kNoGateway);
}

void ListenForDevice(UpdateThread& session) {
    TcpServerEvents events;
    events.connected = [](const std::string& address, int port) {
        LogLine("Входящее подключение с адреса: " + address + ":" + std::to_string(port), llInfo);
    };
    events.disconnected = [](const std::string& address, int port) {
        LogLine("Отключение: " + address + ":" + std::to_string(port), llInfo);
    };
    auto listener = std::make_unique<TcpListenerLink>(
        std::make_unique<TcpServer>(session.FTcpPort, std::move(events)));
    // Taken before the listener is moved: the server object stays where it is, now owned through
    // the session.
    TcpServer& server = listener->Server();
    session.SetServerLink(std::move(listener));
    LogLine("Ожидание подключения на порт: " + std::to_string(session.FTcpPort), llInfo);
    std::shared_ptr<TcpConnection> held;
    while (!session.Terminated() && !(held = server.Held())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A cancel leaves FPeer as it was, even if a device has just connected.
    if (session.Terminated()) return;
    session.SetPeer(std::make_shared<TcpPacketLink>(std::move(held), PacketLinkKind::Server));
}

void PgcServerGreeting::Greet(UpdateThread& session, PacketLink& link) {
    FPgcGreeted = true;
    link.Write(AsBytes("PGC"));
    std::array<std::uint8_t, 512> buffer{};
    const std::size_t n = link.ReadOnce(buffer, kPeerGreetingTimeoutMs, session.CancelFlag());
    const std::string message(reinterpret_cast<const char*>(buffer.data()), n);
    LogLine("Сообщение от клиента: " + Printable(message), llInfo);
    std::string number;
    const std::size_t key = message.find("phone=");
    if (key != std::string::npos && message.size() > key + 6) {
        // The last byte is dropped as the terminator: in "PGC ver=1 phone=12345" plus NUL, key is
        // 10 and the size 22, so 22 - 10 - 7 = 5 characters are taken.
        number = message.substr(key + 6, message.size() - key - 7);
    }
    FPgcMessage = Windows1251ToUtf8(number);
    LogLine("Ожидаемый номер телефона: " + session.FPhone, llInfo);
    LogLine("Входящий номер телефона: " + FPgcMessage, llInfo);
    // The numbers must match exactly, both in UTF-8; a mismatch closes the server link, and no
    // error is thrown here for it.
    if (FPgcMessage != session.FPhone) session.CloseServerLink();
}

}  // namespace kviron
