/*
 * Plays the updater against a simulated packet device: request frames are built by hand, passed to
 * the device and its answers compared byte for byte. A frame is an address, a function number, the
 * function's fields and a two-byte CRC; a refusal sets 0x80 in the function and adds a reason. The
 * fixture's Make builds faults, device and packet layer anew, and Ask also checks that the device
 * can tell a frame's length before handling it. Files go as a header and then numbered portions.
 * Later tests cut a byte stream into frames by time and repeat an update session with one fault at
 * a time.
 */
#include "sim/PacketDevice.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/TextEncoding.h"

namespace kviron::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the CRC of the bytes given. The device puts the high byte first, the reverse of Modbus:
// {1, 0x60} has CRC 0x0800 and ends in 08 00, in standard order in 00 08.
Bytes WithCrc(Bytes bytes, CrcOrder order = CrcOrder::Device) {
    std::uint8_t crc[2];
    PutCrc(Crc16Modbus(bytes), order, crc);
    bytes.insert(bytes.end(), crc, crc + 2);
    return bytes;
}

// The length goes in one byte, so a text must be at most 255 bytes; it counts bytes after
// encoding, not letters.
void AddCounted(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void AddLittle(Bytes& out, std::uint32_t value, int bytes) {
    // Low byte first: 2500 is 0x09C4, so four bytes come out as C4 09 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// With a digest the frame changes in three places that belong together: another function number,
// an extra zero byte before the size, and the digest as a counted text at the end.
Bytes Header(std::uint32_t size, std::string_view name, std::string_view password,
             std::optional<std::string> md5 = std::nullopt) {
    Bytes b = {1, md5 ? kFileHeaderMd5 : kFileHeader};
    if (md5) b.push_back(0);
    AddLittle(b, size, 4);
    AddCounted(b, name);
    AddCounted(b, password);
    if (md5) AddCounted(b, *md5);
    return WithCrc(b);
}

// The two length bytes count the data alone: three data bytes give a frame of 10, with 5 before
// them and 2 of CRC after.
Bytes Sized(std::uint8_t number, const Bytes& data) {
    Bytes b = {1, kPortionSized, number};
    AddLittle(b, static_cast<std::uint32_t>(data.size()), 2);
    b.insert(b.end(), data.begin(), data.end());
    return WithCrc(b);
}

// Carries no length field, so the device must derive the frame's size from the transfer in
// progress.
Bytes Plain(std::uint8_t number, const Bytes& data) {
    Bytes b = {1, kPortion, number};
    b.insert(b.end(), data.begin(), data.end());
    return WithCrc(b);
}

Bytes Pattern(std::size_t size) {
    Bytes b(size);
    // Values repeat after 256 bytes, but neighbouring portions of 1000 or 128 bytes start at
    // different values, so swapped or doubled portions would change the content.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

struct PacketTest : ::testing::Test {
    PacketTest() { Make({}, {}); }
    void Make(DeviceProfile profile, FaultOptions faultOptions) {
        // A profile without credentials gets the fixture's own, so the password member fits the
        // device unless a test sets others.
        if (profile.credentials.empty()) profile.credentials = {{"admin", "пароль"}};
        // The packet layer is built on the other two objects, so it is taken down first and built
        // last. The transcript is kept across calls.
        packets.reset();
        device.reset();
        faults.reset();
        faults = std::make_unique<Faults>(std::move(faultOptions));
        device = std::make_unique<Device>(std::move(profile), std::nullopt, transcript);
        packets = std::make_unique<PacketDevice>(*device, *faults, transcript, "test");
    }
    // Frames that are meant to be malformed or unknown go to Handle directly, past the length
    // check.
    Bytes Ask(const Bytes& frame) {
        // Every request frame must be sized by the device before it is handled.
        const auto length = packets->FrameLength(frame);
        EXPECT_TRUE(length && *length == frame.size()) << HexBytes(frame);
        return packets->Handle(frame);
    }
    const std::string password = Utf8ToWindows1251("пароль");
    Transcript transcript;
    std::unique_ptr<Faults> faults;
    std::unique_ptr<Device> device;
    std::unique_ptr<PacketDevice> packets;
};

TEST_F(PacketTest, CrcCheckValueAndTheExampleFrames) {
    const std::string digits = "123456789";
    // 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits, so it tests the
    // calculation apart from the byte order.
    EXPECT_EQ(Crc16Modbus({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}),
              0x4B37);
    EXPECT_EQ(WithCrc({1, 0x60}), (Bytes{1, 0x60, 0x08, 0x00}));
    EXPECT_EQ(WithCrc({1, 0x60}, CrcOrder::Standard), (Bytes{1, 0x60, 0x00, 0x08}));
    EXPECT_EQ(WithCrc({1, 3, 0, 0, 0, 0x0A}), (Bytes{1, 3, 0, 0, 0, 0x0A, 0xCD, 0xC5}));
    EXPECT_EQ(Sized(0, {0xAA, 0xBB, 0xCC}),
              (Bytes{1, 0x6B, 0, 3, 0, 0xAA, 0xBB, 0xCC, 0x84, 0x4D}));

    ASSERT_EQ(Ask(Header(3, "f.bin", password)), WithCrc({1, kFileHeader}));
    // Written out in full so that a mistake shared by the helpers and the device would show. The
    // header announced 3 bytes, so this portion completes the file, which is stored without a
    // completion poll.
    EXPECT_EQ(Ask({1, 0x6B, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC, 0x84, 0x4D}),
              (Bytes{0x01, 0x6B, 0x00, 0x30, 0x0F}));
    EXPECT_EQ(device->ReadFile("f.bin"), (Bytes{0xAA, 0xBB, 0xCC}));
}

TEST_F(PacketTest, IdentificationCarriesVersionAndBuildFlags) {
    DeviceProfile p;
    p.version = {5, 110};
    p.special = true;
    Make(p, {});
    // The byte after the version holds the flags, 0x40 for special and 0x80 for debug; six zero
    // bytes follow.
    EXPECT_EQ(Ask({1, 0x60, 0x08, 0x00}), WithCrc({1, 0x60, 5, 110, 0x40, 0, 0, 0, 0, 0, 0}));
    p.debug = true;
    p.special = false;
    p.version = {12, 150};
    Make(p, {});
    EXPECT_EQ(Ask({1, 0x60, 0x08, 0x00}), WithCrc({1, 0x60, 12, 150, 0x80, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PacketTest, CrcOrderAddressAndSilenceDecideWhetherTheDeviceAnswers) {
    EXPECT_TRUE(
        packets->Handle(Bytes{1, 0x60, 0x00, 0x08}).empty());  // standard order: not its CRC
    EXPECT_TRUE(packets->Handle(Bytes{2, 0x60, 0x08, 0x01}).empty());  // damaged
    EXPECT_TRUE(packets->Handle(WithCrc({2, 0x60})).empty());          // another device
    EXPECT_TRUE(packets->Handle(Bytes{1, 0x60}).empty());              // too short

    FaultOptions standard;
    standard.standardCrcOnly = true;
    Make({}, standard);
    EXPECT_TRUE(packets->Handle(Bytes{1, 0x60, 0x08, 0x00}).empty());
    const Bytes answer = packets->Handle(Bytes{1, 0x60, 0x00, 0x08});
    ASSERT_EQ(answer.size(), 13u);
    EXPECT_TRUE(CrcMatches(answer, CrcOrder::Standard));

    FaultOptions silent;
    silent.silentPackets = 2;
    Make({}, silent);
    // Silence uses up one of the two packets each time; the frames themselves are valid, as the
    // third one shows.
    EXPECT_TRUE(Ask({1, 0x60, 0x08, 0x00}).empty());
    EXPECT_TRUE(Ask({1, 0x60, 0x08, 0x00}).empty());
    EXPECT_EQ(Ask({1, 0x60, 0x08, 0x00}).size(), 13u);
}

TEST_F(PacketTest, IdentityFunctions) {
    DeviceProfile p;
    p.buildText = "сб 7";
    Make(p, {});
    EXPECT_EQ(Ask(WithCrc({1, kSerialNumber})),
              WithCrc({1, kSerialNumber, 0x00, 0x12, 0xA4, 0xF3}));
    // The length 8 covers 4 serial bytes and 4 of text: "сб 7" is F1 E1 20 37 in Windows-1251.
    EXPECT_EQ(Ask(WithCrc({1, kSerialNumberEx})),
              WithCrc({1, kSerialNumberEx, 8, 0, 0x00, 0x12, 0xA4, 0xF3, 0xF1, 0xE1, ' ', '7'}));

    Bytes login = {1, kLogin, 0x28, 4};
    AddCounted(login, password);
    EXPECT_EQ(Ask(WithCrc(login)), WithCrc({1, kLogin}));
    Bytes wrong = {1, kLogin, 0x28, 0};
    AddCounted(wrong, "guess");
    EXPECT_EQ(Ask(WithCrc(wrong)), WithCrc({1, kLogin | 0x80, kRefusePassword}));

    const Bytes info = Ask(WithCrc({1, kDeviceInfo, 0, 0, 0}));
    const std::string text = "Machine=kviron7\r\nKernelVer=20\r\n";
    ASSERT_EQ(info.size(), text.size() + 9);  // the length the updater checks: L <= size - 9
    // The 9 bytes are 7 before the text, ending in its length low byte first, and 2 of CRC.
    EXPECT_EQ(info[5] | (info[6] << 8), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(info.begin() + 7, info.end() - 2), text);
    // An unknown function with a valid CRC is refused, not met with silence: 0x42 comes back as
    // 0xC2.
    EXPECT_EQ(packets->Handle(WithCrc({1, 0x42})), WithCrc({1, 0xC2, kRefuseUnknownFunction}));
}

TEST_F(PacketTest, ChannelsFileIsReadInNumberedPortions) {
    DeviceProfile p;
    p.appletVersion = Version{1, 7};
    Make(p, {});
    Bytes open = {1, kOpenRead};
    AddCounted(open, "\\flash\\web\\channels.htm");
    AddCounted(open, password);
    const std::string page = *device->AppletPage();
    Bytes sizeAnswer = {1, kOpenRead};
    AddLittle(sizeAnswer, static_cast<std::uint32_t>(page.size()), 4);
    EXPECT_EQ(Ask(WithCrc(open)), WithCrc(sizeAnswer));
    Bytes expected = {1, kReadPortion, 0};
    AddLittle(expected, static_cast<std::uint32_t>(page.size()), 2);
    expected.insert(expected.end(), page.begin(), page.end());
    EXPECT_EQ(Ask(WithCrc({1, kReadPortion, 0})), WithCrc(expected));
    EXPECT_EQ(Ask(WithCrc({1, kReadPortion, 0})), WithCrc(expected));  // asked again: the same
    // The page fits in portion 0, so the next one is empty, which marks the end. Portion 5 is
    // neither the last one given nor the next, so it is refused.
    EXPECT_EQ(Ask(WithCrc({1, kReadPortion, 1})), WithCrc({1, kReadPortion, 1, 0, 0}));
    EXPECT_EQ(Ask(WithCrc({1, kReadPortion, 5})),
              WithCrc({1, kReadPortion | 0x80, kRefuseRequest}));

    Bytes missing = {1, kOpenRead};
    AddCounted(missing, "\\flash\\nothing");
    AddCounted(missing, password);
    EXPECT_EQ(Ask(WithCrc(missing)), WithCrc({1, kOpenRead, 0, 0, 0, 0}));
}

TEST_F(PacketTest, FileWithMd5GoesInSizedPortionsAndIsConfirmedByTheCompletionPoll) {
    const Bytes content = Pattern(2500);
    const std::string md5 = Md5Hex(content);
    for (const bool goodDigest : {true, false}) {
        SCOPED_TRACE(goodDigest);
        // A new device for each pass, so that the file expected to be missing in the second is not
        // the copy the first one stored.
        Make({}, {});
        ASSERT_EQ(Ask(Header(2500, "/flash/boot/big.bin", password,
                             goodDigest ? md5 : std::string(32, '0'))),
                  WithCrc({1, kFileHeaderMd5}));
        for (std::uint8_t n = 0; n < 3; ++n) {
            const Bytes part(content.begin() + n * 1000,
                             content.begin() + std::min(2500, n * 1000 + 1000));
            // 2500 bytes go as 1000, 1000 and 500. Portions are confirmed alike in both passes: a
            // wrong digest does not show until the completion poll.
            EXPECT_EQ(Ask(Sized(n, part)), WithCrc({1, kPortionSized, n}));
        }
        const Bytes poll = Ask(WithCrc({1, kWaitReady}));
        if (goodDigest) {
            EXPECT_EQ(poll, WithCrc({1, kWaitReady}));
            EXPECT_EQ(device->ReadFile("/flash/boot/big.bin"), content);
        } else {
            EXPECT_EQ(poll, WithCrc({1, kWaitReady | 0x80, kRefuseCheck}));
            EXPECT_FALSE(device->ReadFile("/flash/boot/big.bin"));
        }
    }
}

TEST_F(PacketTest, PlainPortionsOfAnOldDeviceAre128Bytes) {
    DeviceProfile p;
    p.version = {2, 5};
    Make(p, {});
    const Bytes content = Pattern(300);
    ASSERT_EQ(Ask(Header(300, "old.bin", password)), WithCrc({1, kFileHeader}));
    // 300 bytes go as 128, 128 and 44, and Ask checks that the device knows the shorter last size
    // although the frame does not state it.
    for (std::uint8_t n = 0; n < 3; ++n) {
        const Bytes part(content.begin() + n * 128, content.begin() + std::min(300, n * 128 + 128));
        EXPECT_EQ(Ask(Plain(n, part)), WithCrc({1, kPortion, n}));
    }
    EXPECT_EQ(device->ReadFile("old.bin"), content);
}

TEST_F(PacketTest, RepeatedAndOutOfOrderPortions) {
    const Bytes content = Pattern(2000);
    ASSERT_FALSE(Ask(Header(2000, "f", password)).empty());
    const Bytes first(content.begin(), content.begin() + 1000);
    const Bytes second(content.begin() + 1000, content.end());
    EXPECT_EQ(Ask(Sized(0, first)), WithCrc({1, kPortionSized, 0}));
    EXPECT_EQ(Ask(Sized(0, first)), WithCrc({1, kPortionSized, 0}));  // again: taken once
    // Number 2 is refused while 1 is due, and the refusal leaves the transfer as it was: portion 1
    // is still taken next and ends the file.
    EXPECT_EQ(Ask(Sized(2, second)), WithCrc({1, kPortionSized | 0x80, kRefuseRequest}));
    EXPECT_EQ(Ask(Sized(1, second)), WithCrc({1, kPortionSized, 1}));
    EXPECT_EQ(device->ReadFile("f"), content);
    // States 5 data bytes but carries 2. Its CRC is right, so it is refused with an answer; a
    // wrong CRC would bring silence.
    Bytes badLength = {1, kPortionSized, 2, 5, 0, 1, 2};
    EXPECT_EQ(packets->Handle(WithCrc(badLength)),
              WithCrc({1, kPortionSized | 0x80, kRefuseRequest}));
}

TEST_F(PacketTest, PortionFaults) {
    struct Case {
        const char* what;
        FaultOptions faults;
        Bytes second;       // answer to portion 1
        Bytes secondAgain;  // answer when portion 1 comes again
    };
    // Portion numbers count from 0, so these faults hit the second of three portions, with a good
    // one before and after it. The 0xEB expected below is kPortionSized with 0x80 set.
    FaultOptions refuse, always, stale, wrong, drop;
    refuse.refusePortion = 1;
    always.refusePortion = 1;
    always.refusePortionAlways = true;
    stale.stalePortion = 1;
    wrong.wrongAddressPortion = 1;
    drop.dropLinePortion = 1;
    const Case cases[] = {
        {"refuse once", refuse, WithCrc({1, 0xEB, kRefuseCheck}), WithCrc({1, kPortionSized, 1})},
        {"refuse always", always, WithCrc({1, 0xEB, kRefuseCheck}),
         WithCrc({1, 0xEB, kRefuseCheck})},
        {"stale", stale, WithCrc({1, kPortionSized, 0}), WithCrc({1, kPortionSized, 1})},
        {"wrong address", wrong, WithCrc({2, kPortionSized, 1}), WithCrc({1, kPortionSized, 1})},
        // Lost with the line: not kept, so the same portion comes again as a new one.
        {"drop line", drop, {}, WithCrc({1, kPortionSized, 1})},
    };
    const Bytes content = Pattern(3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make({}, c.faults);
        packets->EnableLineDrop();
        ASSERT_FALSE(Ask(Header(3000, "f", password)).empty());
        for (std::uint8_t n = 0; n < 3; ++n) {
            const Bytes part(content.begin() + n * 1000, content.begin() + n * 1000 + 1000);
            const Bytes answer = Ask(Sized(n, part));
            if (n == 1) {
                EXPECT_EQ(answer, c.second);
                // The repeat shows whether the fault is spent: apart from "refuse always", the
                // device now confirms the portion as usual.
                EXPECT_EQ(Ask(Sized(n, part)), c.secondAgain);
            } else {
                EXPECT_EQ(answer, WithCrc({1, kPortionSized, n}));
            }
        }
        EXPECT_EQ(device->ReadFile("f"), content);  // the faults are in the answers only
        EXPECT_EQ(packets->LineDropped(), c.faults.dropLinePortion.has_value());
    }
}

TEST_F(PacketTest, RestartWithThePasswordAppliesTheUpdate) {
    DeviceProfile p;
    p.afterRestart = Version{12, 160};
    Make(p, {});
    ASSERT_FALSE(Ask(Header(1, "/flash/boot/x", password)).empty());
    ASSERT_FALSE(Ask(Sized(0, {7})).empty());
    Bytes wrong = {1, kRestart, 0};
    AddCounted(wrong, "x");
    EXPECT_EQ(Ask(WithCrc(wrong)), WithCrc({1, kRestart | 0x80, kRefusePassword}));
    // The profile here sets no version, so this is the default one; the refused restart must not
    // apply the update.
    EXPECT_EQ(device->CurrentVersion(), (Version{12, 150}));
    Bytes restart = {1, kRestart, 0};
    AddCounted(restart, password);
    EXPECT_EQ(Ask(WithCrc(restart)), WithCrc({1, kRestart}));
    EXPECT_EQ(device->CurrentVersion(), (Version{12, 160}));
}

TEST_F(PacketTest, AssemblerSplitsFramesByLengthAndEndsUnknownOnesAtAPause) {
    FrameAssembler assembler(*packets, std::chrono::milliseconds(50));
    const auto t0 = FrameAssembler::Clock::now();
    Bytes two = WithCrc({1, 0x60});
    const Bytes serial = WithCrc({1, kSerialNumber});
    two.insert(two.end(), serial.begin(), serial.end());
    // Three of the first frame's 4 bytes: nothing may come out. The second part holds its last
    // byte and the whole next frame, which must come out separately.
    assembler.Add(std::span(two).first(3), t0);
    EXPECT_FALSE(assembler.Next(t0));
    assembler.Add(std::span(two).subspan(3), t0);
    EXPECT_EQ(assembler.Next(t0), WithCrc({1, 0x60}));
    EXPECT_EQ(assembler.Next(t0), serial);
    // No length is known for function 0x42, so the frame ends when the line is quiet for 50 ms: 10
    // ms is too soon, 60 ms is enough.
    const Bytes unknown = {1, 0x42, 9, 9, 9};
    assembler.Add(unknown, t0);
    EXPECT_FALSE(assembler.Next(t0 + std::chrono::milliseconds(10)));
    EXPECT_EQ(assembler.Next(t0 + std::chrono::milliseconds(60)), unknown);
    EXPECT_TRUE(assembler.Empty());
}

TEST_F(PacketTest, AssemblerAtALineSpeedCompletesAFrameOnceItsLastByteArrived) {
    using std::chrono::milliseconds;
    const Bytes identify = WithCrc({1, 0x60});
    const Bytes serial = WithCrc({1, kSerialNumber});
    Bytes both = identify;
    both.insert(both.end(), serial.begin(), serial.end());
    // At 1 ms a byte, with the first byte counted as arrived at the read, 4 bytes read at 0 are
    // complete at 3. Two frames read together end at 3 and 7, but one read at 20, after a quiet
    // line, starts afresh and ends at 23.
    struct Case {
        const char* what;
        std::vector<std::pair<int, Bytes>> reads;  // ms after the start, bytes read then
        std::vector<int> complete;                 // ms after the start, per frame
    } const cases[] = {
        {"read at once", {{0, identify}}, {3}},
        {"a late byte counts from its arrival",
         {{0, {1, 0x60}}, {10, {identify[2], identify[3]}}},
         {11}},
        {"a frame read with the one before waits for it", {{0, both}}, {3, 7}},
        {"a burst after a quiet line counts from its read", {{0, identify}, {20, serial}}, {3, 23}},
        {"unknown length: a pause after the last byte", {{0, {1, 0x42, 9, 9, 9}}}, {4 + 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameAssembler assembler(*packets, milliseconds(50), milliseconds(1));
        const auto t0 = FrameAssembler::Clock::now();
        // The reads are added up front with their own times, so completion must follow from those
        // times and not from when Next is called.
        for (const auto& [at, bytes] : c.reads) assembler.Add(bytes, t0 + milliseconds(at));
        for (const int at : c.complete) {
            const auto complete = t0 + milliseconds(at);
            EXPECT_EQ(assembler.Due(), complete);
            EXPECT_FALSE(assembler.Next(complete - std::chrono::microseconds(1)));
            EXPECT_TRUE(assembler.Next(complete));
        }
        EXPECT_FALSE(assembler.Due());
    }
}

// An update's frames in the order the updater sends them, each named by the phase it belongs
// to: a package of three portions, its completion poll, a read-back and the restart.
struct SessionFrame {
    const char* phase;
    Bytes frame;
};

// The frames depend on their order, since portions need the header and the read opens the file
// they complete. Tests also pick frames by index: 4 is the header, 5 to 7 the portions.
std::vector<SessionFrame> UpdateSession(const std::string& password) {
    const Bytes content = Pattern(2500);
    const auto part = [&](int n) {
        return Bytes(content.begin() + n * 1000, content.begin() + std::min(2500, n * 1000 + 1000));
    };
    Bytes login = {1, kLogin, 0x28, 4};
    AddCounted(login, password);
    Bytes open = {1, kOpenRead};
    AddCounted(open, "\\flash\\package.tar");
    AddCounted(open, password);
    Bytes restart = {1, kRestart, 0};
    AddCounted(restart, password);
    return {{"identify", WithCrc({1, kIdentify})},
            {"serial", WithCrc({1, kSerialNumberEx})},
            {"login", WithCrc(login)},
            {"devinfo", WithCrc({1, kDeviceInfo, 0, 0, 0})},
            {"header", Header(2500, "\\flash\\package.tar", password)},
            {"portion-first", Sized(0, part(0))},
            {"portion-middle", Sized(1, part(1))},
            {"portion-last", Sized(2, part(2))},
            {"wait", WithCrc({1, kWaitReady})},
            {"read", WithCrc(open)},
            {"restart", WithCrc(restart)}};
}

// Every packet fault at every phase it fits: the answer to that phase's frame is damaged as the
// fault says, the frames before it are answered as without the fault, and after an answer fault
// the session goes on as without it.
TEST_F(PacketTest, PhaseFaultsStrikeTheFrameOfTheirPhase) {
    const std::vector<SessionFrame> session = UpdateSession(password);
    std::vector<Bytes> normal;
    // A run without faults on the fixture's own device gives the answers to compare with. None may
    // be empty, or a lost answer could not be told from a normal one.
    for (const SessionFrame& f : session) normal.push_back(Ask(f.frame));
    ASSERT_TRUE(
        std::all_of(normal.begin(), normal.end(), [](const Bytes& b) { return !b.empty(); }));

    const char* const kinds[] = {"crc",    "address", "truncate", "overlong", "stale",
                                 "silent", "drop",    "hold",     "restart",  "endless"};
    for (std::size_t at = 0; at < session.size(); ++at) {
        for (const char* what : kinds) {
            const std::string where = session[at].phase;
            if (!PacketFaultFits(where, what)) continue;
            SCOPED_TRACE(where + ":" + what);
            FaultOptions options;
            options.phaseFaults = {{where, what, 1}};
            Make({}, options);
            for (std::size_t i = 0; i < at; ++i) EXPECT_EQ(Ask(session[i].frame), normal[i]) << i;
            const Bytes& expected = normal[at];
            const Bytes got = Ask(session[at].frame);
            const std::string kind = what;
            if (kind == "crc") {
                ASSERT_EQ(got.size(), expected.size());
                EXPECT_FALSE(CrcMatches(got, CrcOrder::Device));
                EXPECT_TRUE(std::equal(got.begin(), got.end() - 2, expected.begin()));
            } else if (kind == "address") {
                ASSERT_EQ(got.size(), expected.size());
                EXPECT_EQ(got[0], 2);
                EXPECT_TRUE(CrcMatches(got, CrcOrder::Device));
                EXPECT_TRUE(std::equal(got.begin() + 1, got.end() - 2, expected.begin() + 1));
            } else if (kind == "truncate") {
                EXPECT_EQ(got, Bytes(expected.begin(), expected.end() - 2));
            } else if (kind == "overlong") {
                ASSERT_GT(got.size(), expected.size());
                EXPECT_EQ(Bytes(got.begin(), got.begin() + expected.size()), expected);
            } else if (kind == "stale") {
                ASSERT_EQ(got.size(), expected.size());
                // The number before the right one, with a fresh CRC so that nothing but the number
                // gives it away. The cast makes 0 wrap to 255.
                EXPECT_EQ(got[2], static_cast<std::uint8_t>(expected[2] - 1));
                EXPECT_TRUE(CrcMatches(got, CrcOrder::Device));
            } else if (kind == "hold") {
                EXPECT_EQ(got, expected);
                EXPECT_TRUE(packets->TakeHold());
            } else {
                EXPECT_TRUE(got.empty());
            }
            EXPECT_EQ(packets->LineDropped(), kind == "drop");
            // An endless stream instead of the answer: the link sends it, the frame is not
            // handled (the file of a portion stays as it was).
            EXPECT_EQ(packets->TakeFlood(), kind == "endless");
            EXPECT_FALSE(packets->TakeFlood());
            if (kind == "endless" && where == "portion-last") {
                EXPECT_FALSE(device->ReadFile("\\flash\\package.tar"));
            }
            EXPECT_EQ(device->Summary()["early_restarts"], kind == "restart" ? 1 : 0);
            EXPECT_EQ(faults->RestartCount(), kind == "restart" ? 1 : 0);
            // These kinds leave the frame without an answer, and the session is not carried on;
            // the others change the answer alone, so the rest must go as normal.
            if (kind == "silent" || kind == "drop" || kind == "restart" || kind == "endless") {
                continue;
            }
            for (std::size_t i = at + 1; i < session.size(); ++i) {
                EXPECT_EQ(Ask(session[i].frame), normal[i]) << i;
            }
            EXPECT_FALSE(packets->TakeHold());
        }
    }
}

// A fault with a count strikes the repeats of its frame until used up; "always" never is. A
// restart loses the file being received: its next portion is out of order.
TEST_F(PacketTest, PhaseFaultCountsAndTheFileLostWithARestart) {
    const std::vector<SessionFrame> session = UpdateSession(password);
    FaultOptions options;
    options.phaseFaults = {{"portion-first", "crc", 2}, {"portion-middle", "truncate", 0}};
    Make({}, options);
    for (std::size_t i = 0; i < 5; ++i) ASSERT_FALSE(Ask(session[i].frame).empty());
    EXPECT_FALSE(CrcMatches(Ask(session[5].frame), CrcOrder::Device));
    EXPECT_FALSE(CrcMatches(Ask(session[5].frame), CrcOrder::Device));  // repeated: again
    EXPECT_TRUE(CrcMatches(Ask(session[5].frame), CrcOrder::Device));   // used up
    // A portion's normal answer is 5 bytes, and without its CRC 3 are left, at each of the
    // repeats.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(session[6].frame).size(), 3u);

    options.phaseFaults = {{"portion-middle", "restart", 1}};
    Make({}, options);
    for (std::size_t i = 0; i < 6; ++i) ASSERT_FALSE(Ask(session[i].frame).empty());
    EXPECT_TRUE(Ask(session[6].frame).empty());
    // The restart came while portion 1 was due and the transfer is gone, so portion 2 has nothing
    // to continue.
    EXPECT_EQ(Ask(session[7].frame), WithCrc({1, kPortionSized | 0x80, kRefuseRequest}));
    EXPECT_FALSE(device->ReadFile("\\flash\\package.tar"));
}

}  // namespace
}  // namespace kviron::sim
