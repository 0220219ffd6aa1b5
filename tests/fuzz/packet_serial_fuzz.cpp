// The serial number answers read as the packet session does: the short form before 4.40, the
// counted form with the build text from 4.40 on. Input: one byte (bit 0: fix the CRCs, bit 1:
// device from 4.40 on), then the device's answers.
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/SkippedWaits.h"

using namespace kviron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::SessionFixture fixture;
    UpdateThread& s = fixture.S();
    fuzz::PrepareExchange(s);
    const bool counted = (data[0] & 2) != 0;
    s.FDevice.FDeviceVersion = counted ? 0x40028 : 0x40027;
    fuzz::InputLink link(s, fuzz::SplitAnswers({data + 1, size - 1}, (data[0] & 1) != 0));
    PacketExchange exchange(s, link);
    if (!exchange.ReadSerialNumber()) {
        FUZZ_CHECK(s.FDevice.FSerialNumber.empty());
        return 0;
    }
    if (!counted) {
        FUZZ_CHECK(s.FDevice.FSerialNumber.size() == 8);
        FUZZ_CHECK(s.FDevice.FSerialNumber.find_first_not_of("0123456789ABCDEF") == std::string::npos);
        return 0;
    }
    // Up to four bytes as lower-case hexadecimal digits, then possibly the build text (each of
    // its bytes at most three UTF-8 bytes) from what the answer held.
    const std::string digits = s.FDevice.FSerialNumber.substr(0, s.FDevice.FSerialNumber.find(','));
    FUZZ_CHECK(digits.size() <= 8 && digits.size() % 2 == 0);
    FUZZ_CHECK(digits.find_first_not_of("0123456789abcdef") == std::string::npos);
    FUZZ_CHECK(s.FDevice.FSerialNumber.size() <= 8 + 60 + 3 * std::size_t{2048});
    return 0;
}
