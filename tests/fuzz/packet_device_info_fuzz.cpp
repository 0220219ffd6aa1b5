// The device-information answer of the packet link (request 0x7C), read as the packet session
// does after the login: its counted text goes to the device information parser.
#include "package/filestosend.h"
#include "packet/PacketSession.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/SkippedWaits.h"
#include "tests/support/StoredPayload.h"

using namespace kviron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = [] {
        testing::InstallPayload({{"2.15.kernel.img", testing::Bytes("kernel")},
                                 {"13.997.rootfs.img", testing::Bytes("rootfs")}},
                                "AUL.kviron7");
        return true;
    }();
    (void)installed;
    if (size < 1) return 0;
    fuzz::SessionFixture fixture;
    UpdateThread& s = fixture.S();
    fuzz::PrepareExchange(s);
    s.FUpdateKind = ukSystemImage;
    fuzz::InputLink link(s, fuzz::SplitAnswers({data + 1, size - 1}, (data[0] & 1) != 0));
    PacketExchange exchange(s, link);
    PacketRequest(exchange, pfDeviceInfo).Byte(0).Byte(0).Byte(0);
    s.FKernelVer = -7;
    if (!exchange.Exchange(0)) return 0;
    ReadDeviceInfoAnswer(s);
    if (s.FKernelVer == -7) {
        // The answer held no complete text: nothing was read from it.
        FUZZ_CHECK(s.FRxLen <= 7 || (s.FRxBuf[5] | (s.FRxBuf[6] << 8)) + 9u > s.FRxLen);
        FUZZ_CHECK(s.FMachine.empty());
    } else {
        FUZZ_CHECK(s.FKernelVer >= -1);
        FUZZ_CHECK(s.FMachine.size() <= 3 * std::size_t{s.FRxLen});
    }
    return 0;
}
