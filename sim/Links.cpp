/*
 * Creates and starts the links named by the options, in a fixed order, and owns them in running_
 * until Stop. Start collects the lines the links report; a failure part way undoes the whole
 * start, so the caller gets either all links or none.
 */
#include "sim/Links.h"

#include "platform/Error.h"
#include "sim/PacketLinks.h"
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
            // The link is listed before its Start runs, so if that throws, the catch block stops
            // it too. The reference stays good because only the owning pointer moves.
            running_.push_back(std::move(web));
            for (std::string& line : started.Start()) lines.push_back(std::move(line));
        };
        if (options_.httpPort) startWeb(*options_.httpPort, false);
        if (options_.httpsPort) startWeb(*options_.httpsPort, true);
        const PacketContext context{device_, faults_, transcript_};
        // Generic because each link type has its own Start, which the Link base does not declare.
        const auto start = [&](auto link) {
            auto& started = *link;
            running_.push_back(std::move(link));
            lines.push_back(started.Start());
        };
        if (options_.tcpListenPort) {
            start(std::make_unique<PacketListener>(context, *options_.tcpListenPort, false));
        }
        if (options_.pgcListenPort) {
            start(std::make_unique<PacketListener>(context, *options_.pgcListenPort, true));
        }
        if (options_.tcpConnect) {
            start(std::make_unique<PacketConnector>(context, *options_.tcpConnect, false));
        }
        if (options_.pgcConnect) {
            start(std::make_unique<PacketConnector>(context, *options_.pgcConnect, true));
        }
        if (options_.serialPty) start(std::make_unique<PtyLink>(context, false, options_));
        if (options_.modemPty) start(std::make_unique<PtyLink>(context, true, options_));
    } catch (...) {
        Stop();
        throw;
    }
    return lines;
}

void Links::Stop() {
    // Every link is stopped before any is destroyed; the emptied list makes a second call, such as
    // the destructor's, do nothing.
    for (auto& link : running_) link->Stop();
    running_.clear();
}

}  // namespace kviron::sim
