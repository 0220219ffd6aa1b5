// The computer's serial ports as device paths, listed from the kernel's tty class folder. The
// modem options and the main window's channel list offer them for choice. Callable from any
// thread; nothing is kept between calls.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kviron {

// Device paths ("/dev/" + name) of the entries of `ttyClass` that stand for real hardware: an
// entry counts when it has a "device" link, except a port of the "serial8250" driver whose "type"
// file is 0 or unreadable (the placeholder ports ttyS0..ttyS31 the kernel makes without a UART).
// Sorted with runs of digits compared as numbers ("/dev/ttyS2" before "/dev/ttyS10"). A missing
// or unreadable folder gives an empty list; errors never escape.
std::vector<std::string> SerialPortPaths(const std::filesystem::path& ttyClass = "/sys/class/tty");

}  // namespace kviron
