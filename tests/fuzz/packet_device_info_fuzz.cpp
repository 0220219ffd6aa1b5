// The device-information answer of the packet link (request 0x7C), read as the packet session
// does after the login: its counted text goes to the device information parser.
#include <cstdlib>
#include <string>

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
    s.FDevice.FKernelVer = -7;
    if (!exchange.Exchange(0)) return 0;
    ReadDeviceInfoAnswer(exchange);
    const auto& rx = exchange.FRxBuf;
    const std::uint32_t length = exchange.FRxLen;
    // A complete answer holds its counted text whole after the 7-byte head and before the CRC.
    const bool complete = length > 7 && (rx[5] | (rx[6] << 8)) + 9u <= std::size_t{length};
    if (!complete) {
        // Nothing is read from it.
        FUZZ_CHECK(s.FDevice.FKernelVer == -7);
        FUZZ_CHECK(s.FDevice.FMachine.empty());
    } else {
        // The kernel version is -1 (missing, not a whole number) or a number the answer holds,
        // perhaps with a sign and leading zeros; negative ones too: it is only compared with the
        // package's.
        const std::string_view answer(reinterpret_cast<const char*>(rx.data()), length);
        const std::string digits = std::to_string(std::abs(std::int64_t{s.FDevice.FKernelVer}));
        FUZZ_CHECK(s.FDevice.FKernelVer == -1 || answer.find(digits) != std::string_view::npos);
        FUZZ_CHECK(s.FDevice.FMachine.size() <= 3 * std::size_t{length});
    }
    return 0;
}
