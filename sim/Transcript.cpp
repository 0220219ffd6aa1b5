/*
 * Turns events into timed JSON lines in one file. A Transcript made on another one only adds its
 * device name and passes the line up, so the file, the start time and the lock that count are
 * those of the outermost one.
 */
#include "sim/Transcript.h"

#include <cmath>

#include "platform/Error.h"

namespace kviron::sim {

Transcript::Transcript(const std::filesystem::path& path) {
    if (path.empty()) return;
    file_.reset(std::fopen(path.c_str(), "w"));
    if (!file_) throw Error(ErrorKind::Io, "не удалось создать файл протокола " + path.string());
}

Transcript::Transcript(Transcript& whole, std::string device)
    : whole_(&whole), device_(std::move(device)) {}

Transcript::~Transcript() = default;

void Transcript::Write(const nlohmann::json& line) {
    if (!Open()) return;
    // Plain json keeps its keys sorted, so these fields come out in alphabetical order.
    WriteInOrder(nlohmann::ordered_json(line));
}

void Transcript::WriteInOrder(const nlohmann::ordered_json& line) {
    if (!Open()) return;
    if (whole_ != nullptr) {
        nlohmann::ordered_json named;
        named["device"] = device_;
        for (const auto& [key, value] : line.items()) named[key] = value;
        whole_->WriteInOrder(named);
        return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    nlohmann::ordered_json out;
    // Rounded to milliseconds: 1.23456 becomes 1.235.
    out["t"] = std::round(seconds * 1000.0) / 1000.0;
    for (const auto& [key, value] : line.items()) out[key] = value;
    // Texts from outside may hold bytes that are not UTF-8; they are written replaced, never
    // dropped with the line.
    const std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Only the output is locked; the time was taken earlier, so neighbouring lines may be slightly
    // out of time order.
    const std::lock_guard lock(mutex_);
    std::fprintf(file_.get(), "%s\n", text.c_str());
    std::fflush(file_.get());
}

}  // namespace kviron::sim
