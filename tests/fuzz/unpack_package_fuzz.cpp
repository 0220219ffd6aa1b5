// The unpacking of a stored package (outer tar, gzip member "package.tgz", inner tar) into the
// work folder, on the whole package file as input.
#include "tests/fuzz/UnpackCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kviron::fuzz::UnpackAndCheck({data, size}, 1032 * std::uint64_t{size});
    return 0;
}
