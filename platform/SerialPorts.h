// The computer's serial ports: which texts name one, and the ports to offer for choice. The
// modem options and the main window's channel list offer the ports listed here; the command line,
// the window, the terminal front end and the fleet inventory decide by SerialPortTextKind whether
// a channel text is a port. Callable from any thread; nothing is kept between calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kviron {

// How a text stands as the name of a serial port.
enum class PortText {
    NoPort,        // neither a "COM…" name nor an absolute path
    Port,          // a port name: the port is opened by this name
    NotATerminal,  // an absolute path outside "/dev/" to something that is no terminal device
};

// A text the link kinds take for a port before any check: a name beginning with "COM" or an
// absolute path. Decides nothing about the file; see SerialPortTextKind.
bool LooksLikeSerialPort(std::string_view text);

// Whether `text` names a serial port. "COM" and a path under "/dev/", each with something after
// it, are ports as they stand. Any other absolute path is one when it leads (links followed) to a
// terminal device: a pseudo-terminal ("/dev/pts/N"), a "/dev/serial/by-id/…" link, a line made by
// socat in the user's folder. A path that cannot be examined (missing, or in a folder the user may
// not read) counts as a port, so that opening it reports why it cannot be used; one that leads to
// a regular file, a folder or a device of another kind is NotATerminal. Errors never escape.
PortText SerialPortTextKind(std::string_view text);

// The operator's text for a NotATerminal path, without what precedes it:
// "\"/tmp/x\" — не последовательный порт (не терминал)".
std::string NotATerminalText(std::string_view path);

// Where the ports are looked for; the defaults are the system's folders.
struct SerialPortRoots {
    std::filesystem::path ttyClass = "/sys/class/tty";
    std::filesystem::path dev = "/dev";
};

// The ports found: the entries of `roots.ttyClass` that stand for real hardware, as `roots.dev` /
// name, then the links of `roots.dev`/serial/by-id whose device exists. An entry counts when it
// has a "device" link, except a port of the "serial8250" driver whose "type" file is 0 or
// unreadable (the placeholder ports ttyS0..ttyS31 the kernel makes without a UART). Each group is
// sorted with runs of digits compared as numbers ("/dev/ttyS2" before "/dev/ttyS10"). A missing
// or unreadable folder gives no ports from it; errors never escape.
std::vector<std::string> SerialPortPaths(const SerialPortRoots& roots = {});

// The ports for choice: SerialPortPaths, or when none is found the usual names
// "/dev/ttyS0".."/dev/ttyS3" and "/dev/ttyUSB0".."/dev/ttyUSB3".
std::vector<std::string> SerialPortChoices(const SerialPortRoots& roots = {});

}  // namespace kviron
