#include "platform/SerialPorts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/TempFolder.h"
#include "tests/support/PtyPeer.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;

// A fake sysfs: devices/ and drivers/ folders, and class/tty entries linking into them the way
// the kernel does (entry/device -> a device folder, device/driver -> a driver folder); beside it
// a fake dev/ folder.
class SerialPortsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "class" / "tty");
        fs::create_directories(root_ / "dev" / "serial" / "by-id");
    }

    // A device file in the fake dev/ folder and, unless `link` is empty, a by-id link to it.
    void AddDevice(const std::string& name, const std::string& link) {
        std::ofstream(root_ / "dev" / name) << "";
        if (!link.empty()) fs::create_symlink("../../" + name, byId_ / link);
    }

    std::string Dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

    // An entry; `driver` empty: no device link; `type` empty: no type file.
    void AddTty(const std::string& name, const std::string& driver,
                const std::optional<std::string>& type) {
        const fs::path entry = root_ / "devices" / "tty" / name;
        fs::create_directories(entry);
        fs::create_symlink(entry, root_ / "class" / "tty" / name);
        if (type) std::ofstream(entry / "type") << *type;
        if (driver.empty()) return;
        const fs::path device = root_ / "devices" / ("dev-" + name);
        fs::create_directories(device);
        fs::create_directories(root_ / "drivers" / driver);
        fs::create_directory_symlink(root_ / "drivers" / driver, device / "driver");
        fs::create_directory_symlink(device, entry / "device");
    }

    const WorkFolder work_;
    const fs::path root_ = work_.Path();
    const fs::path byId_ = root_ / "dev" / "serial" / "by-id";
    const SerialPortRoots roots_{root_ / "class" / "tty", root_ / "dev"};
};

TEST_F(SerialPortsTest, ListsHardwarePortsInNaturalOrder) {
    AddTty("ttyS0", "serial", "4");        // a port found through the firmware tables
    AddTty("ttyS1", "serial8250", "0");    // placeholder without a UART
    AddTty("ttyS2", "serial8250", "4\n");  // a UART the 8250 driver probed itself
    AddTty("ttyS3", "serial8250", std::nullopt);
    AddTty("ttyS10", "serial8250", "4");
    AddTty("ttyUSB0", "ftdi_sio", std::nullopt);
    AddTty("ttyACM0", "cdc_acm", std::nullopt);
    AddTty("tty0", "", std::nullopt);  // a virtual console
    AddTty("ptmx", "", std::nullopt);
    EXPECT_EQ(SerialPortPaths(roots_),
              (std::vector<std::string>{Dev("ttyACM0"), Dev("ttyS0"), Dev("ttyS2"), Dev("ttyS10"),
                                        Dev("ttyUSB0")}));
}

// The stable by-id names follow the kernel's names, in their own natural order; a link whose
// adapter has gone is left out.
TEST_F(SerialPortsTest, ByIdLinksFollowTheKernelNames) {
    AddTty("ttyUSB10", "ftdi_sio", std::nullopt);
    AddTty("ttyUSB2", "ftdi_sio", std::nullopt);
    AddDevice("ttyUSB10", "usb-Maker_Adapter_10-if00-port0");
    AddDevice("ttyUSB2", "usb-Maker_Adapter_2-if00-port0");
    fs::create_symlink("../../ttyUSB7", byId_ / "usb-Maker_Adapter_7-if00-port0");  // pulled out
    EXPECT_EQ(SerialPortPaths(roots_),
              (std::vector<std::string>{Dev("ttyUSB2"), Dev("ttyUSB10"),
                                        (byId_ / "usb-Maker_Adapter_2-if00-port0").string(),
                                        (byId_ / "usb-Maker_Adapter_10-if00-port0").string()}));
    EXPECT_EQ(SerialPortChoices(roots_), SerialPortPaths(roots_));
}

TEST_F(SerialPortsTest, NoPortsFoundOffersTheUsualNames) {
    const SerialPortRoots missing{root_ / "missing", root_ / "missing-dev"};
    EXPECT_TRUE(SerialPortPaths(missing).empty());
    EXPECT_TRUE(SerialPortPaths(roots_).empty());
    const std::vector<std::string> usual = {Dev("ttyS0"),   Dev("ttyS1"),   Dev("ttyS2"),
                                            Dev("ttyS3"),   Dev("ttyUSB0"), Dev("ttyUSB1"),
                                            Dev("ttyUSB2"), Dev("ttyUSB3")};
    EXPECT_EQ(SerialPortChoices(roots_), usual);
    if (SerialPortPaths().empty()) {
        EXPECT_EQ(SerialPortChoices().front(), "/dev/ttyS0");
    }
}

// Which channel texts name a serial port: by any path that leads to a terminal, not by a path to
// something else. A path outside /dev/ is examined without being opened.
TEST(SerialPortText, PathsAndNames) {
    const testing::PtyPeer line;
    const WorkFolder work;
    const fs::path link = work.Path() / "ttyV0";  // what socat's pty,link= leaves
    fs::create_symlink(line.Path(), link);
    const fs::path relay = work.Path() / "relay";  // a link to the link
    fs::create_symlink(link, relay);
    const fs::path file = work.Path() / "port.txt";
    std::ofstream(file) << "x";
    const fs::path toNull = work.Path() / "null";
    fs::create_symlink("/dev/null", toNull);
    const fs::path dangling = work.Path() / "gone";
    fs::create_symlink(work.Path() / "nothing", dangling);

    struct Case {
        std::string text;
        PortText kind;
    };
    const Case cases[] = {
        {line.Path(), PortText::Port},
        {link.string(), PortText::Port},
        {relay.string(), PortText::Port},
        {file.string(), PortText::NotATerminal},
        {work.Path().string(), PortText::NotATerminal},
        {"/", PortText::NotATerminal},
        {(work.Path() / "missing").string(), PortText::Port},  // the open tells it is missing
        {dangling.string(), PortText::Port},
        {"/dev/ttyUSB0", PortText::Port},  // under /dev/ taken as it stands
        {"/dev/kviron-no-such-port", PortText::Port},
        {"/dev/", PortText::NotATerminal},  // a folder
        {"COM3", PortText::Port},
        {"COM", PortText::NoPort},
        {"com3", PortText::NoPort},
        {"HTTP", PortText::NoPort},
        {"Модем", PortText::NoPort},
        {"RawTCP Server", PortText::NoPort},
        {"ttyV0", PortText::NoPort},
        {"./ttyV0", PortText::NoPort},
        {"dev/ttyUSB0", PortText::NoPort},
        {"", PortText::NoPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SerialPortTextKind(c.text), c.kind);
        // What names a port or a path to anything is a port to the link kinds already.
        if (c.kind != PortText::NoPort) {
            EXPECT_TRUE(LooksLikeSerialPort(c.text));
        }
    }
    // /dev/null is a device of the memory class; where /sys tells that, the link is refused.
    if (fs::exists("/sys/dev/char/1:3")) {
        EXPECT_EQ(SerialPortTextKind(toNull.string()), PortText::NotATerminal);
    }
    EXPECT_EQ(NotATerminalText(file.string()),
              "\"" + file.string() + "\" — не последовательный порт (не терминал)");
}

}  // namespace
}  // namespace kviron
