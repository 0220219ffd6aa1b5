// Test support: the kinds of path a channel text may give, made for real in a fresh folder: a
// pseudo-terminal, a link to it the way socat's pty,link= leaves one, a regular file, a path to
// nothing. Everything goes away with the object.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/TempFolder.h"
#include "tests/support/PtyPeer.h"

namespace kviron::testing {

struct PortPaths {
    PortPaths() {
        std::filesystem::create_symlink(line.Path(), folder.Path() / "ttyV0");
        std::ofstream(folder.Path() / "port.txt") << "x";
    }

    const PtyPeer line;
    const WorkFolder folder;
    const std::string pty = line.Path();
    const std::string link = (folder.Path() / "ttyV0").string();
    const std::string file = (folder.Path() / "port.txt").string();
    const std::string missing = (folder.Path() / "ttyV9").string();
};

}  // namespace kviron::testing
