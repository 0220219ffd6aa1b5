// The simulator's transcript: one JSON object per line for every request, frame and link event,
// and a closing summary of the files the device received. Tests and trainees read it to see what
// the device was asked. Write() is safe from any thread; lines are flushed as they are written.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace kviron::sim {

class Transcript {
  public:
    // Without a path nothing is written. Throws Error(Io) when the file cannot be created.
    explicit Transcript(const std::filesystem::path& path = {});
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // Writes `line` with the field "t" (seconds since the simulator started) put first.
    void Write(const nlohmann::json& line);
    // The same, with the fields in the order given.
    void WriteInOrder(const nlohmann::ordered_json& line);

  private:
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::mutex mutex_;
    std::unique_ptr<std::FILE, FileClose> file_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kviron::sim
