// What a device has told its session about itself. The parsers of its answers (the update
// policy's ParseVersionAnswer, ParseDeviceInfo and ParseAppletVersion, and the packet link's
// identification) return the parts as values; the session keeps the whole in UpdateThread::FDevice,
// and the policy, the credentials and the link sessions decide from it.
//
// Plain values; the session thread writes them, main-thread steps of the same session read them.
#pragma once

#include <cstdint>
#include <string>

#include "package/resfileitem.h"

namespace kviron {

// The device's firmware version and build marks.
struct FirmwareVersion {
    std::string FDeviceVerText;  // as the device gave it ("12 150 отладка", "12.150/dg")
    std::int32_t FDeviceVerMajor = 0;
    std::int32_t FDeviceVerMinor = 0;
    std::int32_t FDeviceVersion = 0;  // MakeVersion(FDeviceVerMajor, FDeviceVerMinor)
    bool FDeviceDebugBuild = false;
    bool FDeviceSpecialBuild = false;
};

// The device information: its machine and kernel version (-1 when it gave none).
struct DeviceInfo {
    std::string FMachine;
    std::int32_t FKernelVer = 0;
};

// The version of the device's applets; 0, 0 and empty text when it has none.
struct AppletVersion {
    std::int32_t FAppletsVerMajor = 0;
    std::int32_t FAppletsVerMinor = 0;
    std::string FAppletsVerText;
};

struct DeviceFacts : FirmwareVersion, DeviceInfo, AppletVersion {
    std::string FSerialNumber;

    FirmwareVersion& Firmware() { return *this; }
    DeviceInfo& Info() { return *this; }
    AppletVersion& Applets() { return *this; }

    // MakeVersion of the major and minor in force (an applet update clears them, and
    // FDeviceVersion keeps the firmware's).
    std::int32_t GetDeviceVersion() const { return MakeVersion(FDeviceVerMajor, FDeviceVerMinor); }
};

}  // namespace kviron
