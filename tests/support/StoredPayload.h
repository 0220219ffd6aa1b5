// Test support: installs a payload of stored files as the program's own resources, the way
// kviron-stamp writes it into a program file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "package/md5.h"
#include "platform/ProgramResources.h"
#include "platform/Stream.h"

namespace kviron::testing {

// Version data as a release carries it, with product version P1.P2.P3.P4.
inline VersionData ReleaseVersion(std::array<std::uint16_t, 4> product = {13, 997, 0, 0}) {
    VersionData version;
    version.productVersion = product;
    version.translations = {kDefaultTranslation};
    const auto set = [&](std::string_view name, std::string value) {
        version.values[VersionValuePath(kDefaultTranslation, name)] = std::move(value);
    };
    set("FileDescription", "Обновление встроенного ПО (firmware) УСПД КВИРОН-7");
    set("ProductName", "Встроенное ПО КВИРОН");
    set("ProductVersion", "AUF 13.997.00.9999.5560");
    set("LegalCopyright", "© НОРВИК-СИСТЕМС");
    set("Comments", "www.norvik-systems.example");
    return version;
}

inline std::vector<std::uint8_t> Bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::string Md5Text(std::span<const std::uint8_t> data) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data.data(), static_cast<std::uint32_t>(data.size()));
    return Md5DigestToHex(Md5Final(context));
}

// One stored file n: string resource n (when `nameText` is set) and raw data "RD"+n (when
// `content` is set).
struct StoredFile {
    std::optional<std::string> nameText;
    std::optional<std::vector<std::uint8_t>> content;
};

// Writes a program file holding `files` (numbered from 1), `kindCode` (string 32767) and
// `version`, and makes its resources the program's own. Returns the file's path.
inline std::filesystem::path InstallPayload(const std::vector<StoredFile>& files,
                                            const std::string& kindCode = "AUF",
                                            std::optional<VersionData> version = std::nullopt) {
    static int serial = 0;
    ResourceBlockContent content;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto n = static_cast<std::uint32_t>(i + 1);
        if (files[i].nameText) content.strings[n] = *files[i].nameText;
        if (files[i].content)
            content.rawData.emplace_back("RD" + std::to_string(n), *files[i].content);
    }
    content.strings[32767] = kindCode;
    content.version = std::move(version);
    std::vector<std::uint8_t> program = Bytes(
        "\x7f"
        "ELF program image");
    const std::vector<std::uint8_t> block = EncodeResourceBlock(content);
    program.insert(program.end(), block.begin(), block.end());
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("kviron-payload-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    WriteWholeFile(path, program);
    UseProgramResources(ProgramResources::Open(path));
    std::filesystem::remove(path);  // the mapping stays valid
    return path;
}

}  // namespace kviron::testing
