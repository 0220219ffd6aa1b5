// Shared parts of the fuzz targets: the promise check, the private work folder, a session with a
// quiet operator and a packet link whose device answers with the bytes of the input.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packet/PacketLink.h"
#include "packet/PacketProtocol.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"
#include "tests/support/FakeOperator.h"

// A broken promise of the code under test: the input is a finding.
#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (false)

namespace kviron::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// True when `part` lies inside `whole`'s bytes or is a copy of a part of it.
inline bool IsPartOf(std::string_view part, std::string_view whole) {
    return whole.find(part) != std::string_view::npos;
}

// A folder of this process under the temporary folder, made at the first call and removed at
// exit; targets with files work only below it.
inline const std::filesystem::path& PrivateFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kviron-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        static const std::filesystem::path made = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return made;
    }();
    return folder;
}

// Empties the private folder (what one input left behind).
inline void CleanPrivateFolder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(PrivateFolder(), ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// A session with an operator that shows nothing; one per input. The log (in memory) is started
// once and its lines are released after every input, so that an input leaves no allocations
// behind (the fuzzer's leak check scans the whole heap after every input that does).
struct SessionFixture {
    SessionFixture() {
        static const bool started = [] {
            LogStart("", PrivateFolder());
            return true;
        }();
        (void)started;
        ui.printBoxes = false;
        session = UpdateThread::Create(ui);
    }
    ~SessionFixture() {
        session.reset();
        LogEnd();
    }
    UpdateThread& S() { return *session; }

    testing::FakeOperator ui;
    std::shared_ptr<UpdateThread> session;
};

// A device's connection held by our server whose device answers every frame with the next piece
// of `answers`; when they are used up the session is cancelled (the connection has gone), so
// that retries end at once.
class InputLink : public PacketLink {
  public:
    InputLink(UpdateThread& session, std::vector<std::vector<std::uint8_t>> answers)
        : session_(session), answers_(std::move(answers)) {}

    PacketLinkKind LinkKind() const override { return PacketLinkKind::Server; }
    void Write(std::span<const std::uint8_t> bytes) override {
        FUZZ_CHECK(!bytes.empty());
        ++frames;
        pending_ = next_ < answers_.size() ? &answers_[next_++] : nullptr;
        offset_ = 0;
        if (pending_ == nullptr) session_.Cancel();
    }
    void DiscardInput() override {}
    bool WaitForData(double, const std::atomic<bool>&) override { return false; }
    std::size_t Take(std::span<std::uint8_t>) override { return 0; }
    std::size_t ReadOnce(std::span<std::uint8_t> out, int, const std::atomic<bool>&) override {
        if (pending_ == nullptr) return 0;
        const std::size_t n = std::min(out.size(), pending_->size() - offset_);
        std::copy_n(pending_->begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
        offset_ += n;
        if (offset_ == pending_->size()) pending_ = nullptr;
        return n;
    }

    std::size_t frames = 0;

  private:
    UpdateThread& session_;
    std::vector<std::vector<std::uint8_t>> answers_;
    std::size_t next_ = 0;
    const std::vector<std::uint8_t>* pending_ = nullptr;
    std::size_t offset_ = 0;
};

// Splits an input into device answers: each begins with a length byte (the answer's length,
// capped by what is left), so the fuzzer shapes whole frames. When `fixCrc` is set each answer
// gets a correct CRC-16 in the device's order over its bytes but the last two, so that the
// checks after the CRC are reached as often as the ones before it.
inline std::vector<std::vector<std::uint8_t>> SplitAnswers(std::span<const std::uint8_t> input,
                                                           bool fixCrc) {
    std::vector<std::vector<std::uint8_t>> answers;
    while (!input.empty()) {
        const std::size_t length = std::min<std::size_t>(input[0], input.size() - 1);
        std::vector<std::uint8_t> answer(input.begin() + 1,
                                         input.begin() + 1 + static_cast<std::ptrdiff_t>(length));
        input = input.subspan(1 + length);
        if (fixCrc && answer.size() >= 4) {
            const std::uint16_t crc = Crc16Modbus({answer.data(), answer.size() - 2});
            answer[answer.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
            answer[answer.size() - 1] = static_cast<std::uint8_t>(crc);
        }
        answers.push_back(std::move(answer));
    }
    return answers;
}

// The session's packet fields as the packet session sets them before the first exchange (a new
// exchange starts with the device's CRC order and no answer timing).
inline void PrepareExchange(UpdateThread& s) {
    s.FChannelKind = ckRawTcpServer;
    s.FMbAddress = 1;
    s.FAutoWaitMs = 0;
}

}  // namespace kviron::fuzz
