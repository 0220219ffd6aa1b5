// The applet page of the device (HTTP "channels.htm", or the file read over a packet link).
#include "package/resfileitem.h"
#include "policy/UpdatePolicy.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace kviron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page = fuzz::AsText(data, size);
    fuzz::SessionFixture fixture;
    UpdateThread& s = fixture.S();
    s.FAppletsVerMajor = 7;
    s.FAppletsVerText = "stale";
    ParseAppletVersion(s, page);
    if (s.FAppletsVerText.empty()) {
        FUZZ_CHECK(s.FAppletsVerMajor == 0 && s.FAppletsVerMinor == 0);
    } else {
        FUZZ_CHECK(s.FAppletsVerText == VersionText(s.FAppletsVerMajor, s.FAppletsVerMinor));
    }
    return 0;
}
