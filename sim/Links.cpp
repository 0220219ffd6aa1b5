#include "sim/Links.h"

#include "platform/Error.h"

namespace kviron::sim {

Links::Links(Device& device, Faults& faults, Transcript& transcript, const LinkOptions& options)
    : device_(device), faults_(faults), transcript_(transcript), options_(options) {}

Links::~Links() {
    Stop();
}

std::vector<std::string> Links::Start() {
    std::vector<std::string> lines;
    try {
        if (options_.Any()) throw Error(ErrorKind::InvalidArgument, "связь пока не поддерживается");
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
