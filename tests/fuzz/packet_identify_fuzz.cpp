// The identification answer read as the packet session does (first request of every session).
#include "package/resfileitem.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/SkippedWaits.h"

using namespace kviron;

// Feeds the fuzz input to IdentifyDevice as the device's answers and checks that the version
// fields it leaves agree with each other. Bit 0 of the first byte is passed to SplitAnswers; the
// rest becomes the answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::SessionFixture fixture;
    UpdateThread& s = fixture.S();
    fuzz::PrepareExchange(s);
    fuzz::InputLink link(s, fuzz::SplitAnswers({data + 1, size - 1}, (data[0] & 1) != 0));
    PacketExchange exchange(s, link);
    const bool identified = exchange.IdentifyDevice();
    // Checked on both outcomes: after a failure the combined version must be 0, so major and minor
    // must combine to 0 too.
    FUZZ_CHECK(s.FDevice.FDeviceVersion == MakeVersion(s.FDevice.FDeviceVerMajor, s.FDevice.FDeviceVerMinor));
    if (identified) {
        FUZZ_CHECK(s.FDevice.FDeviceVerMajor >= 0 && s.FDevice.FDeviceVerMajor <= 255);
        FUZZ_CHECK(s.FDevice.FDeviceVerMinor >= 0 && s.FDevice.FDeviceVerMinor <= 255);
        FUZZ_CHECK(s.FDevice.FDeviceVerText.starts_with(VersionText(s.FDevice.FDeviceVerMajor, s.FDevice.FDeviceVerMinor)));
        FUZZ_CHECK(s.FDevice.FDeviceVerText.size() <= 7 + 6);
    } else {
        FUZZ_CHECK(s.FDevice.FDeviceVersion == 0);
    }
    return 0;
}
