#include "platform/SerialPorts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/TempFolder.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;

// A fake sysfs: devices/ and drivers/ folders, and class/tty entries linking into them the way
// the kernel does (entry/device -> a device folder, device/driver -> a driver folder).
class SerialPortsTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root_ / "class" / "tty"); }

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
    EXPECT_EQ(SerialPortPaths(root_ / "class" / "tty"),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS10",
                                        "/dev/ttyUSB0"}));
}

TEST_F(SerialPortsTest, AMissingFolderGivesNoPorts) {
    EXPECT_TRUE(SerialPortPaths(root_ / "missing").empty());
    EXPECT_TRUE(SerialPortPaths(root_ / "class" / "tty").empty());
}

}  // namespace
}  // namespace kviron
