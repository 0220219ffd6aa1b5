// One file of the update payload: a stored file of the program's resources (string resource n =
// name text and optional "|" + MD5 text, raw data "RD"+n = content) or a file unpacked from the
// stored package. Holds the content, the name on the device, the version parsed from the name,
// the digest text, the plain and packed sizes and the per-session transfer flag. Also the small
// version helpers that the update policy and the sessions use.
//
// Items are created and owned by TFilesToSendList; they are used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/PackageHost.h"
#include "platform/Stream.h"

namespace kviron {

// major << 16 plus minor, wrapping, so that versions compare as signed numbers.
constexpr std::int32_t MakeVersion(std::int32_t major, std::int32_t minor) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(major) << 16) +
                                     static_cast<std::uint32_t>(minor));
}
// A version written in the code: Version(12, 141) is the device version 12.141.
consteval std::int32_t Version(std::int32_t major, std::int32_t minor) {
    return MakeVersion(major, minor);
}
// "%d.%d", e.g. "12.140".
std::string VersionText(std::int32_t major, std::int32_t minor);

// A version prefix of up to five numbers, each followed by a full stop, then the file's name on
// the device: "2.15.kernel.img" is version 2.15, name "kernel.img".
struct FileVerRec {
    std::array<std::int32_t, 5> Ver{};
    std::string Name;
};

// Takes leading "number." groups (at most five) off the text. A group that is not a whole number,
// or is -1, ends the parse; a last number without a full stop stays in the name.
FileVerRec ParseFileVer(std::string_view text);

class TResFileItem {
  public:
    // True when the program's resources hold raw data "RD"+n (any letter case).
    static bool ResourceExists(int n);

    // Item for stored file n, verified against its digest text (of the unpacked content when the
    // content is gzip data). A mismatch logs "Контрольная сумма не совпадает! Файл обновления
    // повреждён" with mark "*", shows it in a box captioned "Ошибка", and ends the process with
    // exit code 1 through `host`. Throws Error(NotFound) when the raw data does not exist and
    // passes on errors of unpacking a damaged gzip content.
    static std::unique_ptr<TResFileItem> CreateFromResource(int n, PackageHost& host);
    // Item reading the file at `path`, which it keeps open (the file may be removed meanwhile);
    // device name "/flash/boot/" + its file name; not verified. Throws Error(NotFound) or Error(Io)
    // when the file cannot be opened.
    static std::unique_ptr<TResFileItem> CreateFromFile(const std::filesystem::path& path);

    std::int64_t GetSize(bool packed) const { return FSize[packed ? 1 : 0]; }
    // Takes ownership of `stream` in place of the content; FSize[packed] becomes its size.
    void ReplaceStream(std::unique_ptr<Stream> stream, bool packed);
    // Sets and returns FDone: the device's copy equals the content, or (while the content is held
    // packed, `packedInUse`) equals the unpacked content. Errors while unpacking count as "not
    // identical".
    bool CompareWithDeviceCopy(std::span<const std::uint8_t> copy, bool packedInUse);
    // The file's version (first two numbers) is above the device's copy (signed comparison).
    bool IsNewerThanDevice() const;
    std::string PackageVersionText() const;
    std::string DeviceVersionText() const;

    std::unique_ptr<Stream> FStream;  // the content (a read-only view for stored files)
    bool FDone = false;               // the device holds this file
    std::int32_t FDevMajor = 0;       // the device's version of this file
    std::int32_t FDevMinor = 0;
    std::string FFullName;                // the name text
    std::string FMd5Text;                 // the digest text as stored; empty when not verified
    std::array<std::int64_t, 2> FSize{};  // [0] plain size, [1] gzip-packed size
    FileVerRec FVer;                      // FVer.Name is the name on the device

  private:
    TResFileItem() = default;
    void SetContent(std::unique_ptr<Stream> stream);
};

// CompareWithDeviceCopy of a copy that arrives in pieces, without holding it: each piece is
// compared with the content as it comes. Only while the content is held packed (`packedInUse`, and
// the unpacked length differs) is a copy of up to the unpacked length kept, as it may equal the
// unpacked form. The item must outlive the check, and its stream is not used by others meanwhile.
class DeviceCopyCheck {
  public:
    DeviceCopyCheck(TResFileItem& item, bool packedInUse);
    ~DeviceCopyCheck();
    DeviceCopyCheck(const DeviceCopyCheck&) = delete;
    DeviceCopyCheck& operator=(const DeviceCopyCheck&) = delete;
    // The longest copy that can equal the item: its content's length, or the unpacked length when
    // that is longer and in use.
    std::int64_t LongestEqualCopy() const;
    // A new copy begins: what was taken before is forgotten.
    void Restart();
    void Take(std::span<const std::uint8_t> piece);
    // Sets and returns the item's FDone as CompareWithDeviceCopy of the whole copy would. After it,
    // and when the check goes away, the content's stream is back where it was before the check.
    bool Finish();

  private:
    TResFileItem& item_;
    const bool keepPlain_;
    const std::int64_t savedPosition_;
    std::int64_t taken_ = 0;
    bool equal_ = true;
    std::vector<std::uint8_t> kept_;    // the copy, while it may equal the unpacked form
    std::vector<std::uint8_t> buffer_;  // the content's bytes beside a piece
};

// True when `name` ends with `ending`, compared without regard to ASCII letter case.
bool NameEndsWith(std::string_view name, std::string_view ending);

}  // namespace kviron
