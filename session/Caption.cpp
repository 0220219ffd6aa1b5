/*
 * Builds the caption texts from the version data: a normal build gets the description and payload
 * version, any other build the product name with debug wording.
 */
#include "session/Caption.h"

#include "platform/ProgramVersion.h"

namespace kviron {

std::string NormalBuildCaption() {
    std::string caption = VersionString("FileDescription") + " до версии " + PayloadVersionText();
    if (!IsStandardBuild()) caption += " (спец.)";
    return caption;
}

std::string WindowCaption() {
    if (IsNormalBuild()) return NormalBuildCaption();
    return VersionString("ProductName") + ". Временная замена на версию " + PayloadVersionText() +
           " (отладка)";
}

}  // namespace kviron
