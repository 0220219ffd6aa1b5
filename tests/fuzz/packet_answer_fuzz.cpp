// The answer checks of the packet exchange on what a server link received: length, address,
// refusal, expected size, CRC in the order in force, function and portion number. Input: one
// byte choosing the request (function and expected length) and the CRC handling, then the
// device's answers (see SplitAnswers).
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/SkippedWaits.h"

using namespace kviron;

namespace {

struct Request {
    PacketFunction function;
    int expected;
};
constexpr Request kRequests[] = {
    {pfIdentify, 13},     {pfSerialNumber, 0}, {pfSerialNumberEx, 0}, {pfLogin, 0},
    {pfDeviceInfo, 0},    {pfOpenRead, 0},     {pfReadPortion, 0},    {pfFileHeader, 4},
    {pfFileHeaderMd5, 4}, {pfPortion, 0},      {pfPortionSized, 5},   {pfWaitReady, 4},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    const Request request = kRequests[(choice & 0x0F) % std::size(kRequests)];
    const bool fixCrc = (choice & 0x10) != 0;
    const bool highFirst = (choice & 0x20) == 0;

    fuzz::SessionFixture fixture;
    UpdateThread& s = fixture.S();
    fuzz::PrepareExchange(s);
    auto answers = fuzz::SplitAnswers({data + 1, size - 1}, fixCrc);
    if (!highFirst) {
        for (auto& answer : answers) {
            if (fixCrc && answer.size() >= 4) std::swap(answer[answer.size() - 2], answer.back());
        }
    }
    fuzz::InputLink link(s, answers);
    PacketExchange exchange(s, link);
    exchange.FCrcHighFirst = highFirst;
    PacketRequest built(exchange, request.function);
    if (request.function == pfPortion || request.function == pfPortionSized) {
        built.Byte(static_cast<std::uint8_t>(choice >> 6));
    }
    const bool accepted = exchange.Exchange(request.expected);
    FUZZ_CHECK(link.frames >= 1 && link.frames <= 12);
    if (accepted) {
        const auto& rx = exchange.FRxBuf;
        const std::uint32_t length = exchange.FRxLen;
        FUZZ_CHECK(length >= 4 && length <= 2048);
        if (request.expected > 0)
            FUZZ_CHECK(length == static_cast<std::uint32_t>(request.expected));
        FUZZ_CHECK(rx[0] == 1);
        FUZZ_CHECK(rx[1] == request.function);
        const std::uint16_t crc = Crc16Modbus({rx.data(), length - 2});
        const std::uint8_t a = rx[length - 2], b = rx[length - 1];
        FUZZ_CHECK(crc == (exchange.FCrcHighFirst ? (a << 8 | b) : (b << 8 | a)));
        FUZZ_CHECK(!exchange.FPacketRefused);
    } else {
        // The device order is back in force unless the device refused in the order it reads.
        FUZZ_CHECK(exchange.FCrcHighFirst || exchange.FPacketRefused);
    }
    return 0;
}
