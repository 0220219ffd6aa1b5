#include "sim/Links.h"

#include "platform/Error.h"
#include "sim/WebServer.h"

namespace kviron::sim {

Links::Links(Device& device, Faults& faults, Transcript& transcript, const LinkOptions& options)
    : device_(device), faults_(faults), transcript_(transcript), options_(options) {}

Links::~Links() {
    Stop();
}

std::vector<std::string> Links::Start() {
    std::vector<std::string> lines;
    try {
        const auto startWeb = [&](int port, bool tls) {
            auto web = std::make_unique<WebServer>(
                device_, faults_, transcript_,
                WebSettings{port, tls, options_.tlsDir, options_.tlsCert, options_.tlsKey});
            WebServer& started = *web;
            running_.push_back(std::move(web));
            for (std::string& line : started.Start()) lines.push_back(std::move(line));
        };
        if (options_.httpPort) startWeb(*options_.httpPort, false);
        if (options_.httpsPort) startWeb(*options_.httpsPort, true);
    } catch (...) {
        Stop();
        throw;
    }
    return lines;
}

void Links::Stop() {
    for (auto& link : running_) link->Stop();
    running_.clear();
}

}  // namespace kviron::sim
