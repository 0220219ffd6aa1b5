#include "platform/SerialPorts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace kviron {

namespace {

namespace fs = std::filesystem;

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Compares texts piece by piece; runs of digits compare by their numeric value.
bool NaturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            const std::size_t startA = i;
            const std::size_t startB = j;
            while (i < a.size() && IsDigit(a[i])) ++i;
            while (j < b.size() && IsDigit(b[j])) ++j;
            std::string_view numberA = a.substr(startA, i - startA);
            std::string_view numberB = b.substr(startB, j - startB);
            numberA.remove_prefix(std::min(numberA.find_first_not_of('0'), numberA.size()));
            numberB.remove_prefix(std::min(numberB.find_first_not_of('0'), numberB.size()));
            if (numberA.size() != numberB.size()) return numberA.size() < numberB.size();
            if (numberA != numberB) return numberA < numberB;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// A port the 8250 driver registered without finding a UART behind it.
bool IsPlaceholderPort(const fs::path& entry) {
    std::error_code ec;
    const fs::path driver = fs::canonical(entry / "device" / "driver", ec);
    if (ec || driver.filename() != "serial8250") return false;
    std::ifstream typeFile(entry / "type");
    int type = 0;
    return !(typeFile >> type) || type == 0;
}

// Sorts paths with runs of digits compared as numbers.
void SortNaturally(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end(), NaturalLess);
}

// The device numbers of the pseudo-terminal slaves ("/dev/pts/N"), which the kernel does not
// list under /sys/dev/char.
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

// Whether the character device `device` is a terminal, told from its device numbers without
// opening it (an open may raise the modem lines or end the far side's line). A device the kernel
// gives no class for counts as one: the open then finds out.
bool IsTerminalDevice(dev_t device) {
    const unsigned majorNumber = major(device);
    if (majorNumber >= kFirstPtySlaveMajor && majorNumber <= kLastPtySlaveMajor) return true;
    const fs::path entry =
        "/sys/dev/char/" + std::to_string(majorNumber) + ":" + std::to_string(minor(device));
    std::error_code ec;
    const fs::path subsystem = fs::canonical(entry / "subsystem", ec);
    return ec || subsystem.filename() == "tty";
}

}  // namespace

bool LooksLikeSerialPort(std::string_view text) {
    return text.starts_with("COM") || text.starts_with('/');
}

PortText SerialPortTextKind(std::string_view text) {
    if ((text.starts_with("/dev/") && text.size() > 5) ||
        (text.starts_with("COM") && text.size() > 3)) {
        return PortText::Port;
    }
    if (!text.starts_with('/')) return PortText::NoPort;
    struct stat status {};
    if (::stat(std::string(text).c_str(), &status) != 0) return PortText::Port;
    if (S_ISCHR(status.st_mode) && IsTerminalDevice(status.st_rdev)) return PortText::Port;
    return PortText::NotATerminal;
}

std::string NotATerminalText(std::string_view path) {
    return "\"" + std::string(path) + "\" — не последовательный порт (не терминал)";
}

std::vector<std::string> SerialPortPaths(const SerialPortRoots& roots) {
    std::vector<std::string> ports;
    std::error_code ec;
    for (fs::directory_iterator it(roots.ttyClass, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        std::error_code linkError;
        if (!fs::exists(entry / "device", linkError) || IsPlaceholderPort(entry)) continue;
        ports.push_back((roots.dev / entry.filename()).string());
    }
    SortNaturally(ports);

    std::vector<std::string> links;
    const fs::path byId = roots.dev / "serial" / "by-id";
    for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code targetError;
        if (fs::exists(it->path(), targetError)) links.push_back(it->path().string());
    }
    SortNaturally(links);
    ports.insert(ports.end(), links.begin(), links.end());
    return ports;
}

std::vector<std::string> SerialPortChoices(const SerialPortRoots& roots) {
    std::vector<std::string> ports = SerialPortPaths(roots);
    if (!ports.empty()) return ports;
    for (const char* family : {"ttyS", "ttyUSB"}) {
        for (int n = 0; n < 4; ++n) {
            ports.push_back((roots.dev / (family + std::to_string(n))).string());
        }
    }
    return ports;
}

}  // namespace kviron
