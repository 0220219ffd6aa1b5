// The applet page of the device (HTTP "channels.htm", or the file read over a packet link).
#include "package/resfileitem.h"
#include "policy/UpdatePolicy.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace kviron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page = fuzz::AsText(data, size);
    const AppletVersion v = ParseAppletVersion(page);
    if (v.FAppletsVerText.empty()) {
        FUZZ_CHECK(v.FAppletsVerMajor == 0 && v.FAppletsVerMinor == 0);
    } else {
        FUZZ_CHECK(v.FAppletsVerText == VersionText(v.FAppletsVerMajor, v.FAppletsVerMinor));
    }
    return 0;
}
