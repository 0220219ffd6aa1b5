// The unpacking of a package file in the private folder with the promises of UnpackPackage
// checked: the errors it names, and nothing but plain files directly in the work folder.
#pragma once

#include "package/UnpackPackage.h"
#include "platform/Error.h"
#include "platform/Stream.h"
#include "tests/fuzz/FuzzSupport.h"

namespace kviron::fuzz {

inline void UnpackAndCheck(std::span<const std::uint8_t> package, std::uint64_t bytesLimit) {
    namespace fs = std::filesystem;
    const fs::path& root = PrivateFolder();
    const fs::path file = root / "package.tar";
    const fs::path work = root / "work";
    WriteWholeFile(file, package);
    bool threw = false;
    try {
        UnpackPackage(file, work);
    } catch (const Error& e) {
        FUZZ_CHECK(e.kind() == ErrorKind::NotFound || e.kind() == ErrorKind::Format ||
                   e.kind() == ErrorKind::Checksum || e.kind() == ErrorKind::Io);
        threw = true;
    }
    // Nothing outside the work folder; inside it only plain files.
    for (const auto& entry : fs::directory_iterator(root)) {
        FUZZ_CHECK(entry.path() == file || entry.path() == work);
    }
    if (!threw) FUZZ_CHECK(fs::is_directory(fs::symlink_status(work)));
    std::uint64_t bytes = 0;
    if (fs::exists(fs::symlink_status(work))) {
        for (const auto& entry : fs::directory_iterator(work)) {
            FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink());
            bytes += entry.file_size();
        }
    }
    FUZZ_CHECK(bytes <= bytesLimit);
    CleanPrivateFolder();
}

}  // namespace kviron::fuzz
