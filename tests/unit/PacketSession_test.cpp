// The packet session run in-process and interactively against kviron-sim as a child process on
// loopback, over the four TCP link kinds: the whole update of devices of several generations, the
// PGC greetings in both roles, refused portions of the 100 series, a device that checks only the
// standard CRC order, and a cancel while the server waits for the device. The payload is the
// build's signed demo package with the release's version data (13.997).
#include "packet/PacketSession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "http/Credentials.h"
#include "packet/PacketProtocol.h"
#include "packet/TcpLinks.h"
#include "platform/FileDescriptor.h"
#include "platform/SerialPort.h"
#include "platform/SettingsStore.h"
#include "platform/Stream.h"
#include "platform/TextEncoding.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"
#include "tests/sim/SimProcess.h"
#include "tests/support/FakeOperator.h"
#include "tests/support/Flooder.h"
#include "tests/support/SessionRun.h"
#include "tests/support/StoredPayload.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::testing::SimProcess;
using testing::FakeOperator;

constexpr std::string_view kSuccess = "Операция успешно завершена";
constexpr const char* kServicePassword = "служба";
constexpr const char* kAdminPassword = "секрет";

// A port nobody listens on right now, for the server kinds. Taken below the system's range of
// ephemeral ports (32768 and up): a port from that range, free when asked, may become the local
// port of any outgoing connection of a test running beside this one before the session listens
// on it.
int FreePort() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int port = pick(random);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    ADD_FAILURE() << "no free port found between 20000 and 32000";
    return 0;
}

// The packet requests the simulated device received, as its transcript names them.
struct DeviceFrames {
    std::vector<nlohmann::json> lines;
    explicit DeviceFrames(const std::string& transcript) {
        std::istringstream in(transcript);
        for (std::string line; std::getline(in, line);) {
            nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_discarded() && entry.contains("function")) lines.push_back(entry);
        }
    }
    int Count(const std::string& function) const {
        int n = 0;
        for (const auto& line : lines) n += line.value("function", "") == function ? 1 : 0;
        return n;
    }
    std::vector<nlohmann::json> Of(const std::string& function) const {
        std::vector<nlohmann::json> found;
        for (const auto& line : lines) {
            if (line.value("function", "") == function) found.push_back(line);
        }
        return found;
    }
};

bool LogMentions(std::string_view text) {
    for (const std::string& line : LogLines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The texts of the log's lines with the level tag `tag` ("i", "*", ...), in order.
std::vector<std::string> LogTexts(std::string_view tag) {
    const std::string column = "\t" + std::string(tag) + "\t";
    std::vector<std::string> texts;
    for (const std::string& line : LogLines()) {
        const std::size_t at = line.find(column);
        if (at != std::string::npos) texts.push_back(line.substr(at + column.size()));
    }
    return texts;
}

// The lines of the program's server about the device that connected to it: its address when it
// came, its greeting (PGC Server only), the same address when it went.
void ExpectServerLines(ChannelKind kind) {
    const std::vector<std::string> texts = LogTexts("i");
    const std::regex connected("Входящее подключение с адреса: 127\\.0\\.0\\.1:[0-9]+");
    const auto from = std::find_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return std::regex_match(text, connected);
    });
    ASSERT_NE(from, texts.end());
    const std::string address = from->substr(from->find(": ") + 2);
    const auto greeting =
        std::find(from, texts.end(), "Сообщение от клиента: PGC ver=1 phone=1001");
    EXPECT_EQ(greeting != texts.end(), kind == ckPgcServer);
    EXPECT_NE(std::find(from, texts.end(), "Отключение: " + address), texts.end());
}

class PacketSessionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ =
            fs::temp_directory_path() / ("kviron-packet-session-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "config");
        fs::create_directories(folder_ / "runtime");
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
        HiResClock::Start();
        ReadCommandLine(std::vector<std::string>{});
        package_ = ReadWholeFile(KVIRON_DEMO_PACKAGE);
        for (int set = 0; set < kCredentialSetCount; ++set) {
            WriteCredentialSet(UserSettings(), set,
                               {.MinVersion = kDeliveredCredentialRanges[set].MinVersion,
                                .MaxVersion = kDeliveredCredentialRanges[set].MaxVersion,
                                .Login = "service",
                                .Password = kServicePassword});
        }
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    void SetUp() override {
        NewCase({});
        SetLinkSessions({.packet = RunPacketSession, .listen = ListenForDevice});
    }
    void TearDown() override {
        SetLinkSessions({});
        ReleaseFilesToSend();
        ReadCommandLine(std::vector<std::string>{});
    }
    // Starts a case afresh, as a new program run does: the log, the exit code, the files-to-send
    // list, this program's payload (`kind` and `files`; the signed package when none) and the
    // command line.
    static void NewCase(const std::vector<std::string>& arguments = {"auto"},
                        const std::string& kind = "AUF",
                        std::vector<testing::StoredFile> files = {}) {
        LogStart("");
        SetExitCode(kExitNothingDone);
        ReleaseFilesToSend();
        if (files.empty()) files = {{"package.tar|" + testing::Md5Text(package_), package_}};
        Install(kind, files);
        ReadCommandLine(arguments);
    }
    // This program's payload: the kind code and the stored files.
    static void Install(const std::string& kind, const std::vector<testing::StoredFile>& files) {
        testing::InstallPayload(files, kind, testing::ReleaseVersion({13, 997, 0, 0}));
    }

    static inline fs::path folder_;
    static inline std::vector<std::uint8_t> package_;
};

// One interactive packet session: the login dialog answered with the administrator's pair, the
// network-link warning with Ignore.
class SessionRun : public testing::SessionRun {
  public:
    explicit SessionRun(ChannelKind kind) : testing::SessionRun(kind) {
        Session().FMbAddress = 1;
        ui.authAnswer = true;
        ui.authLogin = "admin";
        ui.authPassword = kAdminPassword;
        ui.ignoreAnswer = true;
    }
    bool Finish(std::chrono::milliseconds limit = 120s) {
        return testing::SessionRun::Finish(limit);
    }
};

struct LinkCase {
    const char* name;
    ChannelKind kind;
    std::string phone;  // the number the session names (client) or expects (server)
    int loginLinkByte;
};

// The line speed of the serial kinds (the simulator paces its line at it).
constexpr int kLineBaud = 115200;

// Starts a device with `options` on the link of `c` and points `run` at it.
std::unique_ptr<SimProcess> StartLinkedDevice(const LinkCase& c, SessionRun& run,
                                              std::vector<std::string> options) {
    UpdateThread& s = run.Session();
    s.FPhone = c.phone;
    const bool pgc = c.kind == ckPgcClient || c.kind == ckPgcServer;
    options.insert(options.end(), {"--credential", std::string("service:") + kServicePassword,
                                   "--credential", std::string("admin:") + kAdminPassword});
    if (c.kind == ckCom || c.kind == ckModem) {
        // A baud rate given by the case stays; otherwise the line runs at kLineBaud.
        std::string baud = std::to_string(kLineBaud);
        for (std::size_t i = 0; i + 1 < options.size(); ++i) {
            if (options[i] == "--serial-baud") baud = options[i + 1];
        }
        if (c.kind == ckCom) {
            options.insert(options.begin(), {"--serial-pty", "--serial-baud", baud});
            auto device = std::make_unique<SimProcess>(options);
            s.FPortName = device->Printed("SERIAL");
            s.FBaudRate = std::stoi(baud);
            return device;
        }
        options.insert(options.begin(), {"--modem-pty", "--modem-connect-delay-ms", "100",
                                         "--phone", "5551234", "--serial-baud", baud});
        auto device = std::make_unique<SimProcess>(options);
        TModemOptions modem = ModemOptionsDefaults();
        modem.Port = device->Printed("MODEM");
        modem.Phone = "5551234";
        modem.Baud = std::stoi(baud);
        modem.TO_Con = 10;
        s.SetModemOptions(modem);
        return device;
    }
    if (c.kind == ckRawTcpClient || c.kind == ckPgcClient) {
        options.insert(options.begin(), {pgc ? "--pgc-listen" : "--tcp-listen", "0"});
        auto device = std::make_unique<SimProcess>(options);
        s.SetDeviceAddress(device->Printed(pgc ? "PGC" : "TCP"));
        return device;
    }
    const int port = FreePort();
    s.FTcpPort = port;
    options.insert(options.begin(),
                   {pgc ? "--pgc-connect" : "--tcp-connect", "127.0.0.1:" + std::to_string(port)});
    return std::make_unique<SimProcess>(options);
}

const LinkCase kLinks[] = {
    {"RawTCP Client", ckRawTcpClient, "", 0},
    {"PGC Client", ckPgcClient, "1001", 4},
    {"RawTCP Server", ckRawTcpServer, "", 0},
    {"PGC Server", ckPgcServer, "1001", 0},
};

const LinkCase kSerial{"COM", ckCom, "", 0};
const LinkCase kModem{"Модем", ckModem, "", 14};

// No password of the credential table or of the operator reaches the log, as text or as bytes.
void ExpectNoPasswordInLog() {
    for (const char* password : {kServicePassword, kAdminPassword}) {
        const std::string wire = Utf8ToWindows1251(password);
        const std::string hex =
            HexDump(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
        for (const std::string& line : LogLines()) {
            EXPECT_EQ(line.find(password), std::string::npos) << line;
            EXPECT_EQ(line.find(hex), std::string::npos) << line;
        }
    }
}

// A 12.150 device over each kind: the operator's pair in the login with the kind's link byte,
// the signed package announced with its MD5 in 1000-byte sized portions, the restart.
TEST_F(PacketSessionTest, EveryKindUpdatesA12x150Device) {
    const std::size_t portions = (package_.size() + 999) / 1000;
    for (const LinkCase& c : {kLinks[0], kLinks[1], kLinks[2], kLinks[3], kSerial, kModem}) {
        SCOPED_TRACE(c.name);
        NewCase({});
        SessionRun run(c.kind);
        const auto device = StartLinkedDevice(c, run, {"--version", "12.150"});
        ASSERT_TRUE(device->Ready());
        run.Start();
        ASSERT_TRUE(run.Finish()) << "the session did not end";
        EXPECT_EQ(run.fatal, "");
        EXPECT_EQ(ExitCode(), kExitUpdated);
        EXPECT_EQ(run.BoxTexts(), std::vector<std::string>{std::string(kSuccess)});
        // The network-link warning comes over the client kinds and the serial line only.
        const bool warned = c.kind != ckRawTcpServer && c.kind != ckPgcServer;
        EXPECT_EQ(run.ui.questions.size(), warned ? 1u : 0u);
        EXPECT_EQ(run.ui.authDialogs, 1);
        EXPECT_EQ(run.Session().FDevice.FSerialNumber.substr(0, 8), "0012a4f3");
        const DeviceFrames frames(device->Transcript());
        ASSERT_EQ(frames.Of("login").size(), 1u);
        EXPECT_EQ(frames.Of("login")[0]["fields"].value("link_byte", -1), c.loginLinkByte);
        EXPECT_EQ(frames.Count("file_header_md5"), 1);
        EXPECT_EQ(frames.Count("portion_sized"), static_cast<int>(portions));
        EXPECT_EQ(frames.Count("restart"), 1);
        ExpectNoPasswordInLog();
        EXPECT_EQ(device->Transcript().find(kAdminPassword), std::string::npos);
        if (!warned) ExpectServerLines(c.kind);
    }
}

// A 5.100 device takes the unpacked files (the test file packed) with the plain header, is not
// asked to restart, and the operator is told to switch it off and on.
TEST_F(PacketSessionTest, A5x100DeviceGetsTheUnpackedFilesAndThePowerCycleNotice) {
    SessionRun run(ckRawTcpServer);
    const auto device = StartLinkedDevice(kLinks[2], run, {"--version", "5.100"});
    run.Start();
    ASSERT_TRUE(run.Finish()) << "the session did not end";
    EXPECT_EQ(run.fatal, "");
    EXPECT_EQ(ExitCode(), kExitUpdated);
    ASSERT_EQ(run.BoxTexts().size(), 2u);
    EXPECT_EQ(run.BoxTexts()[0],
              "Для завершения процедуры обновления\r\nвыключите и включите питание КВИРОН-7.");
    EXPECT_EQ(run.BoxTexts()[1], kSuccess);
    EXPECT_EQ(run.ui.authDialogs, 0);
    const DeviceFrames frames(device->Transcript());
    EXPECT_EQ(frames.Count("login"), 1);
    EXPECT_EQ(frames.Count("device_info"), 1);
    EXPECT_EQ(frames.Count("file_header_md5"), 0);
    std::vector<std::string> names;
    for (const auto& header : frames.Of("file_header")) {
        names.push_back(header["fields"].value("name", ""));
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find("test.gz"), std::string::npos);
    EXPECT_EQ(frames.Count("restart"), 0);
    ExpectNoPasswordInLog();
}

TEST_F(PacketSessionTest, PgcNumbersThatDoNotMatchEndTheSession) {
    struct Case {
        const char* name;
        LinkCase link;
        const char* error;  // the start of the session's error
    };
    const Case cases[] = {
        // The gateway knows no device by that number and answers ERR.
        {"gateway", {"PGC Client", ckPgcClient, "1002", 4}, "Нет соединения с PGC"},
        // The device behind the gateway names another number: the link is closed.
        {"server", {"PGC Server", ckPgcServer, "1002", 0}, "Соединение разорвано"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewCase({});
        SessionRun run(c.link.kind);
        const auto device = StartLinkedDevice(c.link, run, {"--version", "12.150"});
        run.Start();
        ASSERT_TRUE(run.Finish(60s));
        EXPECT_EQ(run.fatal.rfind(c.error, 0), 0u) << run.fatal;
        EXPECT_EQ(DeviceFrames(device->Transcript()).Count("identify"), 0);
    }
    EXPECT_TRUE(LogMentions("Входящий номер телефона: 1001"));
    EXPECT_TRUE(LogMentions("Ожидаемый номер телефона: 1002"));
}

// Cancel while the server waits for a device: the session ends at once and the port is free.
TEST_F(PacketSessionTest, CancelWhileListeningStopsListening) {
    SessionRun run(ckRawTcpServer);
    const int port = FreePort();
    run.Session().FTcpPort = port;
    run.Start();
    for (int i = 0; i < 200 && !LogMentions("Ожидание подключения на порт: "); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(LogMentions("Ожидание подключения на порт: " + std::to_string(port)));
    run.Session().Cancel();
    ASSERT_TRUE(run.Finish(5s));
    EXPECT_EQ(run.fatal, "");
    EXPECT_NE(ExitCode(), kExitUpdated);
    const std::atomic<bool> notCancelled{false};
    EXPECT_THROW(TcpConnection::Connect("127.0.0.1", port, 2000, notCancelled), Error);
}

// A device of the 100 series may refuse a portion now and then: a portion it refuses on every
// attempt counts as delivered, once; two such portions in a row end the session. Another device
// ends it at the first. (A system image for a 100-series device, unattended.)
TEST_F(PacketSessionTest, RefusedPortions) {
    const std::vector<std::uint8_t> image(4500, 0x5A);
    struct Case {
        const char* name;
        std::string kind;
        std::vector<std::string> device;
        const char* fatal;
    };
    const Case cases[] = {
        {"100 series, one portion",
         "AUL.kviron7",
         {"--version", "100.70", "--refuse-portion", "2:always"},
         ""},
        {"100 series, two in a row",
         "AUL.kviron7",
         {"--version", "100.70", "--refuse-portion", "2-3:always"},
         "УСПД отказывает в приёме порции"},
        {"12.150, one portion",
         "AUF",
         {"--version", "12.150", "--refuse-portion", "2:always"},
         "УСПД отказывает в приёме порции"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == "AUF") {
            NewCase();
        } else {
            NewCase({"auto"}, c.kind, {{"rootfs.img|" + testing::Md5Text(image), image}});
        }
        SessionRun run(ckRawTcpServer);
        const auto device = StartLinkedDevice(kLinks[2], run, c.device);
        run.Start();
        ASSERT_TRUE(run.Finish()) << "the session did not end";
        EXPECT_EQ(run.fatal, c.fatal);
        EXPECT_EQ(ExitCode(), *c.fatal == '\0' ? kExitUpdated : kExitNothingDone);
        int refusals = 0;
        for (const auto& line : DeviceFrames(device->Transcript()).Of("portion_sized")) {
            refusals += line.value("answer", "") == "refused" ? 1 : 0;
        }
        // Six attempts in the device's order for each refused portion, none in the other order.
        EXPECT_EQ(refusals, c.device.back() == "2-3:always" ? 12 : 6);
    }
}

// An applet package: the device's channels page is read over packets for the applets' version,
// then the applets go as they are.
TEST_F(PacketSessionTest, AppletUpdateReadsTheChannelsPage) {
    const std::vector<std::uint8_t> applets(3000, 0x41);
    Install("AUJ", {{"applets.jar|" + testing::Md5Text(applets), applets}});
    SessionRun run(ckRawTcpServer);
    const auto device =
        StartLinkedDevice(kLinks[2], run, {"--version", "12.150", "--applet", "1.5"});
    run.Start();
    ASSERT_TRUE(run.Finish()) << "the session did not end";
    EXPECT_EQ(run.fatal, "");
    EXPECT_EQ(ExitCode(), kExitUpdated);
    EXPECT_EQ(run.Session().FDevice.FAppletsVerText, "1.5");
    const DeviceFrames frames(device->Transcript());
    ASSERT_EQ(frames.Of("open_read").size(), 1u);
    EXPECT_NE(frames.Of("open_read")[0]["fields"].value("name", "").find("channels.htm"),
              std::string::npos);
    EXPECT_GE(frames.Count("read_portion"), 1);
    EXPECT_EQ(frames.Count("file_header_md5"), 1);
    EXPECT_EQ(frames.Count("restart"), 0);  // applets need no restart
}

// An applet package for a device older than the applets: the session ends once the device is
// identified, before any login or file.
TEST_F(PacketSessionTest, AnAppletUpdateEndsAtADeviceWithoutApplets) {
    const std::vector<std::uint8_t> applets(3000, 0x41);
    Install("AUJ", {{"applets.jar|" + testing::Md5Text(applets), applets}});
    SessionRun run(ckRawTcpServer);
    const auto device = StartLinkedDevice(kLinks[2], run, {"--version", "4.120"});
    run.Start();
    ASSERT_TRUE(run.Finish()) << "the session did not end";
    EXPECT_EQ(run.fatal, "Апплеты не нужны в КВИРОНе версии 4.120");
    EXPECT_NE(ExitCode(), kExitUpdated);
    const DeviceFrames frames(device->Transcript());
    EXPECT_EQ(frames.Count("identify"), 1);
    EXPECT_EQ(frames.Count("login"), 0);
    EXPECT_EQ(frames.Count("file_header_md5"), 0);
}

// Gateways that take the connection but do not answer the greeting as one: a silent one ends the
// session after five seconds; one that keeps sending a line that begins like an answer but never
// ends ends it at once (with no more than the first KiB of it read).
TEST_F(PacketSessionTest, AGatewayThatDoesNotAnswerEndsTheSession) {
    struct Case {
        const char* name;
        std::string flood;  // sent over and over after the start of the answer; none: silent
        std::chrono::milliseconds least, most;
    };
    const Case cases[] = {
        {"silent", "", 4s, 20s},
        {"flooding", "x", 0ms, 2s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStart("");
        FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        socklen_t size = sizeof address;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
        SessionRun run(ckPgcClient);
        run.Session().FPhone = "1001";
        run.Session().SetDeviceAddress("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
        const auto start = std::chrono::steady_clock::now();
        run.Start();
        FileDescriptor gateway;
        std::optional<testing::Flooder> flood;
        if (!c.flood.empty()) {
            pollfd waiting{listener.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
            gateway = FileDescriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            flood.emplace(gateway.get(), "PGC phone=1001 ", c.flood);
        }
        ASSERT_TRUE(run.Finish(c.most));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.fatal, "Нет соединения с PGC");
        EXPECT_GE(took, c.least);
        EXPECT_FALSE(LogMentions("Ответ PGC"));
    }
}

// Portion numbers are one byte: the 257th portion of a file carries 0 again.
TEST_F(PacketSessionTest, PortionNumbersWrapAfter255) {
    const std::vector<std::uint8_t> image(260 * 1000, 0x33);
    Install("AUL.kviron7", {{"rootfs.img|" + testing::Md5Text(image), image}});
    ReadCommandLine(std::vector<std::string>{"auto"});
    SessionRun run(ckRawTcpServer);
    const auto device = StartLinkedDevice(kLinks[2], run, {"--version", "100.70"});
    run.Start();
    ASSERT_TRUE(run.Finish()) << "the session did not end";
    EXPECT_EQ(run.fatal, "");
    const std::vector<nlohmann::json> portions =
        DeviceFrames(device->Transcript()).Of("portion_sized");
    ASSERT_EQ(portions.size(), 260u);
    EXPECT_EQ(portions[255]["fields"].value("number", -1), 255);
    EXPECT_EQ(portions[256]["fields"].value("number", -1), 0);
    EXPECT_EQ(portions[259]["fields"].value("number", -1), 3);
}

// Unattended, a device that does not answer is asked again and again; Cancel ends the waiting
// at once, without an error.
TEST_F(PacketSessionTest, CancelEndsTheWaitForASilentDevice) {
    ReadCommandLine(std::vector<std::string>{"auto"});
    SessionRun run(ckRawTcpClient);
    const auto device =
        StartLinkedDevice(kLinks[0], run, {"--version", "12.150", "--silent-packets", "1000"});
    run.Start();
    // Two attempts without an answer (each waits for the frame's time and two silences).
    int unanswered = 0;
    for (int i = 0; i < 600 && unanswered < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        unanswered = 0;
        for (const std::string& line : LogLines()) {
            unanswered += line.find("!Длина ответа меньше 4 байт!") != std::string::npos ? 1 : 0;
        }
    }
    ASSERT_EQ(unanswered, 2);
    const auto cancelled = std::chrono::steady_clock::now();
    run.Session().Cancel();
    ASSERT_TRUE(run.Finish(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
    EXPECT_EQ(run.fatal, "");
    for (const auto& frame : DeviceFrames(device->Transcript()).lines) {
        EXPECT_EQ(frame.value("ignored", ""), "silent");
    }
}

// The file that kviron-sim holds whole and verified at the end, by name; null when none.
nlohmann::json StoredFile(const std::string& transcript, const std::string& name) {
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded() || entry.value("event", "") != "summary") continue;
        for (const auto& file : entry["files"]) {
            if (file.value("name", "") == name) return file;
        }
    }
    return nullptr;
}

int ErrorsLogged(std::string_view text) {
    int count = 0;
    for (const std::string& line : LogLines()) {
        count += line.find(std::string("\t*\t") + std::string(text)) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Devices on a serial line, unattended: the signed package in sized portions at two line speeds,
// to a device that checks only the standard CRC order, past a stale and a wrong-address answer;
// and older devices, whose serial number has its own form and which take no firmware of this
// release.
TEST_F(PacketSessionTest, DevicesOnASerialLine) {
    std::vector<int> lengths(package_.size() / 1000, 1000);
    if (package_.size() % 1000 != 0) lengths.push_back(static_cast<int>(package_.size() % 1000));
    struct Case {
        const char* name;
        std::vector<std::string> device;
        std::vector<int> lengths;  // of the portions taken; none: refused before the transfer
        std::string serialNumber;
        const char* logged;  // an error line the exchange logged on the way
    };
    const Case cases[] = {
        {"12.150 at 9600 baud", {"--version", "12.150", "--serial-baud", "9600"}, lengths,
         "0012a4f3", nullptr},
        {"12.150 at 115200 baud", {"--version", "12.150"}, lengths, "0012a4f3", nullptr},
        {"standard CRC order only", {"--version", "12.150", "--standard-crc-only"}, lengths,
         "0012a4f3", nullptr},
        {"stale answer", {"--version", "12.150", "--stale-portion", "1"}, lengths, "0012a4f3",
         "!Ошибка рассинхронизации!"},
        {"wrong address", {"--version", "12.150", "--wrong-address-portion", "1"}, lengths,
         "0012a4f3", "!Не совпадает номер УСПД!"},
        {"4.50", {"--version", "4.50"}, {}, "0012a4f3", nullptr},
        {"2.5", {"--version", "2.5"}, {}, "0012A4F3", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewCase();
        SessionRun run(ckCom);
        const auto device = StartLinkedDevice(kSerial, run, c.device);
        run.Start();
        ASSERT_TRUE(run.Finish()) << "the session did not end";
        EXPECT_EQ(run.fatal, "");
        EXPECT_EQ(run.Session().FDevice.FSerialNumber.substr(0, 8), c.serialNumber);
        std::vector<int> taken;
        for (const auto& frame : DeviceFrames(device->Transcript()).Of("portion_sized")) {
            if (frame.value("answer", "") == "ack" && !frame["fields"].value("repeated", false)) {
                taken.push_back(frame["fields"].value("length", -1));
            }
        }
        EXPECT_EQ(taken, c.lengths);
        if (c.lengths.empty()) {
            EXPECT_EQ(ExitCode(), kExitFailed);
            ASSERT_EQ(run.BoxTexts().size(), 1u);
            EXPECT_NE(run.BoxTexts()[0].find("не следует"), std::string::npos);
            continue;
        }
        EXPECT_EQ(ExitCode(), kExitUpdated) << ::testing::PrintToString(run.BoxTexts());
        device->Stop();  // the summary is written at the end
        const nlohmann::json stored = StoredFile(device->Transcript(), "package.tar");
        ASSERT_TRUE(stored.is_object());
        EXPECT_TRUE(stored.value("verified", false));
        if (c.logged != nullptr) {
            EXPECT_GE(ErrorsLogged(c.logged), 1);
        }
    }
}

// A silent device, and ports that cannot be used: each ends the session with its text.
TEST_F(PacketSessionTest, SerialLineFailures) {
    {
        SCOPED_TRACE("silent device");
        SessionRun run(ckCom);
        const auto device =
            StartLinkedDevice(kSerial, run, {"--version", "12.150", "--silent-packets", "1000"});
        run.Start();
        ASSERT_TRUE(run.Finish(60s));
        EXPECT_EQ(run.fatal, "УСПД не отвечает");
        EXPECT_EQ(ErrorsLogged("!timeout!"), 12);
    }
    {
        SCOPED_TRACE("missing port");
        SessionRun run(ckCom);
        run.Session().FPortName = "/dev/kviron-no-such-port";
        run.Session().FBaudRate = 9600;
        run.Start();
        ASSERT_TRUE(run.Finish(10s));
        EXPECT_EQ(run.fatal, "порт \"/dev/kviron-no-such-port\" недоступен");
    }
    {
        SCOPED_TRACE("busy port");
        SessionRun run(ckCom);
        const auto device = StartLinkedDevice(kSerial, run, {"--version", "12.150"});
        const auto held = SerialPort::Open(run.Session().FPortName, 9600);
        run.Start();
        ASSERT_TRUE(run.Finish(10s));
        EXPECT_EQ(run.fatal, "порт \"" + run.Session().FPortName + "\" недоступен");
        EXPECT_EQ(DeviceFrames(device->Transcript()).lines.size(), 0u);
    }
    {
        SCOPED_TRACE("line gone in the middle of the file");
        ReadCommandLine(std::vector<std::string>{"auto"});
        SessionRun run(ckCom);
        const auto device = StartLinkedDevice(
            kSerial, run, {"--version", "12.150", "--drop-line-portion", "2"});
        run.Start();
        ASSERT_TRUE(run.Finish(20s));
        EXPECT_EQ(run.fatal, "порт \"" + run.Session().FPortName + "\" отключён");
    }
}

// Over the simulated modem: a busy line and a lost carrier are dialled again; a line that drops in
// the middle of the file is redialled for a device from 5.100 on (the same portion goes again and
// the file completes), and ends the session for an older one.
TEST_F(PacketSessionTest, ModemRedials) {
    struct Case {
        const char* name;
        std::vector<std::string> device;
        const char* fatal;
        int dials;
    };
    const Case cases[] = {
        {"busy, then connected", {"--version", "12.150", "--dial-result", "BUSY:1"}, "", 2},
        {"no carrier, then connected", {"--version", "12.150", "--dial-result", "NO-CARRIER:1"},
         "", 2},
        {"line lost at portion 2 of a 12.150", {"--version", "12.150", "--drop-line-portion", "2"},
         "", 2},
        {"line lost at portion 2 of a 5.50", {"--version", "5.50", "--drop-line-portion", "2"},
         "Обрыв связи с прибором", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewCase();
        SessionRun run(ckModem);
        const auto device = StartLinkedDevice(kModem, run, c.device);
        run.Start();
        ASSERT_TRUE(run.Finish()) << "the session did not end";
        EXPECT_EQ(run.fatal, c.fatal);
        int dials = 0;
        std::istringstream in(device->Transcript());
        for (std::string line; std::getline(in, line);) {
            dials += line.find("\"command\":\"ATD5551234\"") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(dials, c.dials);
        if (*c.fatal == '\0') {
            EXPECT_EQ(ExitCode(), kExitUpdated) << ::testing::PrintToString(run.BoxTexts());
            device->Stop();  // the summary is written at the end
            const nlohmann::json stored = StoredFile(device->Transcript(), "package.tar");
            ASSERT_TRUE(stored.is_object());
            EXPECT_TRUE(stored.value("verified", false));
            EXPECT_EQ(stored.value("uploads", 0), 1);
        }
    }
}

// Cancel while the modem is dialled, during a "^W" pause of its hang-up lines, and in the middle
// of a transfer over the serial line: the session ends at once and the port is free again.
TEST_F(PacketSessionTest, CancelOnTheSerialLinks) {
    struct Case {
        const char* name;
        LinkCase link;
        std::vector<std::string> device;
        const char* logged;  // the session is cancelled once the log has this
    };
    const Case cases[] = {
        {"dialling", kModem, {"--version", "12.150", "--modem-connect-delay-ms", "60000"},
         " 41 54 44"},  // ATD
        // Every dial is busy: the modem is hung up ("^W+++^W") and dialled again.
        {"pause before the escape", kModem, {"--version", "12.150", "--dial-result", "BUSY"},
         " 42 55 53 59"},  // BUSY
        {"transfer", kSerial, {"--version", "12.150", "--serial-baud", "9600"}, " 01 6b 01 e8 03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewCase();
        SessionRun run(c.link.kind);
        const auto device = StartLinkedDevice(c.link, run, c.device);
        const std::string port = c.link.kind == ckCom ? run.Session().FPortName
                                                      : run.Session().FModemOptions.Port;
        run.Start();
        ASSERT_TRUE(run.ui.PumpUntil([&] { return LogMentions(c.logged); }, 20s));
        // Into the pause that follows the busy line, or the wait for the answer.
        std::this_thread::sleep_for(150ms);
        const auto cancelled = std::chrono::steady_clock::now();
        run.Session().Cancel();
        ASSERT_TRUE(run.Finish(5s));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - cancelled);
        EXPECT_LT(took, 500ms) << took.count() << " ms";
        std::printf("[ cancel   ] %s: the session ended %lld ms after the cancel\n", c.name,
                    static_cast<long long>(took.count()));
        EXPECT_EQ(run.fatal, "");
        EXPECT_NE(ExitCode(), kExitUpdated);
        EXPECT_NO_THROW(SerialPort::Open(port, 9600)) << "the port is still held";
    }
}

TEST(PacketTiming, AnswerTimingByLink) {
    struct Case {
        ChannelKind kind;
        std::int32_t baud;
        long double firstAnswerMs;
        double byteTimeMs;
        std::int32_t silenceMs;
    };
    const Case cases[] = {
        {ckCom, 9600, 1000, 40000.0 / 9600, 300},  // 140000 div 9600 is 14
        {ckCom, 300, 1000, 40000.0 / 300, 466},
        {ckCom, 115200, 1000, 40000.0 / 115200, 300},
        {ckModem, 115200, 1000, 40000.0 / 115200, 500},
        {ckModem, 9600, 1001, 40000.0 / 9600, 500},  // 500.5: halves go to the even one
        {ckModem, 9600, 1003, 40000.0 / 9600, 502},  // 501.5
        {ckModem, 9600, 500, 40000.0 / 9600, 300},
        {ckRawTcpClient, 0, 0, 500, 3000},
        {ckPgcClient, 0, 0, 500, 3000},
        {ckRawTcpServer, 0, 0, 0, 300},
        {ckCom, 0, 1000, 0, 300},
    };
    for (const Case& c : cases) {
        const AnswerTiming timing = AnswerTimingFor(c.kind, c.baud, c.firstAnswerMs);
        EXPECT_DOUBLE_EQ(timing.byteTimeMs, c.byteTimeMs) << int(c.kind) << " " << c.baud;
        EXPECT_EQ(timing.silenceMs, c.silenceMs) << int(c.kind) << " " << c.firstAnswerMs;
    }
}

TEST(PacketPortions, TheTransferTableByDeviceVersion) {
    struct Case {
        std::int32_t version;
        PacketFunction function;
        int size;
        int expected;
    };
    const Case cases[] = {
        {0x20005, pfPortion, 128, 0},       {0x2FFFF, pfPortion, 128, 0},
        {0x30000, pfPortion, 1000, 0},      {0x40027, pfPortion, 1000, 0},
        {0x40028, pfPortionSized, 1000, 5}, {0xC0096, pfPortionSized, 1000, 5},
    };
    for (const Case& c : cases) {
        const PortionPlan plan = PortionPlanFor(c.version);
        EXPECT_EQ(plan.function, c.function) << std::hex << c.version;
        EXPECT_EQ(plan.size, c.size) << std::hex << c.version;
        EXPECT_EQ(plan.expected, c.expected) << std::hex << c.version;
    }
}

}  // namespace
}  // namespace kviron
