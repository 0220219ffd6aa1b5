// The unpacking of a stored package whose inner tar is the input: the input is packed with gzip
// into "package.tgz" of a well-formed outer tar, so every input reaches the inner tar's reader.
#include "tests/fuzz/UnpackCheck.h"
#include "tools/PackageWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> digest{'d'};
    const std::vector<std::uint8_t> package =
        kviron::tools::MakePackage(kviron::tools::GzipBytes({data, size}, "package.tar"), digest);
    kviron::fuzz::UnpackAndCheck(package, size);
    return 0;
}
