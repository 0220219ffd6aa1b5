// Prints the resources and version data of its own program file, for the kviron-stamp tests.
// Arguments: string numbers and raw data names to print.
#include <cctype>
#include <iostream>
#include <string>

#include "platform/ProgramResources.h"
#include "platform/ProgramVersion.h"

int main(int argc, char** argv) {
    const auto& own = kviron::OwnResources();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (std::isdigit(static_cast<unsigned char>(arg[0]))) {
            const auto text = own.String(static_cast<std::uint32_t>(std::stoul(arg)));
            std::cout << "string " << arg << ": " << text.value_or("-") << "\n";
        } else {
            const auto bytes = own.RawData(arg);
            std::cout << "raw " << arg << ": "
                      << (bytes ? std::string(bytes->begin(), bytes->end()) : "-") << "\n";
        }
    }
    std::cout << "version " << kviron::PayloadVersionText()
              << " standard=" << kviron::IsStandardBuild() << " normal=" << kviron::IsNormalBuild()
              << " product=" << kviron::ProductVersionText()
              << " description=" << kviron::VersionString("FileDescription") << "\n";
}
