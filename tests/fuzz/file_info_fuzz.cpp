// The device's file-information answer (HTTP "file_info": Size and CRC of its copy) that decides
// between resuming and sending a file again.
#include "http/HttpSession.h"
#include "platform/Error.h"
#include "policy/UpdatePolicy.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace kviron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer = fuzz::AsText(data, size);
    DeviceFileInfo info;
    try {
        info = ParseFileInfo(answer);
    } catch (const Error& e) {
        FUZZ_CHECK(e.kind() == ErrorKind::Format);
        return 0;
    }
    FUZZ_CHECK(info.size >= 0);
    // The numbers are the values named in the answer ("-0" and "+5" spell 0 and 5).
    const std::string sizeText = NamedValue(answer, "Size");
    FUZZ_CHECK(!sizeText.empty() && fuzz::IsPartOf(sizeText, answer));
    FUZZ_CHECK(sizeText.ends_with(std::to_string(info.size)) || info.size == 0);
    FUZZ_CHECK(fuzz::IsPartOf(NamedValue(answer, "CRC"), answer));
    return 0;
}
