// The "endless" fault on the packet links as the updater's side meets it: over TCP both ways, the
// PGC greeting both ways, the serial line and the modem, a stream that keeps coming far past the
// longest answer, ends with the peer (the link then serves as before) and at once with a stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <functional>
#include <memory>
#include <thread>

#include "FloodReading.h"
#include "PacketPeer.h"
#include "sim/PacketLinks.h"

namespace kviron::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::OpenLine;
using testing::ReadUntil;
using testing::Text;
using testing::WithCrc;

const Bytes kIdentify = WithCrc({1, 0x60});

// A pseudo-terminal has no DTR line: the speed 0 stands for a dropped DTR.
void DropDtr(int fd) {
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfsetospeed(&settings, B0);
    ::tcsetattr(fd, TCSANOW, &settings);
    std::this_thread::sleep_for(100ms);
    ::cfsetospeed(&settings, B9600);
    ::tcsetattr(fd, TCSANOW, &settings);
}

// Links of this process with the faults of the test, a transcript to read, and a listener that
// plays the updater's server for the links that connect.
struct PacketFlood : ::testing::Test {
    PacketFlood() : server(ListenLoopback(0)), serverPort(LocalPort(server.Get())) {}
    ~PacketFlood() override { StopLinks(); }

    void UseFaults(std::vector<PhaseFault> phaseFaults, int serialBaud = 0) {
        FaultOptions options;
        options.phaseFaults = std::move(phaseFaults);
        options.serialBaud = serialBaud;
        faults = std::make_unique<Faults>(options);
        faults->SetReport(&transcript, false);
    }
    // Starts a link of type L; the rest of its printed line (address or terminal).
    template <typename L, typename... Args>
    std::string Start(Args&&... args) {
        auto link = std::make_unique<L>(PacketContext{device, *faults, transcript},
                                        std::forward<Args>(args)...);
        L& started = *link;
        links.push_back(std::move(link));
        const std::string line = started.Start();
        return line.substr(line.find(' ') + 1);
    }
    void StopLinks() {
        for (auto& link : links) link->Stop();
        links.clear();
    }
    // How many times the transcript holds `text` so far.
    std::size_t Count(std::string_view text) const {
        const std::string all = file.Text();
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos;
             at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    testing::TranscriptFile file;
    Transcript transcript{file.Path()};
    Device device{DeviceProfile{}, std::nullopt, transcript};
    std::unique_ptr<Faults> faults;
    Fd server;
    int serverPort;
    std::vector<std::unique_ptr<Link>> links;
};

int PortOf(const std::string& address) {
    return std::stoi(address.substr(address.rfind(':') + 1));
}

LinkOptions ModemOptions() {
    LinkOptions options;
    options.modemConnectDelayMs = 50;
    return options;
}

// The modem's line, dialled: online ("CONNECT" read) or, for `connects` false, with only the
// dial's echo read.
Fd Dial(const std::string& path, bool connects = true) {
    Fd fd = OpenLine(path);
    if (!fd.Valid() || !WriteAll(fd.Get(), Text("ATD1001\r")) ||
        ReadUntil(fd.Get(), connects ? "CONNECT 9600\r\n" : "ATD1001\r")
                .find(connects ? "CONNECT" : "ATD") == std::string::npos) {
        fd.Close();
    }
    return fd;
}

// One role under the fault: how its link starts, and how the updater's side comes to the stream
// (the descriptor it comes on).
struct Role {
    const char* name;
    PhaseFault fault;
    std::function<std::string(PacketFlood&)> start;
    std::function<Fd(PacketFlood&, const std::string& printed)> reach;
};

Fd Sent(Fd fd, const Bytes& bytes) {
    if (fd.Valid() && !WriteAll(fd.Get(), bytes)) fd.Close();
    return fd;
}

std::vector<Role> Roles() {
    const std::string greeting = std::string("PGC ver=1 phone=1001") + '\0';
    const auto listener = [](bool pgc) {
        return [pgc](PacketFlood& t) { return t.Start<PacketListener>(0, pgc); };
    };
    const auto connector = [](bool pgc) {
        return [pgc](PacketFlood& t) {
            return t.Start<PacketConnector>(Endpoint{"127.0.0.1", t.serverPort}, pgc);
        };
    };
    const auto pty = [](bool modem) {
        return [modem](PacketFlood& t) { return t.Start<PtyLink>(modem, ModemOptions()); };
    };
    const auto connect = [](Bytes bytes) {
        return [bytes](PacketFlood&, const std::string& printed) {
            return Sent(ConnectTcp("127.0.0.1", PortOf(printed), 2000), bytes);
        };
    };
    const auto accept = [](Bytes bytes) {
        return [bytes](PacketFlood& t, const std::string&) {
            return Sent(AcceptWithin(t.server.Get(), 5000), bytes);
        };
    };
    return {
        {"tcp client", {"identify", "endless", 1}, listener(false), connect(kIdentify)},
        {"tcp server",
         {"devinfo", "endless", 1},
         connector(false),
         accept(WithCrc({1, 0x7C, 0, 0, 0}))},
        {"pgc client greeting",
         {"greeting", "endless", 1},
         listener(true),
         connect(Text(greeting))},
        {"pgc server greeting", {"greeting", "endless", 1}, connector(true), accept(Text("PGC"))},
        {"pgc client frame",
         {"wait", "endless", 1},
         listener(true),
         [greeting](PacketFlood&, const std::string& printed) {
             Fd fd = Sent(ConnectTcp("127.0.0.1", PortOf(printed), 2000), Text(greeting));
             if (fd.Valid() && ReadUntil(fd.Get(), greeting) != greeting) fd.Close();
             return Sent(std::move(fd), WithCrc({1, 0x57}));
         }},
        {"serial line",
         {"serial", "endless", 1},
         pty(false),
         [](PacketFlood&, const std::string& printed) {
             return Sent(OpenLine(printed), WithCrc({1, 0x65}));
         }},
        {"modem dial",
         {"dial", "endless", 1},
         pty(true),
         [](PacketFlood&, const std::string& printed) { return Dial(printed, false); }},
        {"modem online",
         {"identify", "endless", 1},
         pty(true),
         [](PacketFlood&, const std::string& printed) { return Sent(Dial(printed), kIdentify); }},
    };
}

TEST_F(PacketFlood, EveryRoleFloodsFarPastTheLongestAnswerUntilTheSimulatorStops) {
    for (const Role& role : Roles()) {
        SCOPED_TRACE(role.name);
        UseFaults({role.fault});
        const std::size_t stops = Count(R"("reason":"stop")");
        const Fd peer = role.reach(*this, role.start(*this));
        ASSERT_TRUE(peer.Valid());
        const testing::Stream stream = testing::ReadStream(peer.Get(), 1 << 20, 20s);
        EXPECT_FALSE(stream.closed);
        EXPECT_GE(stream.bytes, 1u << 20);
        // Garbage without a NUL or a line end: neither a greeting nor a modem's line ends.
        EXPECT_EQ(stream.first.find_first_of(std::string("\0\r\n", 3)), std::string::npos);
        EXPECT_TRUE(file.WaitFor(R"("where":")" + role.fault.where, 1s));
        // It goes on; then the reader stops reading and the line or connection fills up.
        EXPECT_GE(testing::ReadStream(peer.Get(), 256 << 10, 10s).bytes, 256u << 10);
        std::this_thread::sleep_for(200ms);
        EXPECT_LT(testing::Took([&] { StopLinks(); }), 1000ms);
        EXPECT_EQ(Count(R"("reason":"stop")"), stops + 1) << file.Text();
    }
}

// The peer closing the connection or the port, or hanging up (DTR), ends the stream; the link
// then serves as before: the next connection, the line opened again, the next call.
TEST_F(PacketFlood, ThePeerEndsTheStreamAndTheLinkServesAgain) {
    struct Case {
        const char* name;
        PhaseFault fault;
        bool modem;  // else the serial line
    } const lines[] = {
        {"serial line", {"identify", "endless", 1}, false},
        {"modem dial", {"dial", "endless", 1}, true},
        {"modem online", {"identify", "endless", 1}, true},
    };
    for (const Case& c : lines) {
        SCOPED_TRACE(c.name);
        UseFaults({c.fault});
        const std::string path = Start<PtyLink>(c.modem, ModemOptions());
        {
            const bool dial = c.fault.where == "dial";
            Fd peer = c.modem ? Dial(path, !dial) : OpenLine(path);
            ASSERT_TRUE(peer.Valid());
            if (!dial) {
                ASSERT_TRUE(WriteAll(peer.Get(), kIdentify));
            }
            EXPECT_GE(testing::ReadStream(peer.Get(), 256 << 10, 10s).bytes, 256u << 10);
            if (c.modem) {
                DropDtr(peer.Get());
                // The modem's own answer comes alone: what the stream left on the line is gone.
                ASSERT_TRUE(WriteAll(peer.Get(), Text("AT\r")));
                const std::string reply = ReadUntil(peer.Get(), "OK\r\n");
                EXPECT_TRUE(reply == "AT\r\r\nOK\r\n") << reply.substr(0, 40);
            }
        }
        EXPECT_TRUE(file.WaitFor(
            c.modem ? R"("reason":"hangup","role":"modem")" : R"("reason":"peer","role":"serial")",
            2s))
            << file.Text();
        const Fd again = c.modem ? Dial(path) : OpenLine(path);
        ASSERT_TRUE(again.Valid());
        ASSERT_TRUE(WriteAll(again.Get(), kIdentify));
        // The answer comes alone: what the stream left on the line is gone.
        const testing::Stream answer = testing::ReadStream(again.Get(), 14, 500ms);
        EXPECT_EQ(answer.bytes, 13u);
        EXPECT_EQ(answer.first.substr(0, 2), "\x01\x60");
        StopLinks();
    }

    UseFaults({{"identify", "endless", 1}});
    const int port = PortOf(Start<PacketListener>(0, false));
    {
        const Fd peer = Sent(ConnectTcp("127.0.0.1", port, 2000), kIdentify);
        EXPECT_GE(testing::ReadStream(peer.Get(), 256 << 10, 10s).bytes, 256u << 10);
    }
    EXPECT_TRUE(file.WaitFor(R"("reason":"peer","role":"tcp")", 2s)) << file.Text();
    const Fd again = Sent(ConnectTcp("127.0.0.1", port, 2000), kIdentify);
    EXPECT_EQ(testing::ReadStream(again.Get(), 14, 500ms).bytes, 13u);
}

// On a line with a speed the stream comes no faster than the line carries it.
TEST_F(PacketFlood, PacedLineFloodsAtItsSpeed) {
    UseFaults({{"identify", "endless", 1}}, 9600);
    const Fd line = OpenLine(Start<PtyLink>(false, ModemOptions()));
    ASSERT_TRUE(WriteAll(line.Get(), kIdentify));
    ASSERT_GT(testing::ReadStream(line.Get(), 1, 2s).bytes, 0u);
    const auto start = std::chrono::steady_clock::now();
    const testing::Stream stream = testing::ReadStream(line.Get(), 1 << 20, 1000ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(stream.closed);
    EXPECT_GT(stream.bytes, 0.6 * 960 * seconds);
    EXPECT_LT(stream.bytes, 1.2 * 960 * seconds + 100);
}

}  // namespace
}  // namespace kviron::sim
