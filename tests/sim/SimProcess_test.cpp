// kviron-sim as a process: each packet link driven with plain frames and greetings, the way the
// updater's links will meet it.
#include "SimProcess.h"
#include "PacketPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sim/Crc16.h"
#include "sim/Device.h"
#include "sim/Sockets.h"

namespace kviron::sim {
namespace {

using testing::OpenLine;
using testing::ReadUntil;
using testing::SimProcess;
using testing::Text;
using testing::WithCrc;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Address 1 and command 0x60 followed by the two CRC bytes in the device's order. The constant
// below is the same request with those two bytes swapped, so a simulator set to one order must
// ignore the other.
const Bytes kIdentify = {0x01, 0x60, 0x08, 0x00};
const Bytes kIdentifyStandard = {0x01, 0x60, 0x00, 0x08};

// Reads what arrives until `count` bytes are there or nothing more comes for `quiet`; at most
// `limit` in all.
Bytes ReadSome(int fd, std::size_t count, std::chrono::milliseconds quiet = 300ms,
               std::chrono::milliseconds limit = 5000ms) {
    // The quiet time ends the read only after something has arrived. A silent link is waited on
    // for the whole limit, so tests that expect no answer pass a short limit to save time.
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        if (!WaitReadable(fd, static_cast<int>(quiet.count()))) {
            // A pause after the first bytes marks the end of the answer; with nothing read yet the
            // loop keeps waiting for a slow device.
            if (!got.empty()) break;
            continue;
        }
        // One read may bring more than was asked for, so the result can be longer than count.
        // Callers comparing whole answers thereby notice surplus bytes that came along.
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of stream and a read error both end the wait with whatever came before, so a closed
        // connection shows up as a short or empty result.
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Returns void because ASSERT_TRUE needs it. A failed write is recorded and leaves this function
// only; the calling test carries on.
void Send(int fd, const Bytes& bytes) {
    ASSERT_TRUE(WriteAll(fd, bytes));
}

// Expects the 13-byte answer of a device at version 12.150, which is what the simulators checked
// through here report, being started without --version. The size is asserted first because the
// bytes are indexed next.
void ExpectIdentifyAnswer(const Bytes& answer, CrcOrder order = CrcOrder::Device) {
    ASSERT_EQ(answer.size(), 13u);
    EXPECT_EQ(answer[0], 1);
    EXPECT_EQ(answer[1], 0x60);
    EXPECT_EQ(answer[2], 12);
    EXPECT_EQ(answer[3], 150);
    EXPECT_TRUE(CrcMatches(answer, order));
}

// The frame with the swapped CRC goes first on the same connection, which also shows that a
// rejected frame leaves nothing behind to spoil the next one.
TEST(SimProcess, RawTcpListenerAnswersFramesInTheDevicesOrderOnly) {
    SimProcess sim({"--tcp-listen", "0"});
    ASSERT_TRUE(sim.Ready());
    const Fd connection = ConnectTcp("127.0.0.1", sim.Port("TCP"), 2000);
    ASSERT_TRUE(connection.Valid());
    Send(connection.Get(), kIdentifyStandard);
    EXPECT_TRUE(ReadSome(connection.Get(), 13, 300ms, 600ms).empty());
    Send(connection.Get(), kIdentify);
    ExpectIdentifyAnswer(ReadSome(connection.Get(), 13));
    // The summary closes the transcript, so the process is stopped before the transcript is
    // searched for it.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_NE(sim.Transcript().find("\"ignored\":\"crc\""), std::string::npos);
    EXPECT_NE(sim.Transcript().find("\"event\":\"summary\""), std::string::npos);
}

// The two faults are used up in turn: the first connection is refused, the second dropped, and the
// third gets a normal answer.
TEST(SimProcess, RefusedAndDroppedPacketConnections) {
    SimProcess sim({"--tcp-listen", "0", "--refuse-connections", "1", "--drop-connections", "1"});
    ASSERT_TRUE(sim.Ready());
    for (const char* what : {"refused", "dropped"}) {
        // The device resets or closes these right after accepting them; the reset may already
        // have arrived when the connection is set up, which also counts as no answer.
        const Fd connection = ConnectTcp("127.0.0.1", sim.Port("TCP"), 2000);
        // A connection that could not be set up passes as refused or dropped; the transcript
        // checks at the end still demand that both faults took place.
        if (!connection.Valid()) continue;
        // Plain WriteAll with its result ignored, since the peer may already have closed and Send
        // would turn that into a test failure.
        WriteAll(connection.Get(), kIdentify);
        EXPECT_TRUE(ReadSome(connection.Get(), 13, 300ms, 1000ms).empty()) << what;
    }
    const Fd connection = ConnectTcp("127.0.0.1", sim.Port("TCP"), 2000);
    Send(connection.Get(), kIdentify);
    ExpectIdentifyAnswer(ReadSome(connection.Get(), 13));
    // Read while the simulator is still running, so these records have to be in the file as the
    // events happen and not just at exit.
    const std::string transcript = sim.Transcript();
    EXPECT_NE(transcript.find("connection_refused"), std::string::npos);
    EXPECT_NE(transcript.find("connection_dropped"), std::string::npos);
}

// The reverse of the raw listener test: here the device's own order meets silence and the standard
// order is answered, with the CRC of the answer in standard order too.
TEST(SimProcess, StandardOrderDeviceAndAnswerDelay) {
    SimProcess sim({"--tcp-listen", "0", "--standard-crc-only", "--answer-delay-ms", "50"});
    ASSERT_TRUE(sim.Ready());
    const Fd connection = ConnectTcp("127.0.0.1", sim.Port("TCP"), 2000);
    Send(connection.Get(), kIdentify);
    EXPECT_TRUE(ReadSome(connection.Get(), 13, 300ms, 600ms).empty());
    Send(connection.Get(), kIdentifyStandard);
    ExpectIdentifyAnswer(ReadSome(connection.Get(), 13), CrcOrder::Standard);
}

// A greeting with another device's number is answered with an error and the connection closed; the
// next connection has to be served all the same.
TEST(SimProcess, PgcGatewayAnswersTheGreetingForItsDeviceOnly) {
    SimProcess sim({"--pgc-listen", "0", "--phone", "123"});
    ASSERT_TRUE(sim.Ready());
    {
        const Fd wrong = ConnectTcp("127.0.0.1", sim.Port("PGC"), 2000);
        // The zero byte that ends a greeting is appended as a character, since a string built from
        // a literal stops at the first zero.
        Send(wrong.Get(), Text(std::string("PGC ver=1 phone=124") + '\0'));
        // Asking for 100 bytes, more than the reply holds, makes the read end by silence or close,
        // so the comparison covers all that was sent.
        EXPECT_EQ(ReadSome(wrong.Get(), 100), Text(std::string("ERR phone=124 unknown") + '\0'));
        EXPECT_TRUE(ReadSome(wrong.Get(), 1, 300ms, 1000ms).empty());  // closed
    }
    const Fd connection = ConnectTcp("127.0.0.1", sim.Port("PGC"), 2000);
    Send(connection.Get(), Text(std::string("PGC ver=1 phone=123") + '\0'));
    EXPECT_EQ(ReadSome(connection.Get(), 100), Text(std::string("PGC ver=1 phone=123") + '\0'));
    // Once the greeting is done the connection carries ordinary frames with no further wrapping.
    Send(connection.Get(), kIdentify);
    ExpectIdentifyAnswer(ReadSome(connection.Get(), 13));
}

// A listener on a free loopback port, as the updater's server links open one.
struct TestServer {
    // The port is read from the open listener, so listener must stay declared before port: members
    // are initialised in declaration order, whatever this list says.
    TestServer() : listener(ListenLoopback(0)), port(LocalPort(listener.Get())) {}
    // Waits up to 5 s for the simulator to call in. Tests check Valid() on the result before using
    // it.
    Fd Accept() { return AcceptWithin(listener.Get(), 5000); }
    Fd listener;
    int port;
};

// The server is opened before the simulator starts, because its port number goes on the command
// line.
TEST(SimProcess, TcpClientConnectsToTheUpdatersServerAndComesBack) {
    TestServer server;
    SimProcess sim({"--tcp-connect", std::to_string(server.port)});
    ASSERT_TRUE(sim.Ready());
    // The connection closes at the end of each pass, so the second pass succeeds only if the
    // device dials in again by itself.
    for (int session = 0; session < 2; ++session) {
        Fd connection = server.Accept();
        ASSERT_TRUE(connection.Valid()) << "session " << session;
        Send(connection.Get(), kIdentify);
        ExpectIdentifyAnswer(ReadSome(connection.Get(), 13));
    }
}

// The roles are turned round here: the device opens the connection but stays silent until the
// server has sent "PGC", and then gives its number.
TEST(SimProcess, DeviceBehindPgcIntroducesItselfWithItsNumber) {
    TestServer server;
    SimProcess sim({"--pgc-connect", "127.0.0.1:" + std::to_string(server.port), "--phone", "555"});
    ASSERT_TRUE(sim.Ready());
    const Fd connection = server.Accept();
    ASSERT_TRUE(connection.Valid());
    EXPECT_TRUE(ReadSome(connection.Get(), 1, 200ms, 400ms).empty());  // it waits for "PGC"
    Send(connection.Get(), Text("PGC"));
    EXPECT_EQ(ReadSome(connection.Get(), 100), Text(std::string("PGC ver=1 phone=555") + '\0'));
    Send(connection.Get(), kIdentify);
    ExpectIdentifyAnswer(ReadSome(connection.Get(), 13));
}

TEST(SimProcess, FrameOverTheSerialPseudoTerminal) {
    SimProcess sim({"--serial-pty", "--serial-baud", "19200"});
    ASSERT_TRUE(sim.Ready());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(sim.Printed("SERIAL").rfind("/dev/pts/", 0), 0u) << sim.Printed("SERIAL");
    const Fd line = OpenLine(sim.Printed("SERIAL"));
    ASSERT_TRUE(line.Valid());
    Send(line.Get(), kIdentify);
    ExpectIdentifyAnswer(ReadSome(line.Get(), 13));
}

// Follows one modem line through a whole call; the steps build on each other, so their order
// matters. "BUSY:1" spends itself on the first dial and leaves the second free to connect.
TEST(SimProcess, ModemDialsBusyThenConnectsCarriesFramesAndHangsUp) {
    SimProcess sim({"--modem-pty", "--phone", "5551234", "--dial-result", "BUSY:1",
                    "--modem-connect-delay-ms", "100", "--modem-speed", "19200"});
    ASSERT_TRUE(sim.Ready());
    const Fd line = OpenLine(sim.Printed("MODEM"));
    ASSERT_TRUE(line.Valid());
    Send(line.Get(), Text("ATZ\r\n"));
    EXPECT_EQ(ReadUntil(line.Get(), "OK\r\n"), "ATZ\r\r\nOK\r\n");  // echo, then the result
    Send(line.Get(), Text("ATD5551234\r\n"));
    // Searched for, not compared whole, because the echo of the dial command comes before the
    // result.
    EXPECT_NE(ReadUntil(line.Get(), "BUSY\r\n").find("\r\nBUSY\r\n"), std::string::npos);
    Send(line.Get(), Text("ATD5551234\r\n"));
    EXPECT_NE(ReadUntil(line.Get(), "CONNECT 19200\r\n").find("CONNECT 19200"), std::string::npos);
    Send(line.Get(), kIdentify);
    ExpectIdentifyAnswer(ReadSome(line.Get(), 13));

    // "+++" between guard times returns to command mode; ATH0 hangs up.
    std::this_thread::sleep_for(1100ms);
    // Sent without a carriage return, since a trailing character would break the silence that must
    // follow the escape.
    Send(line.Get(), Text("+++"));
    // No "+++" before the OK: while online the modem passes data on and does not echo it. The ATH0
    // below is echoed again, which shows command mode is back.
    EXPECT_EQ(ReadUntil(line.Get(), "OK\r\n"), "\r\nOK\r\n");
    Send(line.Get(), Text("ATH0\r\n"));
    EXPECT_EQ(ReadUntil(line.Get(), "OK\r\n"), "ATH0\r\r\nOK\r\n");
    Send(line.Get(), kIdentify);  // not online: taken as a command line that never ends
    // Fewer than 13 bytes instead of none, because a modem in command mode may echo the four bytes
    // it was sent.
    EXPECT_TRUE(ReadSome(line.Get(), 13, 300ms, 600ms).size() < 13);

    // Another number is not answered.
    Send(line.Get(), Text("\rATDT999\r\n"));
    // The carriage return in front of ATDT999 ends the unfinished line left by the identification
    // bytes; without it the dial command would be joined to them.
    EXPECT_NE(ReadUntil(line.Get(), "NO ANSWER\r\n").find("NO ANSWER"), std::string::npos);
    const std::string transcript = sim.Transcript();
    EXPECT_NE(transcript.find("\"result\":\"BUSY\""), std::string::npos);
    EXPECT_NE(transcript.find("\"reason\":\"ATH0\""), std::string::npos);
}

// Echo is switched off first so that the later replies can be compared exactly, with nothing in
// front of the result.
TEST(SimProcess, DroppedDtrHangsTheModemUp) {
    SimProcess sim({"--modem-pty", "--modem-connect-delay-ms", "50"});
    ASSERT_TRUE(sim.Ready());
    const Fd line = OpenLine(sim.Printed("MODEM"));
    Send(line.Get(), Text("ATE0\r"));
    EXPECT_EQ(ReadUntil(line.Get(), "OK\r\n"), "ATE0\r\r\nOK\r\n");  // echoed while still on
    Send(line.Get(), Text("ATD1001\r"));
    EXPECT_EQ(ReadUntil(line.Get(), "CONNECT 9600\r\n"), "\r\nCONNECT 9600\r\n");
    // A pseudo-terminal has no DTR line; the speed 0 stands for a dropped DTR.
    termios settings{};
    ::tcgetattr(line.Get(), &settings);
    ::cfsetospeed(&settings, B0);
    ::tcsetattr(line.Get(), TCSANOW, &settings);
    // Gives the simulator time to see speed 0 before the speed is put back; two changes in quick
    // succession could pass unnoticed.
    std::this_thread::sleep_for(200ms);
    ::cfsetospeed(&settings, B9600);
    ::tcsetattr(line.Get(), TCSANOW, &settings);
    Send(line.Get(), Text("AT\r"));
    // The missing echo also shows that ATE0 outlived the hang-up.
    EXPECT_EQ(ReadUntil(line.Get(), "OK\r\n"), "\r\nOK\r\n");  // in command mode again
    EXPECT_NE(sim.Transcript().find("\"reason\":\"DTR\""), std::string::npos);
}

// Writes a length byte and then the text, "pw" becoming 02 70 77. The text must be at most 255
// bytes long, since a greater length would be cut to its low byte.
void AddCounted(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The packet session a firmware update makes, with the build's demo package: login, device
// information, header with MD5, sized portions, completion poll, restart.
TEST(SimProcess, PackageOverPacketsIsVerifiedAndApplied) {
    const std::filesystem::path package =
        std::filesystem::path(KVIRON_BINARY_DIR) / "demo-payload" / "package.tar";
    // The package comes from a separate build step, so its absence skips the test and does not
    // fail it.
    if (!std::filesystem::exists(package)) GTEST_SKIP() << "no demo package built";
    const Bytes content = ReadWholeFile(package);
    SimProcess sim({"--tcp-listen", "0", "--credential", "admin:pw", "--version", "12.150",
                    "--after-restart", "13.200", "--exit-after-restart"});
    ASSERT_TRUE(sim.Ready());
    const Fd connection = ConnectTcp("127.0.0.1", sim.Port("TCP"), 2000);
    // Sends one request with its CRC added and returns all that comes back. The count 2048 is far
    // above the size of an acknowledgement, so the read ends after 100 ms of silence and each
    // exchange takes at least that long.
    const auto exchange = [&](const Bytes& request) {
        Send(connection.Get(), WithCrc(request));
        return ReadSome(connection.Get(), 2048, 100ms);
    };
    Bytes login = {1, 0x4E, 0x28, 0};
    AddCounted(login, "pw");
    EXPECT_EQ(exchange(login), WithCrc({1, 0x4E}));
    EXPECT_GT(exchange({1, 0x7C, 0, 0, 0}).size(), 9u);
    Bytes header = {1, 0x46, 0};
    // The size goes low byte first: 1000, or 0x3E8, is sent as E8 03 00 00.
    for (int i = 0; i < 4; ++i)
        header.push_back(static_cast<std::uint8_t>(content.size() >> (8 * i)));
    AddCounted(header, "package.tar");
    AddCounted(header, "pw");
    AddCounted(header, Md5Hex(content));
    EXPECT_EQ(exchange(header), WithCrc({1, 0x46}));
    // The portion number is a single byte and wraps: after portion 255 comes 0 again, from offset
    // 256000 on. The device has to echo the wrapped number too.
    std::uint8_t number = 0;
    for (std::size_t sent = 0; sent < content.size(); sent += 1000, ++number) {
        // The last portion is cut to what remains, so 2500 bytes go as 1000, 1000 and 500.
        const std::size_t n = std::min<std::size_t>(1000, content.size() - sent);
        Bytes portion = {1, 0x6B, number, static_cast<std::uint8_t>(n),
                         static_cast<std::uint8_t>(n >> 8)};
        portion.insert(portion.end(), content.begin() + static_cast<std::ptrdiff_t>(sent),
                       content.begin() + static_cast<std::ptrdiff_t>(sent + n));
        // Fatal, since after one refused portion the rest of the upload would only repeat the
        // failure.
        ASSERT_EQ(exchange(portion), WithCrc({1, 0x6B, number})) << "portion " << int(number);
    }
    EXPECT_EQ(exchange({1, 0x57}), WithCrc({1, 0x57}));
    // Asked before the restart command is sent, so the new version must already be in force once
    // the completion poll has been acknowledged.
    const Bytes identity = exchange({1, 0x60});
    ASSERT_EQ(identity.size(), 13u);
    EXPECT_EQ(identity[2], 13);  // applied by itself: a device from 12.141 on
    EXPECT_EQ(identity[3], 200);
    Bytes restart = {1, 0x75, 0};
    AddCounted(restart, "pw");
    EXPECT_EQ(exchange(restart), WithCrc({1, 0x75}));
    // The process ends on its own because of --exit-after-restart; nothing has called Stop yet.
    EXPECT_TRUE(sim.EndsWithin(5));
    const std::string transcript = sim.Transcript();
    EXPECT_NE(transcript.find("\"signature\":\"ok\""), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("\"link_byte\":0"), std::string::npos);
}

// A file header (no password, no MD5) and sized portions of a small upload.
Bytes HeaderFrame(std::uint32_t size, std::string_view name) {
    Bytes header = {1, 0x53};
    // Low byte first, so a size of 20 goes as 14 00 00 00.
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    AddCounted(header, name);
    AddCounted(header, "");
    return WithCrc(header);
}

// Five bytes stand before the data and two CRC bytes after it, so 1000 data bytes make a frame of
// 1007. The length field has two bytes, which limits the data to 65535.
Bytes PortionFrame(std::uint8_t number, const Bytes& data) {
    Bytes portion = {1, 0x6B, number, static_cast<std::uint8_t>(data.size()),
                     static_cast<std::uint8_t>(data.size() >> 8)};
    portion.insert(portion.end(), data.begin(), data.end());
    return WithCrc(portion);
}

// The closing summary of a transcript; null when there is none.
nlohmann::json SummaryOf(const std::string& transcript) {
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions turned off, a line that isn't valid JSON yields a value that is no
        // object, and the search simply moves on.
        const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object() && json.value("event", "") == "summary") return json;
    }
    // Becomes a JSON null; callers can test is_object() before looking inside.
    return nullptr;
}

// The modem's line, dialled and online.
Fd Dial(const SimProcess& sim) {
    // An empty Fd comes back both when the line can't be opened and when the call doesn't connect,
    // so one Valid() check in the test covers both. ASSERT macros can't be used in a function that
    // returns a value.
    Fd line = OpenLine(sim.Printed("MODEM"));
    if (line.Valid()) {
        WriteAll(line.Get(), Text("ATD1001\r"));
        if (ReadUntil(line.Get(), "CONNECT 9600\r\n").find("CONNECT") == std::string::npos) {
            return {};
        }
    }
    return line;
}

// Compares the time to a refused portion's answer with the time its bytes would need on a real
// line. The unpaced case uses the same frame to show that the delay comes from the set speed and
// not from the simulator's own work.
TEST(SimProcess, PacedLineTakesAFrameNoSoonerThanItsWireTime) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool paced;
    } const cases[] = {
        {"serial at 9600", {"--serial-pty", "--serial-baud", "9600"}, true},
        {"modem online at 9600",
         {"--modem-pty", "--serial-baud", "9600", "--modem-connect-delay-ms", "50"},
         true},
        {"serial without a speed", {"--serial-pty"}, false},
    };
    // 1007 bytes of known length: refused as no file header came, in 5 bytes.
    const Bytes frame = PortionFrame(0, Bytes(1000, 0));
    // Ten bits a byte, as with one start bit, eight data bits and one stop bit. The 1007-byte
    // frame alone takes about 1.049 s at 9600; the paced bound counts 1006 + 5 = 1011 bytes, about
    // 1.053 s.
    const auto wire = [](std::size_t bytes) {
        return std::chrono::duration<double>(bytes * 10.0 / 9600);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimProcess sim(c.args);
        ASSERT_TRUE(sim.Ready());
        const bool modem = !sim.Printed("MODEM").empty();
        const Fd line = modem ? Dial(sim) : OpenLine(sim.Printed("SERIAL"));
        ASSERT_TRUE(line.Valid());
        // Started after the line is open and dialled, so the modem's connect delay is not counted.
        const auto start = std::chrono::steady_clock::now();
        Send(line.Get(), frame);
        // Asks for exactly the five bytes of the answer, so the read returns with the last of them
        // and no quiet time is added to the measurement.
        const Bytes answer = ReadSome(line.Get(), 5);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // The command comes back as 0xEB, which is 0x6B with the top bit set, followed by a code
        // in place of the portion number.
        EXPECT_EQ(answer, WithCrc({1, 0xEB, 3}));
        if (c.paced) {
            // The first byte counts as arriving when read, every later one a byte time after it;
            // the answer's last byte goes out after its own wire time.
            EXPECT_GE(took, wire(frame.size() - 1 + answer.size()));
        } else {
            EXPECT_LT(took, wire(frame.size()));
        }
    }
}

// Portions count from 0, so the line goes away at the second one. The file is declared as 20 bytes
// and sent in tens, which leaves it half received at that moment.
TEST(SimProcess, SerialLineVanishesAtTheDroppedPortion) {
    SimProcess sim({"--serial-pty", "--drop-line-portion", "1"});
    ASSERT_TRUE(sim.Ready());
    const Fd line = OpenLine(sim.Printed("SERIAL"));
    ASSERT_TRUE(line.Valid());
    Send(line.Get(), HeaderFrame(20, "f"));
    EXPECT_EQ(ReadSome(line.Get(), 4), WithCrc({1, 0x53}));
    Send(line.Get(), PortionFrame(0, Bytes(10, 7)));
    EXPECT_EQ(ReadSome(line.Get(), 5), WithCrc({1, 0x6B, 0}));
    Send(line.Get(), PortionFrame(1, Bytes(10, 7)));
    // The updater's open port is hung up: poll says so, a read gives nothing more.
    pollfd p{line.Get(), POLLIN, 0};
    // poll reports POLLHUP whether or not it was asked for, so requesting POLLIN is enough.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP) << p.revents;
    std::uint8_t byte = 0;
    // Depending on how the hang-up is reported, the read gives 0 or -1; either means that no data
    // is left.
    EXPECT_LE(::read(line.Get(), &byte, 1), 0);
    EXPECT_EQ(sim.Stop(), 0);
    const std::string transcript = sim.Transcript();
    EXPECT_NE(transcript.find("\"fault\":\"drop_line\""), std::string::npos);
    EXPECT_NE(transcript.find("\"reason\":\"line lost\""), std::string::npos);
    const nlohmann::json summary = SummaryOf(transcript);
    ASSERT_TRUE(summary.is_object()) << transcript;
    EXPECT_TRUE(summary["files"].empty());  // the file never came whole
}

// The carrier goes as portion 1 arrives; over the next call the same portion completes the file
// the device was receiving.
TEST(SimProcess, ModemLosesTheCarrierAtTheDroppedPortionAndTheFileGoesOnOverTheNextCall) {
    SimProcess sim({"--modem-pty", "--modem-connect-delay-ms", "50", "--drop-line-portion", "1"});
    ASSERT_TRUE(sim.Ready());
    const Fd line = Dial(sim);
    ASSERT_TRUE(line.Valid());
    Send(line.Get(), HeaderFrame(20, "f"));
    EXPECT_EQ(ReadSome(line.Get(), 4), WithCrc({1, 0x53}));
    // The two portions carry different bytes, 0 and 1, so they can be told apart; the sizes add up
    // to the declared 20.
    Send(line.Get(), PortionFrame(0, Bytes(10, 0)));
    EXPECT_EQ(ReadSome(line.Get(), 5), WithCrc({1, 0x6B, 0}));
    Send(line.Get(), PortionFrame(1, Bytes(10, 1)));
    // The loss arrives as modem text on the same open line, unlike the serial case where the
    // terminal itself is hung up. That is why the test can dial again on the same descriptor.
    EXPECT_EQ(ReadUntil(line.Get(), "NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    Send(line.Get(), Text("ATD1001\r"));
    ASSERT_NE(ReadUntil(line.Get(), "CONNECT 9600\r\n").find("CONNECT"), std::string::npos);
    // The portion is sent again without a new header, so it is accepted only if the device kept
    // the unfinished file across the two calls.
    Send(line.Get(), PortionFrame(1, Bytes(10, 1)));
    EXPECT_EQ(ReadSome(line.Get(), 5), WithCrc({1, 0x6B, 1}));
    EXPECT_EQ(sim.Stop(), 0);
    const std::string transcript = sim.Transcript();
    EXPECT_NE(transcript.find("\"reason\":\"carrier lost\""), std::string::npos);
    const nlohmann::json summary = SummaryOf(transcript);
    ASSERT_TRUE(summary.is_object()) << transcript;
    ASSERT_EQ(summary["files"].size(), 1u);
    EXPECT_EQ(summary["files"][0]["size"], 20);
    // A file finished over two calls still counts as one upload.
    EXPECT_EQ(summary["files"][0]["uploads"], 1);
}

TEST(SimProcess, EndsAfterAnAcknowledgedRestart) {
    SimProcess sim({"--tcp-listen", "0", "--exit-after-restart"});
    ASSERT_TRUE(sim.Ready());
    const Fd connection = ConnectTcp("127.0.0.1", sim.Port("TCP"), 2000);
    // Built by hand, with the CRC taken over these four bytes before it is appended; computing it
    // afterwards would include the CRC's own bytes.
    Bytes restart = {1, 0x75, 0, 0};
    std::uint8_t crc[2];
    PutCrc(Crc16Modbus(restart), CrcOrder::Device, crc);
    restart.insert(restart.end(), crc, crc + 2);
    Send(connection.Get(), restart);
    const Bytes answer = ReadSome(connection.Get(), 4);
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer[1], 0x75);
    // The acknowledgement is read first, so the exit must not cut off the answer to the restart.
    EXPECT_TRUE(sim.EndsWithin(5));
    EXPECT_NE(sim.Transcript().find("\"reason\":\"exit-after-restart\""), std::string::npos);
}

// The restart fault on the packet links: a TCP connection closes unanswered and new ones are
// refused for a moment; over the modem the carrier goes and a dial meanwhile is not answered.
TEST(SimProcess, PacketDeviceRestartsEarlyAtItsPhase) {
    // The count of 2 is shared by both links: the first restart is set off over TCP and the second
    // over the modem. The connect fault has no count and so applies once, to the first connection.
    SimProcess sim({"--tcp-listen", "0", "--modem-pty", "--modem-connect-delay-ms", "50", "--fault",
                    "identify:restart:2", "--fault", "connect:hold"});
    ASSERT_TRUE(sim.Ready());
    {
        // The first connection is held (a connect fault), the identification waits with it.
        const Fd held = ConnectTcp("127.0.0.1", sim.Port("TCP"), 2000);
        ASSERT_TRUE(held.Valid());
        // Waiting for the announcement makes sure the hold is in force before the frame is sent.
        EXPECT_TRUE(sim.WaitPrinted("FAULT connect hold", 5));
        Send(held.Get(), kIdentify);
        EXPECT_TRUE(ReadSome(held.Get(), 13, 300ms, 600ms).empty());
    }
    const Fd connection = ConnectTcp("127.0.0.1", sim.Port("TCP"), 2000);
    ASSERT_TRUE(connection.Valid());
    Send(connection.Get(), kIdentify);
    // The identification sets off the first restart, so the connection yields no answer.
    EXPECT_TRUE(ReadSome(connection.Get(), 13, 300ms, 2000ms).empty());
    EXPECT_TRUE(sim.WaitPrinted("FAULT identify restart", 5));

    const Fd line = OpenLine(sim.Printed("MODEM"));
    ASSERT_TRUE(line.Valid());
    Send(line.Get(), Text("ATD1001\r\n"));
    // Dialled at once, while the device is still away. A long pause before this point would let it
    // come back and answer the call.
    EXPECT_NE(ReadUntil(line.Get(), "NO ANSWER\r\n").find("NO ANSWER"), std::string::npos);

    // Back after the restart: the modem call carries frames until the second restart drops it.
    std::string connected;
    // The time the device stays away isn't fixed here, so the dial is repeated up to ten times
    // with half a second between tries.
    for (int i = 0; i < 10 && connected.find("CONNECT") == std::string::npos; ++i) {
        std::this_thread::sleep_for(500ms);
        Send(line.Get(), Text("ATD1001\r\n"));
        // The longer quiet time bridges the gap between the echo of the command and the CONNECT
        // that follows after the connect delay.
        const Bytes got = ReadSome(line.Get(), 1024, 500ms, 3000ms);
        connected.assign(got.begin(), got.end());
    }
    ASSERT_NE(connected.find("CONNECT"), std::string::npos) << connected;
    Send(line.Get(), kIdentify);
    EXPECT_NE(ReadUntil(line.Get(), "NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
    // After the second restart the fault is used up. Refused connections and silent ones are both
    // retried until an identification is answered.
    std::string answered;
    for (int i = 0; i < 10 && answered.empty(); ++i) {
        std::this_thread::sleep_for(500ms);
        const Fd again = ConnectTcp("127.0.0.1", sim.Port("TCP"), 2000);
        if (!again.Valid()) continue;
        Send(again.Get(), kIdentify);
        const Bytes got = ReadSome(again.Get(), 13, 300ms, 1000ms);
        answered.assign(got.begin(), got.end());
    }
    ExpectIdentifyAnswer(Bytes(answered.begin(), answered.end()));

    sim.Stop();
    const std::string transcript = sim.Transcript();
    EXPECT_NE(transcript.find(R"("fault":"hold","where":"connect","n":1})"), std::string::npos);
    EXPECT_NE(transcript.find(R"("fault":"restart","where":"identify","n":2})"), std::string::npos);
    // Two restarts caused by the fault, none of them asked for by a restart command.
    EXPECT_EQ(SummaryOf(transcript)["early_restarts"], 2);
}

// One HTTP exchange on a connection of its own ("Connection: close"): what came back before the
// simulator closed the connection (at most 5 s).
std::string HttpExchange(int port, const std::string& request) {
    // An empty result can mean no connection, a failed write or a close without an answer; the
    // tests below treat all of these as the device not answering.
    const Fd connection = ConnectTcp("127.0.0.1", port, 2000);
    if (!connection.Valid()) return {};
    // The request passed in must end its own line with CRLF, because the header lines are joined
    // straight to it and the blank line closes the request.
    const std::string whole = request + "Authorization: Basic YTpi\r\nConnection: close\r\n\r\n";
    if (!WriteAll(connection.Get(), Text(whole))) return {};
    // The size is just a generous ceiling. The read normally ends when the simulator closes the
    // connection, which the Connection: close header asks for.
    const Bytes got = ReadSome(connection.Get(), 1 << 20, 2000ms);
    return {got.begin(), got.end()};
}

// The phase faults of the web server as a client meets them: a drop at its request, then the
// device restarting at the reboot request, away for a moment and back with its old version.
TEST(SimProcess, WebPhaseFaultsAnnounceThemselvesAndTheDeviceRestartsEarly) {
    // Neither fault has a count, so each strikes once: the second version request and the requests
    // after the restart are answered normally.
    SimProcess sim({"--http", "0", "--fault", "version:drop", "--fault", "reboot:restart"});
    ASSERT_TRUE(sim.Ready());
    const int port = sim.Port("HTTP");
    const std::string version = "GET /crq?req=version HTTP/1.1\r\n";
    EXPECT_EQ(HttpExchange(port, version), "");
    EXPECT_TRUE(sim.WaitPrinted("FAULT version drop", 5));
    // The web answer separates the parts of the version with a blank, "12 150", while the summary
    // below writes "12.150".
    EXPECT_NE(HttpExchange(port, version).find("12 150"), std::string::npos);

    EXPECT_EQ(HttpExchange(port, "GET /crq?req=reboot&init=no HTTP/1.1\r\n"), "");
    EXPECT_TRUE(sim.WaitPrinted("FAULT reboot restart", 5));
    // Right after the restart connections are refused; then the device answers again, with the
    // version it had.
    EXPECT_EQ(HttpExchange(port, version), "");
    std::string answer;
    // Up to twenty tries with half a second before each, so the device has at least ten seconds to
    // come back.
    for (int i = 0; i < 20 && answer.find("12 150") == std::string::npos; ++i) {
        std::this_thread::sleep_for(500ms);
        answer = HttpExchange(port, version);
    }
    EXPECT_NE(answer.find("12 150"), std::string::npos);

    // The process has to end before the summary can be read from the transcript.
    sim.Stop();
    const std::string transcript = sim.Transcript();
    EXPECT_NE(transcript.find(R"("fault":"drop","where":"version","n":1})"), std::string::npos);
    EXPECT_NE(transcript.find(R"("fault":"restart","where":"reboot","n":1})"), std::string::npos);
    EXPECT_NE(transcript.find(R"("event":"connection_refused")"), std::string::npos);
    const nlohmann::json summary = SummaryOf(transcript);
    EXPECT_EQ(summary["early_restarts"], 1);
    // A restart brought on by the fault is counted under early_restarts alone, so restarts stays 0
    // although a reboot was requested.
    EXPECT_EQ(summary["restarts"], 0);
    EXPECT_EQ(summary["version"], "12.150");
}

}  // namespace
}  // namespace kviron::sim
