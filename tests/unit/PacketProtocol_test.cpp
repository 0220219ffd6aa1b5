// The packet protocol against a scripted link: frames and CRCs byte for byte, the answer checks in
// their order with their log texts, the CRC order that stays in force, the identification and
// serial-number answers, and passwords kept out of the log.
#include "packet/PacketProtocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "packet/PacketSession.h"
#include "packet/SerialLinks.h"
#include "packet/TcpLinks.h"
#include "platform/Error.h"
#include "platform/FileDescriptor.h"
#include "platform/SerialPort.h"
#include "platform/TcpLink.h"
#include "session/SpyLog.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/Flooder.h"
#include "tests/support/PtyPeer.h"

namespace kviron {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kFloodText = "!Ответ не кончается: больше 8192 байт без паузы!";

// A client link whose device is a function of the frame it receives: its answer (possibly empty)
// is what the link then has to take.
class ScriptedLink : public PacketLink {
  public:
    std::function<Bytes(const Bytes&)> device;
    std::vector<Bytes> frames;

    PacketLinkKind LinkKind() const override { return kind; }
    void Write(std::span<const std::uint8_t> bytes) override {
        frames.emplace_back(bytes.begin(), bytes.end());
        const Bytes answer = device ? device(frames.back()) : Bytes{};
        input.insert(input.end(), answer.begin(), answer.end());
    }
    void DiscardInput() override {
        input.clear();
        later.clear();
    }
    bool WaitForData(double, const std::atomic<bool>&) override {
        // The device's next answer comes while the exchange waits again.
        if (input.empty() && !later.empty()) {
            input.insert(input.end(), later.front().begin(), later.front().end());
            later.pop_front();
        }
        return !input.empty();
    }
    std::size_t Take(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), input.size());
        std::copy_n(input.begin(), n, out.begin());
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::size_t ReadOnce(std::span<std::uint8_t> out, int, const std::atomic<bool>&) override {
        return Take(out);
    }

    PacketLinkKind kind = PacketLinkKind::Client;
    std::deque<std::uint8_t> input;
    std::deque<Bytes> later;  // answers that arrive one per wait, after `input` was taken
};

// `body` followed by its CRC in the device's order (high byte first) or the standard one.
Bytes WithCrc(Bytes body, bool highFirst = true) {
    const std::uint16_t crc = Crc16Modbus(body);
    const auto high = static_cast<std::uint8_t>(crc >> 8), low = static_cast<std::uint8_t>(crc);
    body.push_back(highFirst ? high : low);
    body.push_back(highFirst ? low : high);
    return body;
}

std::vector<std::string> ErrorLines() {
    std::vector<std::string> errors;
    for (const std::string& line : LogLines()) {
        const std::size_t tag = line.find("\t*\t");
        if (tag != std::string::npos) errors.push_back(line.substr(tag + 3));
    }
    return errors;
}

class PacketProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HiResClock::Start();
        NewSession();
    }
    // A new log and session (the one before it may have been cancelled).
    void NewSession() {
        LogStart("");
        session_ = UpdateThread::Create(ui_);
        session_->FMbAddress = 1;
    }
    UpdateThread& S() { return *session_; }
    // A new exchange over link_ (the one before it is gone) with short waits: the answers are
    // there at once.
    PacketExchange& NewExchange() {
        PacketExchange& exchange = exchange_.emplace(S(), link_);
        exchange.FByteTimeMs = 0.1;
        exchange.FSilenceMs = 5;
        return exchange;
    }

    testing::FakeOperator ui_;
    std::shared_ptr<UpdateThread> session_;
    ScriptedLink link_;
    std::optional<PacketExchange> exchange_;
};

TEST(PacketCrc, ExamplesInBothOrders) {
    EXPECT_EQ(Crc16Modbus(Bytes{0x01, 0x60}), 0x0800);
    EXPECT_EQ(Crc16Modbus(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);
    EXPECT_EQ(WithCrc({0x01, 0x60}), (Bytes{0x01, 0x60, 0x08, 0x00}));
    EXPECT_EQ(WithCrc({0x01, 0x60}, false), (Bytes{0x01, 0x60, 0x00, 0x08}));
    EXPECT_EQ(HexDump(Bytes{0x01, 0x6B, 0xAA, 0x0F}.data(), 4), " 01 6b aa 0f");
    EXPECT_EQ(HexDump(nullptr, 0), "");
}

TEST_F(PacketProtocolTest, SizedPortionFrameAndItsAcknowledgementByteForByte) {
    for (const bool highFirst : {true, false}) {
        SCOPED_TRACE(highFirst ? "device order" : "standard order");
        PacketExchange& exchange = NewExchange();
        exchange.FCrcHighFirst = highFirst;
        link_.frames.clear();
        link_.device = [&](const Bytes&) { return WithCrc({0x01, 0x6B, 0x00}, highFirst); };
        const Bytes data{0xAA, 0xBB, 0xCC};
        PacketRequest(exchange, pfPortionSized).Byte(0).U16(3).Bytes(data);
        ASSERT_TRUE(exchange.Exchange(5));
        const Bytes expected =
            highFirst ? Bytes{0x01, 0x6B, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC, 0x84, 0x4D}
                      : Bytes{0x01, 0x6B, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC, 0x4D, 0x84};
        ASSERT_EQ(link_.frames.size(), 1u);
        EXPECT_EQ(link_.frames[0], expected);
        EXPECT_EQ(exchange.FRxLen, 5u);
    }
    EXPECT_EQ(WithCrc({0x01, 0x6B, 0x00}), (Bytes{0x01, 0x6B, 0x00, 0x30, 0x0F}));
}

TEST_F(PacketProtocolTest, AnswerChecksInTheirOrder) {
    struct Case {
        const char* name;
        PacketFunction function;
        int expected;
        Bytes answer;
        bool accepted;
        const char* error;  // the first error line, or nullptr
        bool refused;
        std::uint32_t length;  // FRxLen of an accepted answer
    };
    const Case cases[] = {
        {"three bytes",
         pfWaitReady,
         4,
         {0x01, 0x57, 0x00},
         false,
         "!Длина ответа меньше 4 байт!",
         false,
         0},
        {"another address, right CRC", pfWaitReady, 4, WithCrc({0x02, 0x57}), false,
         "!Не совпадает номер УСПД!", false, 0},
        // A refusal is seen before its length and CRC.
        {"refusal with any two bytes",
         pfPortion,
         0,
         {0x01, 0xD4, 0x12, 0x34},
         false,
         "!Отказ УСПД от пакета!",
         true,
         0},
        {"shorter than expected", pfPortionSized, 5, WithCrc({0x01, 0x6B}), false,
         "!Размер ответа меньше ожидаемого!", false, 0},
        {"bad CRC", pfWaitReady, 4, {0x01, 0x57, 0x00, 0x00}, false, "!Неверный CRC!", false, 0},
        {"another function", pfWaitReady, 4, WithCrc({0x01, 0x58}), false, "!Не совпадает функция!",
         false, 0},
        // Bytes after a complete acknowledgement do not count.
        {"longer than expected", pfWaitReady, 4,
         [] {
             Bytes a = WithCrc({0x01, 0x57});
             a.insert(a.end(), {0xDE, 0xAD});
             return a;
         }(),
         true, nullptr, false, 4},
        // Over TCP an answer to an earlier portion is taken as it is.
        {"stale portion number", pfPortion, 0, WithCrc({0x01, 0x54, 0x07}), true,
         "!Ошибка рассинхронизации!", false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStart("");
        PacketExchange& exchange = NewExchange();
        link_.device = [&](const Bytes&) { return c.answer; };
        PacketRequest request(exchange, c.function);
        if (c.function == pfPortion) request.Byte(3).Byte(0x55);
        exchange.FTxBuf[0] = 1;
        exchange.AppendCrc();
        EXPECT_EQ(exchange.ExchangeAttempt(c.expected), c.accepted);
        EXPECT_EQ(exchange.FPacketRefused, c.refused);
        const std::vector<std::string> errors = ErrorLines();
        if (c.error == nullptr) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.error);
        }
        if (c.accepted) {
            EXPECT_EQ(exchange.FRxLen, c.length);
        }
    }
}

TEST_F(PacketProtocolTest, AnAnswerLongerThanTheBufferIsCut) {
    PacketExchange& exchange = NewExchange();
    link_.device = [](const Bytes&) { return Bytes(5000, 0x01); };
    PacketRequest(exchange, pfDeviceInfo).Byte(0).Byte(0).Byte(0);
    exchange.FTxBuf[0] = 1;
    exchange.AppendCrc();
    EXPECT_FALSE(exchange.ExchangeAttempt(0));  // its CRC does not match
    EXPECT_EQ(exchange.FRxLen, 2048u);
}

// A device that checks the CRC only in the standard order answers in the second series of the
// first exchange; the standard order then stays in force.
TEST_F(PacketProtocolTest, TheOrderThatSucceededStaysInForce) {
    PacketExchange& exchange = NewExchange();
    link_.device = [](const Bytes& frame) {
        const Bytes body(frame.begin(), frame.end() - 2);
        if (WithCrc(body, false) != frame) return Bytes{};
        return WithCrc({0x01, 0x57}, false);
    };
    PacketRequest(exchange, pfWaitReady);
    ASSERT_TRUE(exchange.Exchange(4));
    EXPECT_EQ(link_.frames.size(), 7u);  // six in the device's order, then one in the standard
    EXPECT_FALSE(exchange.FCrcHighFirst);
    link_.frames.clear();
    PacketRequest(exchange, pfWaitReady);
    ASSERT_TRUE(exchange.Exchange(4));
    EXPECT_EQ(link_.frames.size(), 1u);

    // A silent device: twelve attempts, then the device's order again.
    link_.device = nullptr;
    link_.frames.clear();
    PacketRequest(exchange, pfWaitReady);
    EXPECT_FALSE(exchange.Exchange(4));
    EXPECT_EQ(link_.frames.size(), 12u);
    EXPECT_TRUE(exchange.FCrcHighFirst);
}

TEST_F(PacketProtocolTest, IdentificationAndSerialNumberAnswers) {
    PacketExchange& exchange = NewExchange();
    Bytes serialAnswer;
    link_.device = [&](const Bytes& frame) {
        if (frame[1] == pfIdentify) {
            return WithCrc({0x01, 0x60, 0x05, 0x6E, 0x40, 0, 0, 0, 0, 0, 0});
        }
        return serialAnswer;
    };
    ASSERT_TRUE(exchange.IdentifyDevice());
    EXPECT_EQ(S().FDevice.FDeviceVerText, "5.110/sb");
    EXPECT_EQ(S().FDevice.FDeviceVersion, 0x5006E);
    EXPECT_TRUE(S().FDevice.FDeviceSpecialBuild);
    EXPECT_FALSE(S().FDevice.FDeviceDebugBuild);

    struct Case {
        const char* name;
        std::int32_t version;
        Bytes answer;
        std::uint8_t function;
        const char* serial;
    };
    const Case cases[] = {
        {"before 4.40: upper-case digits", 0x40027, WithCrc({0x01, 0x65, 0x00, 0x12, 0xA4, 0xF3}),
         pfSerialNumber, "0012A4F3"},
        {"from 4.40: lower-case digits and the build text", 0x40028,
         WithCrc({0x01, 0x6D, 0x08, 0x00, 0x00, 0x12, 0xA4, 0xF3, 'b', 0xEF, 0xF0, '7'}),
         pfSerialNumberEx, "0012a4f3, информация о построении: bпр7"},
        {"from 4.40: four bytes only", 0x40028,
         WithCrc({0x01, 0x6D, 0x04, 0x00, 0x00, 0x12, 0xA4, 0xF3}), pfSerialNumberEx, "0012a4f3"},
        // A count beyond the answer reads only what is there.
        {"count beyond the answer", 0x40028, WithCrc({0x01, 0x6D, 0xFF, 0xFF, 0xAB}),
         pfSerialNumberEx, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S().FDevice.FDeviceVersion = c.version;
        S().FDevice.FSerialNumber.clear();
        serialAnswer = c.answer;
        link_.frames.clear();
        ASSERT_TRUE(exchange.ReadSerialNumber());
        EXPECT_EQ(link_.frames.back()[1], c.function);
        EXPECT_EQ(S().FDevice.FSerialNumber, c.serial);
    }
}

TEST_F(PacketProtocolTest, ThePasswordIsMaskedInTheLog) {
    PacketExchange& exchange = NewExchange();
    link_.device = [](const Bytes&) { return WithCrc({0x01, 0x4E, 0x00}); };
    PacketRequest(exchange, pfLogin).Byte(0x28).Byte(0).Secret("Zx9");
    ASSERT_TRUE(exchange.Exchange(0));
    // "Zx9" is 5a 78 39 on the wire.
    const Bytes& frame = link_.frames.at(0);
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 8), (Bytes{0x5A, 0x78, 0x39}));
    bool sentLine = false;
    for (const std::string& line : LogLines()) {
        EXPECT_EQ(line.find("5a 78 39"), std::string::npos) << line;
        if (line.find(" 01 4e 28 00 ** ** ** **") != std::string::npos) sentLine = true;
    }
    EXPECT_TRUE(sentLine);
}

// A refusal proves the frame was read: the other CRC order is not tried, and the caller sees the
// refusal.
TEST_F(PacketProtocolTest, ARefusingDeviceIsNotAskedInTheOtherOrder) {
    PacketExchange& exchange = NewExchange();
    link_.device = [](const Bytes&) { return WithCrc({0x01, 0xD4, 0x03}); };
    PacketRequest(exchange, pfPortion).Byte(0).Byte(0x55);
    EXPECT_FALSE(exchange.Exchange(0));
    EXPECT_EQ(link_.frames.size(), 6u);
    EXPECT_TRUE(exchange.FPacketRefused);
    EXPECT_TRUE(exchange.FCrcHighFirst);
}

// On a serial line an answer to the previous portion is skipped: the same attempt waits for the
// answer to this frame without sending it again. A device that does not start answering within
// the frame's time and two silences is a time-out.
TEST_F(PacketProtocolTest, SerialLineSkipsAStaleAnswerAndTimesOutASilentDevice) {
    link_.kind = PacketLinkKind::Serial;
    PacketExchange& exchange = NewExchange();
    link_.device = [&](const Bytes&) {
        link_.later.push_back(WithCrc({0x01, 0x6B, 0x03}));
        return WithCrc({0x01, 0x6B, 0x02});
    };
    PacketRequest(exchange, pfPortionSized).Byte(3).U16(1).Byte(0x55);
    ASSERT_TRUE(exchange.Exchange(5));
    EXPECT_EQ(link_.frames.size(), 1u);
    EXPECT_EQ(exchange.FRxBuf[2], 3);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"!Ошибка рассинхронизации!"});

    LogStart("");
    link_.frames.clear();
    link_.device = nullptr;
    PacketRequest(exchange, pfWaitReady);
    EXPECT_FALSE(exchange.Exchange(4));
    EXPECT_EQ(link_.frames.size(), 12u);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>(12, "!timeout!"));
}

// Over the program's own server (RawTCP Server, PGC Server) a device that does not answer a frame
// within the server's wait is a time-out of its own, logged for each attempt.
TEST_F(PacketProtocolTest, ServerLinkTimesOutASilentDevice) {
    link_.kind = PacketLinkKind::Server;
    PacketExchange& exchange = NewExchange();
    PacketRequest(exchange, pfWaitReady);
    EXPECT_FALSE(exchange.Exchange(4));
    ASSERT_FALSE(link_.frames.empty());
    EXPECT_EQ(ErrorLines(), std::vector<std::string>(link_.frames.size(),
                                                     "TcpServ: Вышел TimeOut на чтение пакета."));
}

TEST_F(PacketProtocolTest, CancelEndsTheExchangeBeforeTheNextAttempt) {
    PacketExchange& exchange = NewExchange();
    link_.device = [&](const Bytes&) {
        session_->Cancel();
        return Bytes{};
    };
    PacketRequest(exchange, pfWaitReady);
    EXPECT_FALSE(exchange.Exchange(4));
    EXPECT_EQ(link_.frames.size(), 1u);
}

// An answer that does not end with its silence: past the longest answer kept (2048 bytes) the
// rest is read and dropped, and the answer kept is taken when the silence comes, up to the flood
// bound of 8192 bytes; one byte more ends the attempt as a flood, logged instead of the answer's
// checks. The same on every kind of link.
TEST_F(PacketProtocolTest, AnAnswerThatGoesOnPastTheFloodBoundFails) {
    Bytes longest{0x01, pfSerialNumberEx};
    longest.resize(2046, 0x5A);
    longest = WithCrc(longest);
    struct Case {
        const char* name;
        std::size_t length;
        bool accepted;
    };
    const Case cases[] = {
        {"the longest answer kept", 2048, true},
        {"the rest dropped up to the bound", 8192, true},
        {"one byte past the bound", 8193, false},
    };
    for (const PacketLinkKind kind :
         {PacketLinkKind::Client, PacketLinkKind::Server, PacketLinkKind::Serial}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", link kind " + std::to_string(int(kind)));
            LogStart("");
            link_.kind = kind;
            PacketExchange& exchange = NewExchange();
            link_.device = [&](const Bytes&) {
                Bytes answer = longest;
                answer.resize(c.length, 0xA5);
                return answer;
            };
            PacketRequest(exchange, pfSerialNumberEx);
            exchange.FTxBuf[0] = 1;
            exchange.AppendCrc();
            EXPECT_EQ(exchange.ExchangeAttempt(kAnyAnswerLength), c.accepted);
            if (c.accepted) {
                EXPECT_EQ(exchange.FRxLen, 2048u);
                EXPECT_EQ(ErrorLines(), std::vector<std::string>{});
            } else {
                EXPECT_EQ(ErrorLines(), std::vector<std::string>{kFloodText});
            }
        }
    }
}

// A device that answers every wait on a serial line with a stale answer is not answering the frame:
// each attempt gives up on it instead of waiting for the stale answers to stop.
TEST_F(PacketProtocolTest, EndlessStaleAnswersEndTheAttempt) {
    link_.kind = PacketLinkKind::Serial;
    PacketExchange& exchange = NewExchange();
    link_.device = [&](const Bytes& frame) {
        // In the CRC order of the frame.
        const bool highFirst = WithCrc(Bytes(frame.begin(), frame.end() - 2)) == frame;
        const Bytes stale = WithCrc({0x01, 0x6B, 0x02}, highFirst);
        for (int i = 0; i < 1000; ++i) link_.later.push_back(stale);
        return stale;
    };
    PacketRequest(exchange, pfPortionSized).Byte(3).U16(1).Byte(0x55);
    EXPECT_FALSE(exchange.Exchange(5));
    EXPECT_EQ(link_.frames.size(), 12u);
    for (const std::string& error : ErrorLines()) EXPECT_EQ(error, "!Ошибка рассинхронизации!");
}

// The flood's time bound leaves room for the longest answer on the slowest line it may come over
// (a modem's line may be slower than its port, a TCP link's device may sit behind a slow line),
// and still ends an answer that dribbles on within minutes.
TEST(PacketFlood, TheTimeBoundFitsTheSlowestLine) {
    struct Case {
        const char* name;
        ChannelKind channel;
        PacketLinkKind kind;
        std::int32_t baud;       // the port's
        double slowestLineBaud;  // the slowest line the answer may come over
    };
    const Case cases[] = {
        {"COM at 300 baud", ckCom, PacketLinkKind::Serial, 300, 300},
        {"COM at 1200 baud", ckCom, PacketLinkKind::Serial, 1200, 1200},
        {"modem at a 115200-baud port", ckModem, PacketLinkKind::Serial, 115200, 1200},
        {"RawTCP client", ckRawTcpClient, PacketLinkKind::Client, 0, 1200},
        {"RawTCP server", ckRawTcpServer, PacketLinkKind::Server, 0, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnswerTiming timing = AnswerTimingFor(c.channel, c.baud, 1000);
        const double bound = AnswerFloodMs(c.kind, timing.byteTimeMs, timing.silenceMs);
        // 2048 bytes of ten bits each.
        const double longestMs = 2048 * 10 * 1000.0 / c.slowestLineBaud;
        EXPECT_GE(bound, 2 * longestMs);
        EXPECT_LE(bound, 10 * 60 * 1000.0);
    }
}

// A link of one kind whose far end floods noise at full speed until the object goes away: a
// RawTCP client connection, the device's connection held by our server, or a serial port on a
// pseudo-terminal; with the answer timing of its kind.
class FloodedLink {
  public:
    FloodedLink(ChannelKind kind, UpdateThread& session) {
        int far = -1;
        if (kind == ckRawTcpClient) {
            FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size);
            ::listen(listener.get(), 1);
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
            std::shared_ptr<TcpConnection> connection = TcpConnection::Connect(
                "127.0.0.1", ntohs(address.sin_port), 5000, session.CancelFlag());
            pollfd waiting{listener.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 5000) == 1) {
                far_ = FileDescriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
            link_ = std::make_unique<TcpPacketLink>(connection, PacketLinkKind::Client);
            far = far_.get();
        } else if (kind == ckRawTcpServer) {
            server_ = std::make_unique<TcpServer>(0, TcpServerEvents{});
            far_ = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
            ::connect(far_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            std::shared_ptr<TcpConnection> held;
            for (int i = 0; i < 500 && !(held = server_->Held()); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            if (held) link_ = std::make_unique<TcpPacketLink>(held, PacketLinkKind::Server);
            far = far_.get();
        } else {
            line_.emplace();
            link_ = std::make_unique<SerialPacketLink>(SerialPort::Open(line_->Path(), 115200),
                                                       session.CancelFlag(), false);
            far = line_->Fd();
        }
        timing_ = AnswerTimingFor(kind, 115200, 1000);
        if (link_ && far >= 0) flood_.emplace(far, "", testing::Noise(4096));
    }

    bool Flooding() const { return flood_.has_value(); }
    PacketLink& Link() { return *link_; }
    const AnswerTiming& Timing() const { return timing_; }

  private:
    FileDescriptor far_;
    std::unique_ptr<TcpServer> server_;
    std::optional<testing::PtyPeer> line_;
    std::unique_ptr<PacketLink> link_;
    AnswerTiming timing_{};
    std::optional<testing::Flooder> flood_;
};

int FloodLines() {
    int count = 0;
    for (const std::string& error : ErrorLines()) count += error == kFloodText ? 1 : 0;
    return count;
}

// A peer that never stops sending: every attempt of an exchange of any length ends as a flood, so
// the exchange fails within seconds rather than never; and a cancel from another thread ends it
// at once, not when the flood stops.
TEST_F(PacketProtocolTest, AFloodedExchangeEnds) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> cancelAfter;
    };
    const Case cases[] = {{"by the flood bound", std::nullopt}, {"by a cancel", 300ms}};
    for (const ChannelKind kind : {ckRawTcpClient, ckRawTcpServer, ckCom}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", channel kind " + std::to_string(int(kind)));
            NewSession();
            FloodedLink flooded(kind, S());
            ASSERT_TRUE(flooded.Flooding());
            PacketExchange exchange(S(), flooded.Link());
            exchange.FByteTimeMs = flooded.Timing().byteTimeMs;
            exchange.FSilenceMs = flooded.Timing().silenceMs;
            PacketRequest(exchange, pfSerialNumberEx);
            std::atomic<Clock::time_point> cancelledAt{Clock::time_point::max()};
            std::jthread canceller;
            if (c.cancelAfter) {
                canceller = std::jthread([&] {
                    std::this_thread::sleep_for(*c.cancelAfter);
                    cancelledAt = Clock::now();
                    S().Cancel();
                });
            }
            const auto start = Clock::now();
            EXPECT_FALSE(exchange.Exchange(kAnyAnswerLength));
            const auto ended = Clock::now();
            if (!c.cancelAfter) {
                EXPECT_LT(ended - start, 10s);
                EXPECT_GE(FloodLines(), 1);
                continue;
            }
            canceller.join();
            ASSERT_GE(ended, cancelledAt.load()) << "the exchange ended before the cancel";
            EXPECT_LT(ended - cancelledAt.load(), 1s);
        }
    }
}

// A device file read with the open request and numbered read requests: portions that are damaged,
// misnumbered or empty before the size told is reached are asked for again, three of them end the
// read; an empty portion never counts as progress (the read would not end).
TEST_F(PacketProtocolTest, DeviceFileReadEndsAfterThreeBadPortions) {
    struct Case {
        const char* name;
        Bytes portion;  // the answer to every read request, without its CRC
        bool numbered;  // carries the number of the request
    };
    const Case cases[] = {
        {"empty portion", {0x01, 0x7A, 0x00, 0x00, 0x00, 0x00}, true},
        {"misnumbered", {0x01, 0x7A, 0x05, 0x01, 0x00, 0x41}, false},
        {"longer than the answer", {0x01, 0x7A, 0x00, 0x09, 0x00, 0x41}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketExchange& exchange = NewExchange();
        int reads = 0;
        link_.device = [&](const Bytes& frame) {
            if (frame[1] == pfOpenRead) return WithCrc({0x01, 0x55, 0x05, 0x00, 0x00, 0x00, 0x00});
            // A device that kept answering would hold the read forever: it stops after 10.
            if (++reads > 10) return Bytes{};
            Bytes portion = c.portion;
            if (c.numbered) portion[2] = frame[2];
            return WithCrc(portion);
        };
        try {
            ReadDeviceFile(exchange, "\\flash\\web\\channels.htm", "secret");
            ADD_FAILURE() << "the read did not fail";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_STREQ(e.what(), "Слишком сильные помехи");
        }
        EXPECT_EQ(reads, 3);
    }
}

TEST_F(PacketProtocolTest, DeviceFileReadGivesThePortionsInOrder) {
    PacketExchange& exchange = NewExchange();
    link_.device = [&](const Bytes& frame) {
        if (frame[1] == pfOpenRead) return WithCrc({0x01, 0x55, 0x03, 0x00, 0x00, 0x00, 0x00});
        if (frame[2] == 0) return WithCrc({0x01, 0x7A, 0x00, 0x02, 0x00, 'a', 'b'});
        return WithCrc({0x01, 0x7A, 0x01, 0x01, 0x00, 'c', 0x00});
    };
    EXPECT_EQ(ReadDeviceFile(exchange, "x", "secret"), std::optional<std::string>("abc"));
}

}  // namespace
}  // namespace kviron
