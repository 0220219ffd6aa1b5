// Test support: a package host that records what the package modules ask of the program.
#pragma once

#include <string>
#include <vector>

#include "package/PackageHost.h"
#include "platform/Error.h"

namespace kviron::testing {

struct TerminatedProcess {
    int exitCode;
};

class RecordingHost : public PackageHost {
  public:
    void LogError(std::string_view text) override { logged.emplace_back(text); }
    void ShowError(std::string_view caption, std::string_view text) override {
        shown.push_back(std::string(caption) + "|" + std::string(text));
    }
    // Unwinds instead of ending the test process.
    [[noreturn]] void TerminateProcess(int exitCode) override { throw TerminatedProcess{exitCode}; }
    void EndProgram() override { ++endRequests; }

    std::vector<std::string> logged;
    std::vector<std::string> shown;
    int endRequests = 0;
};

}  // namespace kviron::testing
