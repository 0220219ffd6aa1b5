#include "session/CommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

namespace kviron {

namespace {

struct CommandLineState {
    bool autoMode = false;
    bool skipCheck = false;
    std::string reportFileName;
    std::mutex reportLock;  // keeps lines of concurrent callers whole and in order
};

CommandLineState& State() {
    static CommandLineState state;
    return state;
}

bool StartsWithAutoNoCase(std::string_view argument) {
    if (argument.size() < 4) return false;
    static constexpr std::string_view kAuto = "auto";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = argument[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kAuto[i]) return false;
    }
    return true;
}

}  // namespace

std::string WholeCommandLine(int argc, const char* const* argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i] ? argv[i] : "";
        if (i > 0) line += ' ';
        if (argument.empty() || argument.find_first_of(" \t") != std::string_view::npos) {
            line += '"';
            line += argument;
            line += '"';
        } else {
            line += argument;
        }
    }
    return line;
}

void ReadCommandLine(std::span<const std::string> arguments) {
    CommandLineState& state = State();
    state.autoMode = false;
    state.reportFileName.clear();
    state.skipCheck = false;
    for (const std::string& argument : arguments) {
        std::string lower = argument;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower.find("skipcheck") != std::string::npos) state.skipCheck = true;
    }
    for (const std::string& argument : arguments) {
        if (!StartsWithAutoNoCase(argument)) continue;
        state.autoMode = true;
        if (argument.size() >= 6 && argument[4] == ':') {
            std::error_code error;
            std::filesystem::path name = argument.substr(5);
            std::filesystem::path absolute = std::filesystem::absolute(name, error);
            state.reportFileName = (error ? name : absolute).string();
            const int fd = ::open(state.reportFileName.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        break;
    }
}

bool AutoMode() {
    return State().autoMode;
}

bool SkipCheck() {
    return State().skipCheck;
}

const std::string& ReportFileName() {
    return State().reportFileName;
}

void ReportLine(std::string_view text) {
    CommandLineState& state = State();
    if (state.reportFileName.empty()) return;
    std::string line(text);
    line += "\r\n";
    std::lock_guard<std::mutex> guard(state.reportLock);
    const int fd = ::open(state.reportFileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

}  // namespace kviron
