// The main window's caption, made from the program's version data. The window, the report file
// and the session report start with it; `--version` prints the normal-build form.
#pragma once

#include <string>

namespace kviron {

// "FileDescription" + " до версии " + payload version, and " (спец.)" for a special build.
std::string NormalBuildCaption();
// The caption of this build: NormalBuildCaption() for a normal build; for a debug build
// "ProductName" + ". Временная замена на версию " + payload version + " (отладка)".
std::string WindowCaption();

}  // namespace kviron
