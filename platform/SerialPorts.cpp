#include "platform/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>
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

}  // namespace

std::vector<std::string> SerialPortPaths(const std::filesystem::path& ttyClass) {
    std::vector<std::string> ports;
    std::error_code ec;
    for (fs::directory_iterator it(ttyClass, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        std::error_code linkError;
        if (!fs::exists(entry / "device", linkError) || IsPlaceholderPort(entry)) continue;
        ports.push_back("/dev/" + entry.filename().string());
    }
    std::sort(ports.begin(), ports.end(), NaturalLess);
    return ports;
}

}  // namespace kviron
