// The ordered list of files a session transfers to the device, built from the stored payload.
// What goes in depends on the update kind and, for a firmware update, on the device's version: a
// device above 12.140 takes the signed "package.tar" whole, an older one takes its files one by
// one (unpacked). The test file ("test.gz") goes first and is held plain or gzip-packed as the
// device needs; the first "channels.htm" or "commit_update" entry goes last.
//
// One list serves the whole program run (see session/SessionFiles.h). It is built and used on the
// session thread; the update decision reads it on the main thread while the session waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "package/PackageHost.h"
#include "package/resfileitem.h"

namespace kviron {

// The kind of update this build carries (string resource 32767): "AUF", "AUJ", "AUL.<machine>".
enum UpdateKind : std::uint8_t {
    ukUnknown = 0,
    ukFirmware = 1,
    ukApplets = 2,
    ukSystemImage = 3,
};

// The last firmware that takes its files one by one; firmware above it takes the signed package
// whole (policy/DeviceRules.h: TakesSignedPackage).
inline constexpr std::int32_t kLastUnpackedFirmwareVersion = Version(12, 140);

class TFilesToSendList {
  public:
    // Builds the list from the stored files for `kind` and the device's `deviceVersion`. Errors
    // while collecting end the collecting (the entries so far stay; the error is logged). A stored
    // file that fails its digest ends the process through `host`. When nothing is left to send,
    // asks `host` to end the program and throws Error(ProgramEnding).
    TFilesToSendList(UpdateKind kind, std::int32_t deviceVersion, PackageHost& host);

    int Count() const { return static_cast<int>(items_.size()); }
    // Entry `index`; throws Error(OutOfRange) outside the list.
    TResFileItem& Items(int index) const;
    // Clears FDone of every entry.
    void ClearDone();
    // Brings the first entry to gzip-packed or plain form. Nothing happens when it already is in
    // that form; on an error the entry and the form stay as they were and the error passes on.
    void SetTestPacked(bool packed);
    // Records the device's version in the first entry whose name ends with `nameEnd` (any letter
    // case); nothing changes when none does.
    void SetDeviceVersion(std::string_view nameEnd, std::int32_t major, std::int32_t minor);

    // The first entry is currently held gzip-packed.
    bool FTestPacked = false;

  private:
    void Collect(UpdateKind kind, std::int32_t deviceVersion, PackageHost& host);
    void UnpackForOlderDevice(std::unique_ptr<TResFileItem> package);
    void Order();

    std::vector<std::unique_ptr<TResFileItem>> items_;
};

}  // namespace kviron
