// The program's resources: numbered strings, named raw data and version data, kept in a resource
// block that kviron-stamp appends to a built program file. The running program maps its own file
// read-only at first use; raw data is handed out as views into that mapping, never copied.
// A file without a block has no resources. Readers are thread-safe once opened.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Stream.h"

namespace kviron {

// Version data of a program: the fixed product version, the translation list and string values.
struct VersionData {
    std::array<std::uint16_t, 4> productVersion{};  // P1.P2.P3.P4
    // Translation list entries: language in the upper 16 bits, code page in the lower 16 bits.
    std::vector<std::uint32_t> translations;
    // String values by their full value path, e.g. "\\StringFileInfo\\041904E3\\ProductName".
    std::map<std::string, std::string> values;
};

// The path of string value `name` under `translation`, e.g. "\\StringFileInfo\\041904E3\\Name"
// (the translation as eight upper-case hexadecimal digits).
std::string VersionValuePath(std::uint32_t translation, std::string_view name);

// The translation used when a stamp gives none: Russian (0x0419) in Windows-1251 (0x04E3).
inline constexpr std::uint32_t kDefaultTranslation = 0x041904E3;

// What a resource block holds. Texts are UTF-8.
struct ResourceBlockContent {
    std::map<std::uint32_t, std::string> strings;
    // Raw data by name, in the order given; names are unique without regard to letter case.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rawData;
    std::optional<VersionData> version;
};

class ProgramResources {
    struct Key {
        explicit Key() = default;
    };

  public:
    // Made only by Open and Empty.
    explicit ProgramResources(Key) {}
    // Maps `path` read-only and reads its block. A file without a block gives empty resources.
    // Throws Error(NotFound) or Error(Io) when the file cannot be opened or mapped, and
    // Error(Format) when the file ends in a block trailer whose block is damaged.
    static std::shared_ptr<const ProgramResources> Open(const std::filesystem::path& path);
    // Resources with nothing in them.
    static std::shared_ptr<const ProgramResources> Empty();

    ~ProgramResources();
    ProgramResources(const ProgramResources&) = delete;
    ProgramResources& operator=(const ProgramResources&) = delete;

    bool HasBlock() const { return hasBlock_; }
    // String resource `id`, or nothing when there is none.
    std::optional<std::string> String(std::uint32_t id) const;
    // Raw data resource `name`, matched without regard to letter case, or nothing. The view stays
    // valid as long as this object lives.
    std::optional<std::span<const std::uint8_t>> RawData(std::string_view name) const;
    // Raw data resource `name` as a read-only stream, or none. It reads the program file itself
    // rather than its mapping, so a large stored file read whole several times (its digest, an
    // upload, a comparison) does not stay resident in the process. This object must outlive the
    // stream.
    std::unique_ptr<Stream> RawDataStream(std::string_view name) const;
    // Version data, or nothing when the block carries none.
    const std::optional<VersionData>& Version() const { return version_; }

  private:
    void* map_ = nullptr;
    std::size_t mapSize_ = 0;
    FileDescriptor file_;  // the mapped file, open for RawDataStream
    bool hasBlock_ = false;
    std::map<std::uint32_t, std::string> strings_;
    std::vector<std::pair<std::string, std::span<const std::uint8_t>>> rawData_;
    std::optional<VersionData> version_;
};

// The running program's resources: its own file (/proc/self/exe) mapped at the first call. When
// the file cannot be read the program has no resources.
const ProgramResources& OwnResources();
// Makes `resources` the program's own from now on (tests, tools). Earlier ones stay mapped for
// the rest of the run, so views taken from them remain valid.
void UseProgramResources(std::shared_ptr<const ProgramResources> resources);
// Increases whenever UseProgramResources replaces the program's resources.
std::uint64_t ProgramResourcesGeneration();

// The program bytes without a trailing resource block (the whole input when it has none).
// Throws Error(Format) when the input ends in a block trailer whose block is damaged.
std::span<const std::uint8_t> StripResourceBlock(std::span<const std::uint8_t> program);
// A resource block with its trailer, ready to be appended to a program without one. Throws
// Error(InvalidArgument) for two raw data names that differ only in letter case.
std::vector<std::uint8_t> EncodeResourceBlock(const ResourceBlockContent& content);

}  // namespace kviron
