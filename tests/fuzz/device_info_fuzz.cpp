// The device information (HTTP "dev_info", the packet link's device-information text): machine,
// kernel version, and the device's versions recorded in the files-to-send list.
#include "package/filestosend.h"
#include "package/strfunc.h"
#include "policy/UpdatePolicy.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/StoredPayload.h"

using namespace kviron;

namespace {

// The static initialiser installs the payload once per process, so later inputs reuse it. Its
// three files are the count checked at the end of each input.
void InstallSystemImage() {
    static const bool installed = [] {
        testing::InstallPayload({{"2.15.kernel.img", testing::Bytes("kernel")},
                                 {"13.997.rootfs.img", testing::Bytes("rootfs")},
                                 {"13.997.commit_update", testing::Bytes("commit")}},
                                "AUL.kviron7");
        return true;
    }();
    (void)installed;
}

}  // namespace

// Feeds the input to TakeDeviceInfo as the device's answer and compares the fields it set with the
// same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InstallSystemImage();
    const std::string_view answer = fuzz::AsText(data, size);
    fuzz::SessionFixture fixture;
    UpdateThread& s = fixture.S();
    s.FUpdateKind = ukSystemImage;
    // The device starts at 13.1, below the 13.997 in the payload's file names.
    s.FDevice.FDeviceVerMajor = 13;
    s.FDevice.FDeviceVerMinor = 1;
    TakeDeviceInfo(s, answer);
    FUZZ_CHECK(s.FDevice.FMachine.size() <= answer.size());
    FUZZ_CHECK(fuzz::IsPartOf(s.FDevice.FMachine, answer));
    FUZZ_CHECK(s.FDevice.FMachine.find_first_of("\r\n") == std::string::npos);
    const std::string kernel = NamedValue(answer, "KernelVer");
    FUZZ_CHECK(fuzz::IsPartOf(kernel, answer));
    // A value that is not a whole number must leave -1, while "42" must give 42.
    FUZZ_CHECK(s.FDevice.FKernelVer == WholeNumber(kernel).value_or(-1));
    // Whatever the answer says, it may neither add nor drop entries.
    FUZZ_CHECK(s.FilesToSend().Count() == 3);
    return 0;
}
