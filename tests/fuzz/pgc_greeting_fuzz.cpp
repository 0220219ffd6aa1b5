// The PGC greetings: the gateway's answer on a "PGC Client" connection (read up to its NUL) and
// the peer's greeting on a "PGC Server" connection with the number check. Input: one byte (bit 0:
// server side), then what the link received (as one piece; then silence).
#include "packet/TcpLinks.h"
#include "platform/Error.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/SkippedWaits.h"

using namespace kviron;

namespace {

// A connection whose received bytes are `bytes` (as one piece), then silence.
class GreetingLink : public PacketLink {
  public:
    GreetingLink(PacketLinkKind kind, std::string bytes) : kind_(kind), bytes_(std::move(bytes)) {}
    PacketLinkKind LinkKind() const override { return kind_; }
    void Write(std::span<const std::uint8_t> bytes) override { written += bytes.size(); }
    void DiscardInput() override {}
    bool WaitForData(double, const std::atomic<bool>&) override { return offset_ < bytes_.size(); }
    std::size_t Take(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
        std::copy_n(bytes_.data() + offset_, n, out.begin());
        offset_ += n;
        return n;
    }
    std::size_t ReadOnce(std::span<std::uint8_t> out, int, const std::atomic<bool>&) override {
        return Take(out);
    }
    std::size_t written = 0;

  private:
    PacketLinkKind kind_;
    std::string bytes_;
    std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool server = (data[0] & 1) != 0;
    std::string received(fuzz::AsText(data + 1, size - 1));
    fuzz::SessionFixture fixture;
    UpdateThread& s = fixture.S();
    s.FPhone = "1001";
    if (server) {
        s.FChannelKind = ckPgcServer;
        GreetingLink link(PacketLinkKind::Server, received);
        PgcServerGreeting greeting;
        greeting.Greet(s, link);
        FUZZ_CHECK(greeting.FPgcGreeted);
        FUZZ_CHECK(link.written == 3);
        // The number comes from the greeting (decoded: at most three UTF-8 bytes a byte).
        const std::string& number = greeting.FPgcMessage;
        FUZZ_CHECK(number.size() <= 3 * std::min<std::size_t>(received.size(), 512));
        if (!number.empty()) FUZZ_CHECK(received.find("phone=") != std::string::npos);
        return 0;
    }
    // Without a NUL in the input the gateway's time runs out (5 s, skipped).
    s.FChannelKind = ckPgcClient;
    GreetingLink link(PacketLinkKind::Client, received);
    try {
        FUZZ_CHECK(PgcClientHandshake(s, link));
    } catch (const Error& e) {
        FUZZ_CHECK(e.kind() == ErrorKind::Io);
        return 0;
    }
    FUZZ_CHECK(link.written == std::string_view("PGC ver=1 phone=1001").size() + 1);
    return 0;
}
