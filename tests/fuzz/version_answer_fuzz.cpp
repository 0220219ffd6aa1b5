// The device's answer to the version request (HTTP), as the session reads it.
#include "platform/Error.h"
#include "policy/UpdatePolicy.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace kviron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer = fuzz::AsText(data, size);
    FirmwareVersion v;
    try {
        v = ParseVersionAnswer(answer);
    } catch (const Error& e) {
        FUZZ_CHECK(e.kind() == ErrorKind::Format);
        return 0;
    }
    FUZZ_CHECK(v.FDeviceVerText.size() <= answer.size());
    FUZZ_CHECK(fuzz::IsPartOf(v.FDeviceVerText, answer));
    FUZZ_CHECK(v.FDeviceVersion == MakeVersion(v.FDeviceVerMajor, v.FDeviceVerMinor));
    FUZZ_CHECK(answer.find("ошибка") == std::string_view::npos);
    // Both numbers are written in the answer.
    FUZZ_CHECK(fuzz::IsPartOf(std::to_string(std::abs(static_cast<long long>(v.FDeviceVerMajor))),
                              answer));
    FUZZ_CHECK(fuzz::IsPartOf(std::to_string(std::abs(static_cast<long long>(v.FDeviceVerMinor))),
                              answer));
    return 0;
}
