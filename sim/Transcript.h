// The simulator's transcript: one JSON object per line for every request, frame and link event,
// and a closing summary of the files the device received. Tests and trainees read it to see what
// the device was asked. Write() is safe from any thread; lines are flushed as they are written.
// A fleet's device writes through its own Transcript made on the fleet's one, which adds the
// field "device" (its name) to every line.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace kviron::sim {

class Transcript {
  public:
    // Without a path nothing is written. Throws Error(Io) when the file cannot be created.
    explicit Transcript(const std::filesystem::path& path = {});
    // Writes into `whole` (which must outlive it), each line with "device": `device` after "t".
    Transcript(Transcript& whole, std::string device);
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // Writes `line` with the field "t" (seconds since the simulator started) put first.
    void Write(const nlohmann::json& line);
    // The same, with the fields in the order given.
    void WriteInOrder(const nlohmann::ordered_json& line);

  private:
    bool Open() const { return whole_ != nullptr ? whole_->Open() : file_ != nullptr; }
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::mutex mutex_;
    std::unique_ptr<std::FILE, FileClose> file_;
    Transcript* const whole_ = nullptr;
    const std::string device_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kviron::sim
