// A device file read over a packet link as the applet update does: the open answer with the
// file's size, then numbered read answers until the size is reached. Input: one byte (bit 0: fix
// the CRCs), then the device's answers.
#include "packet/PacketSession.h"
#include "platform/Error.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/SkippedWaits.h"

using namespace kviron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::SessionFixture fixture;
    UpdateThread& s = fixture.S();
    fuzz::PrepareExchange(s);
    auto answers = fuzz::SplitAnswers({data + 1, size - 1}, (data[0] & 1) != 0);
    std::size_t answerBytes = 0;
    for (const auto& answer : answers) answerBytes += answer.size();
    fuzz::InputLink link(s, std::move(answers));
    PacketExchange exchange(s, link);
    std::optional<std::string> content;
    try {
        content = ReadDeviceFile(exchange, "\\flash\\web\\channels.htm", "secret");
    } catch (const Error& e) {
        FUZZ_CHECK(e.kind() == ErrorKind::Io || e.kind() == ErrorKind::Format);
        return 0;
    }
    if (!content) return 0;
    // The content came from the answers and is as long as the open answer said (at least 1).
    FUZZ_CHECK(!content->empty());
    FUZZ_CHECK(content->size() <= answerBytes);
    return 0;
}
