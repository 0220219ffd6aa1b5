// The resource block at the end of a program file (kviron-stamp's output, read at every start).
// Input: one byte, then the file. With bit 0 of that byte set the rest is framed as a block: a
// trailer with the right magic, format, sizes and directory CRC is appended, the directory
// beginning at the offset the second byte picks, so that the directory's reader gets every input.
#include <zlib.h>

#include "platform/Error.h"
#include "platform/ProgramResources.h"
#include "platform/Stream.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace kviron;

namespace {

void Put(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> Framed(std::span<const std::uint8_t> rest) {
    const std::size_t offset = rest.empty() ? 0 : std::min<std::size_t>(rest[0], rest.size() - 1);
    const std::span<const std::uint8_t> block = rest.empty() ? rest : rest.subspan(1);
    const std::size_t directoryOffset = std::min(offset, block.size());
    const auto directory = block.subspan(directoryOffset);
    std::vector<std::uint8_t> file{0x7F, 'E', 'L', 'F'};
    file.insert(file.end(), block.begin(), block.end());
    for (const char c : std::string_view("KVRESBLK")) file.push_back(static_cast<std::uint8_t>(c));
    Put(file, 1, 4);
    Put(file, crc32(crc32(0L, Z_NULL, 0), directory.data(), static_cast<uInt>(directory.size())),
        4);
    Put(file, block.size() + 40, 8);
    Put(file, directoryOffset, 8);
    Put(file, directory.size(), 8);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::vector<std::uint8_t> file =
        (data[0] & 1) != 0 ? Framed(rest) : std::vector<std::uint8_t>(rest.begin(), rest.end());

    std::optional<std::span<const std::uint8_t>> stripped;
    try {
        stripped = StripResourceBlock(file);
    } catch (const Error& e) {
        FUZZ_CHECK(e.kind() == ErrorKind::Format);
    }
    if (stripped) {
        FUZZ_CHECK(stripped->data() == file.data() || stripped->empty());
        FUZZ_CHECK(stripped->size() <= file.size());
    }

    const std::filesystem::path path = fuzz::PrivateFolder() / "program";
    WriteWholeFile(path, file);
    std::shared_ptr<const ProgramResources> resources;
    try {
        resources = ProgramResources::Open(path);
    } catch (const Error& e) {
        FUZZ_CHECK(e.kind() == ErrorKind::Format);
        FUZZ_CHECK(!stripped);  // both readers find the same damage
        return 0;
    }
    FUZZ_CHECK(stripped.has_value());
    FUZZ_CHECK(resources->HasBlock() == (stripped->size() < file.size()));
    if (!resources->HasBlock()) return 0;
    // Every item lies inside the block; the strings and texts came from it.
    const std::size_t blockSize = file.size() - stripped->size();
    for (std::uint32_t id = 0; id < 4; ++id) {
        if (const auto text = resources->String(id)) FUZZ_CHECK(text->size() <= blockSize);
    }
    if (const auto text = resources->String(32767)) FUZZ_CHECK(text->size() <= blockSize);
    for (const char* name : {"", "RD1", "rd1", "PACKAGE", "DEVICES-CA_PEM", "a"}) {
        if (const auto raw = resources->RawData(name)) FUZZ_CHECK(raw->size() <= blockSize);
    }
    if (const auto& version = resources->Version()) {
        FUZZ_CHECK(version->translations.size() * 4 <= blockSize);
        for (const auto& [name, value] : version->values) {
            FUZZ_CHECK(name.size() + value.size() <= blockSize);
        }
    }
    return 0;
}
