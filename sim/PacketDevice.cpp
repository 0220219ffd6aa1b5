/*
 * Plays the device's side of the packet protocol. FrameAssembler cuts incoming bytes into frames
 * with the help of FrameLength, and Handle turns one frame into the answer to send, or into
 * silence. Handle checks CRC and address, lets planned faults strike, has Dispatch or Portion
 * build a payload, and wraps it in address and CRC. The file being received and the file being
 * read persist between frames until replaced or lost in a restart. The length of some portions
 * follows from the upload, so each frame must be handled before the next is cut.
 */
#include "sim/PacketDevice.h"

#include <algorithm>
#include <cstdio>

#include "platform/TextEncoding.h"

namespace kviron::sim {
namespace {

// Bounds for the assembler: a computed length above 2048 + 16 = 2064 is not waited for, and more
// than 4096 buffered bytes are released at once.
constexpr std::size_t kMaxFrame = 2048;
// The most file bytes in one read answer; portions of an upload have their own size, see
// PortionSize.
constexpr std::size_t kReadPortionSize = 1000;

// Reads the request data field by field; any read past the end marks it bad.
class Fields {
  public:
    // The data is only viewed, so the frame must outlive the reader.
    explicit Fields(std::span<const std::uint8_t> data) : data_(data) {}
    // A missing byte reads as 0 and sets a lasting mark, so a caller can read all its fields in a
    // row and ask Complete once at the end.
    std::uint8_t Byte() {
        if (position_ >= data_.size()) return Bad();
        return data_[position_++];
    }
    // Least significant byte first: 10 02 gives 0x0210 = 528. At most four bytes fit the result.
    std::uint32_t Little(int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return value;
    }
    // One length byte and then that many characters, so at most 255. The length is checked before
    // the copy; one that runs past the data gives an empty text and the bad mark.
    std::string Counted() {
        const std::size_t length = Byte();
        if (bad_ || position_ + length > data_.size()) {
            bad_ = true;
            return {};
        }
        std::string text(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                         data_.begin() + static_cast<std::ptrdiff_t>(position_ + length));
        position_ += length;
        return text;
    }
    // Takes all that is left, so a later Complete fails only if an earlier field was missing.
    std::span<const std::uint8_t> Rest() {
        const auto rest = data_.subspan(position_);
        position_ = data_.size();
        return rest;
    }
    // True when every field was there and nothing is left over.
    bool Complete() const { return !bad_ && position_ == data_.size(); }

  private:
    std::uint8_t Bad() {
        bad_ = true;
        return 0;
    }
    std::span<const std::uint8_t> data_;
    // Never exceeds the data size, which keeps the subspan in Rest valid.
    std::size_t position_ = 0;
    bool bad_ = false;
};

const char* FunctionName(std::uint8_t function) {
    switch (function) {
        case kIdentify:
            return "identify";
        case kSerialNumber:
            return "serial_number";
        case kSerialNumberEx:
            return "serial_number_ex";
        case kLogin:
            return "login";
        case kDeviceInfo:
            return "device_info";
        case kOpenRead:
            return "open_read";
        case kReadPortion:
            return "read_portion";
        case kFileHeader:
            return "file_header";
        case kFileHeaderMd5:
            return "file_header_md5";
        case kPortion:
            return "portion";
        case kPortionSized:
            return "portion_sized";
        case kWaitReady:
            return "wait_ready";
        case kRestart:
            return "restart";
    }
    return "unknown";
}

// The reverse of Fields::Little: 528 in two bytes becomes 10 02. Bytes of the value above the
// given count are dropped.
void PutLittle(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A refusal repeats the function code with its top bit set, so 0x05 would become 0x85, followed by
// the reason. Handle tells refusals from acknowledgements by that bit.
std::vector<std::uint8_t> Refusal(std::uint8_t function, RefusalCode code) {
    return {static_cast<std::uint8_t>(function | 0x80), code};
}

// A text from the device's side as the transcript shows it.
std::string Shown(const std::string& cp1251) {
    return Windows1251ToUtf8(cp1251);
}

}  // namespace

std::string HexBytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const std::uint8_t b : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", b);
        if (!text.empty()) text += ' ';
        text += pair;
    }
    return text;
}

// Starts from the present restart count, so only a restart after this point discards a transfer.
PacketDevice::PacketDevice(Device& device, Faults& faults, Transcript& transcript, std::string link)
    : device_(device),
      faults_(faults),
      transcript_(transcript),
      link_(std::move(link)),
      restartCount_(faults.RestartCount()) {}

// A version number below 3 * 65536 = 196608 means portions of 128 bytes, any other 1000. It is
// asked anew each time and so follows the device's current version.
std::size_t PacketDevice::PortionSize() const {
    return device_.CurrentVersion().Number() < 3 * 65536 ? 128 : 1000;
}

// The length of the whole frame, including address, function and the two CRC bytes. No value means
// that it cannot be told: too few bytes yet, an unknown function, or a portion that does not fit
// the upload. The assembler then relies on a pause in the input.
std::optional<std::size_t> PacketDevice::FrameLength(std::span<const std::uint8_t> b) const {
    if (b.size() < 2) return std::nullopt;
    // Each case needs the bytes up to the last length field it reads.
    const auto at = [&](std::size_t i) -> std::optional<std::size_t> {
        if (i >= b.size()) return std::nullopt;
        return b[i];
    };
    switch (b[1]) {
        case kIdentify:
        case kSerialNumber:
        case kSerialNumberEx:
        case kWaitReady:
            return 4;
        case kDeviceInfo:
            // Address, function, three data bytes and CRC: 2 + 3 + 2 = 7.
            return 7;
        case kReadPortion:
            return 5;
        case kLogin:
            // Two bytes precede the password's length at index 4; a password of 8 characters makes
            // a frame of 7 + 8 = 15 bytes.
            if (const auto l = at(4)) return 7 + *l;
            return std::nullopt;
        case kRestart:
            if (const auto l = at(3)) return 6 + *l;
            return std::nullopt;
        case kOpenRead: {
            // The place of the second length depends on the first. With a name of 5 and a password
            // of 4 characters it is at index 3 + 5 = 8, and the frame has 6 + 5 + 4 = 15 bytes.
            const auto l1 = at(2);
            const auto l2 = l1 ? at(3 + *l1) : std::nullopt;
            if (l2) return 6 + *l1 + *l2;
            return std::nullopt;
        }
        case kFileHeader: {
            // The four size bytes come first, which moves the name's length to index 6.
            const auto l1 = at(6);
            const auto l2 = l1 ? at(7 + *l1) : std::nullopt;
            if (l2) return 10 + *l1 + *l2;
            return std::nullopt;
        }
        case kFileHeaderMd5: {
            // As for the plain header, with one more byte before the size and a third counted text
            // at the end.
            const auto l1 = at(7);
            const auto l2 = l1 ? at(8 + *l1) : std::nullopt;
            const auto l3 = l2 ? at(9 + *l1 + *l2) : std::nullopt;
            if (l3) return 12 + *l1 + *l2 + *l3;
            return std::nullopt;
        }
        case kPortionSized:
            // The portion states its own length, low byte first; the other 7 bytes are address,
            // function, number, the length field and CRC.
            if (b.size() >= 5) return 7 + (b[3] | (b[4] << 8));
            return std::nullopt;
        case kPortion: {
            // This form carries no length, so it is derived from the upload: a repeat is as long
            // as the last portion, a new one is full or holds the remainder. A file of 300 bytes
            // in portions of 128 comes as 128, 128 and 44, in frames of 133, 133 and 49 bytes.
            // Numbers wrap from 255 to 0.
            const auto number = at(2);
            if (!upload_ || !number) return std::nullopt;
            if (static_cast<int>(*number) == upload_->lastNumber) return 5 + upload_->lastLength;
            if (*number != ((upload_->lastNumber + 1) & 0xFF)) return std::nullopt;
            const std::size_t left = upload_->size - upload_->bytes.size();
            return 5 + std::min(PortionSize(), left);
        }
    }
    return std::nullopt;
}

// Returns the answer frame, or nothing when the peer is to get no reply. Faults are taken only
// after the CRC and address checks, so a damaged or foreign frame does not use one up. Activity is
// noted even for frames that are then ignored.
std::vector<std::uint8_t> PacketDevice::Handle(std::span<const std::uint8_t> frame) {
    device_.NoteActivity();
    const CrcOrder order =
        faults_.Options().standardCrcOnly ? CrcOrder::Standard : CrcOrder::Device;
    // One transcript record for the frame, filled in along the way and written once on whichever
    // path leaves the method.
    nlohmann::json line = {{"role", link_}, {"frame_length", frame.size()}};
    // Four bytes are the least a frame can have: address, function and CRC. The size test also
    // keeps the subtraction of 4 before Dispatch from wrapping.
    if (frame.size() < 4 || !CrcMatches(frame, order)) {
        // Only the address and function: the rest of a frame may carry a password.
        line["frame"] = HexBytes(frame.first(std::min<std::size_t>(frame.size(), 2)));
        line["ignored"] = "crc";
        transcript_.Write(line);
        return {};
    }
    const std::uint8_t function = frame[1];
    line["function"] = FunctionName(function);
    line["code"] = HexBytes(frame.subspan(1, 1));
    if (frame[0] != static_cast<std::uint8_t>(device_.Address())) {
        line["ignored"] = "address";
        line["address"] = frame[0];
        transcript_.Write(line);
        return {};
    }
    // Compared here because a restart may have come through another link. It must precede
    // TakePhaseFault, which judges a portion by the upload.
    if (faults_.RestartCount() != restartCount_) {
        // The device restarted since: a file it was receiving or reading is gone.
        restartCount_ = faults_.RestartCount();
        upload_.reset();
        reading_.reset();
    }
    if (faults_.TakeSilent()) {
        line["ignored"] = "silent";
        transcript_.Write(line);
        return {};
    }
    const std::optional<Strike> strike = TakePhaseFault(frame);
    const std::string phaseFault = strike ? strike->what : std::string();
    if (strike) {
        faults_.Report(*strike);
        line["fault"] = phaseFault;
        line["where"] = strike->where;
    }
    if (phaseFault == "silent" || phaseFault == "drop" || phaseFault == "restart" ||
        phaseFault == "endless") {
        // Neither handled nor answered: the device is mute, the line or connection lost, the
        // device restarting (every link sees it by the restart count), or babbling endlessly
        // (the link floods the peer).
        transcript_.Write(line);
        if (phaseFault == "drop") lineDropped_ = true;
        if (phaseFault == "endless") flood_ = true;
        if (phaseFault == "restart") {
            faults_.BeginRestart();
            device_.RestartEarly();
            // The new count is adopted at once, so the next frame does not take this same restart
            // for another one.
            restartCount_ = faults_.RestartCount();
            upload_.reset();
            reading_.reset();
        }
        return {};
    }
    // Strips two bytes in front and the CRC behind: a login frame of 15 bytes leaves 11 of data.
    Answer answer = Dispatch(function, frame.subspan(2, frame.size() - 4));
    line["fields"] = std::move(answer.fields);
    // This must return before the payload is looked at, because Portion leaves it empty for a
    // dropped line.
    if (answer.fault == PortionFault::DropLine) {
        line["fault"] = "drop_line";
        transcript_.Write(line);
        lineDropped_ = true;
        return {};
    }

    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(device_.Address()));
    // Changed before the CRC is computed, so the peer receives an intact frame from a wrong
    // address.
    if (answer.fault == PortionFault::WrongAddress || phaseFault == "address") {
        out[0] = static_cast<std::uint8_t>(out[0] + 1);
    }
    const bool acknowledged = (answer.payload[0] & 0x80) == 0;
    // Makes the answer to portion 7 name portion 6, and 0 become 255. The phase fault spares
    // refusals, whose second byte is the reason, and a payload of one byte has nothing to change.
    if ((answer.fault == PortionFault::Stale || (phaseFault == "stale" && acknowledged)) &&
        answer.payload.size() > 1) {
        answer.payload[1] = static_cast<std::uint8_t>(answer.payload[1] - 1);
    }
    out.insert(out.end(), answer.payload.begin(), answer.payload.end());
    std::uint8_t crc[2];
    // Covers the address and payload as altered above; the faults that follow damage the finished
    // frame instead.
    PutCrc(Crc16Modbus(out), order, crc);
    out.insert(out.end(), crc, crc + 2);
    if (phaseFault == "crc") out.back() ^= 0x5A;
    // Cuts off just the two CRC bytes.
    if (phaseFault == "truncate") out.resize(out.size() - 2);
    if (phaseFault == "overlong") {
        static constexpr std::uint8_t kGarbage[] = {0xA5, 0x5A, 0x00, 0xFF, 0x13, 0x37, 0xC3, 0x3C};
        out.insert(out.end(), std::begin(kGarbage), std::end(kGarbage));
    }
    // Assigned for every answered frame, so a hold does not carry over to the next answer.
    hold_ = phaseFault == "hold";

    line["answer"] = (answer.payload[0] & 0x80) != 0 ? "refused" : "ack";
    if (answer.fault != PortionFault::None) {
        // Indexed by the value of PortionFault, so the order here must match that enum.
        static const char* const kFaults[] = {"", "refuse", "stale", "wrong_address", "drop_line"};
        line["fault"] = kFaults[static_cast<int>(answer.fault)];
    }
    line["answer_length"] = out.size();
    // Longer answers are recorded by length alone, which keeps file contents from swelling the
    // transcript.
    if (out.size() <= 32) line["answer_bytes"] = HexBytes(out);
    transcript_.Write(line);
    return out;
}

// Maps a request to the phase it belongs to and takes the fault planned for that phase, if there
// is one. Portions need more than the function code: their place in the file decides.
std::optional<Strike> PacketDevice::TakePhaseFault(std::span<const std::uint8_t> frame) {
    if (faults_.Options().phaseFaults.empty()) return std::nullopt;
    switch (frame[1]) {
        case kIdentify:
            return faults_.TakePhase("identify");
        case kSerialNumber:
        case kSerialNumberEx:
            return faults_.TakePhase("serial");
        case kLogin:
            return faults_.TakePhase("login");
        case kDeviceInfo:
            return faults_.TakePhase("devinfo");
        case kFileHeader:
        case kFileHeaderMd5:
            return faults_.TakePhase("header");
        case kWaitReady:
            return faults_.TakePhase("wait");
        case kOpenRead:
        case kReadPortion:
            return faults_.TakePhase("read");
        case kRestart:
            return faults_.TakePhase("restart");
        case kPortion:
        case kPortionSized:
            break;
        default:
            return std::nullopt;
    }
    // Where in its file this portion lies: a new one follows the bytes taken, a repeated one is
    // the last taken.
    const std::size_t overhead = frame[1] == kPortionSized ? 7 : 5;
    // The 5 bytes of overhead are address, function, number and CRC; a stated length adds 2. A
    // shorter frame would make the subtraction below wrap.
    if (!upload_ || frame.size() < overhead) return std::nullopt;
    const Upload& u = *upload_;
    const int number = frame[2];
    const std::size_t length = frame.size() - overhead;
    std::size_t offset = 0;
    // These tests mirror the ones in Portion, which runs later; if they drift apart, a fault may
    // be spent on a portion that is then refused.
    if (number == u.lastNumber && length == u.lastLength) {
        offset = u.bytes.size() - u.lastLength;
    } else if (number == ((u.lastNumber + 1) & 0xFF) && !u.result) {
        offset = u.bytes.size();
    } else {
        return std::nullopt;
    }
    const bool first = faults_.IsFirstFile(u.name);
    std::optional<Strike> strike;
    if (first && offset == 0) strike = faults_.TakePhase("portion-first");
    // True for the one stretch that contains the middle byte. In a file of 1000 bytes sent in
    // portions of 128, that is the portion at 384, as 384 <= 500 < 512. A repeat of it matches
    // again.
    if (!strike && first && offset <= u.size / 2 && u.size / 2 < offset + length) {
        strike = faults_.TakePhase("portion-middle");
    }
    // A small file may fit several of these phases with one portion; testing for an earlier strike
    // takes only one fault per frame.
    if (!strike && IsClosingFile(u.name) && offset + length == u.size) {
        strike = faults_.TakePhase("portion-last");
    }
    return strike;
}

// Builds the payload for one request, without address and CRC. Each case reads its fields, refuses
// data that is short or too long, checks the password if the request carries one, and only then
// changes any state.
PacketDevice::Answer PacketDevice::Dispatch(std::uint8_t function,
                                            std::span<const std::uint8_t> data) {
    Answer a;
    Fields in(data);
    // Keeps the fields gathered so far, so the transcript also shows what a refused request asked
    // for.
    const auto refuse = [&](RefusalCode code, const char* why) {
        a.payload = Refusal(function, code);
        a.fields["refusal"] = why;
        return a;
    };
    const auto passwordOk = [&](const std::string& password) {
        return device_.PasswordAccepted(password);
    };
    switch (function) {
        case kIdentify: {
            if (!in.Complete()) return refuse(kRefuseRequest, "data");
            const Version v = device_.CurrentVersion();
            // The two flags are independent bits; with both set the byte is 0xC0.
            const std::uint8_t flags = static_cast<std::uint8_t>((device_.Debug() ? 0x80 : 0) |
                                                                 (device_.Special() ? 0x40 : 0));
            a.payload = {function,
                         static_cast<std::uint8_t>(v.major),
                         static_cast<std::uint8_t>(v.minor),
                         flags,
                         0,
                         0,
                         0,
                         0,
                         0,
                         0};
            a.fields["version"] = v.Text();
            return a;
        }
        case kSerialNumber:
        case kSerialNumberEx: {
            if (!in.Complete()) return refuse(kRefuseRequest, "data");
            const auto serial = device_.SerialBytes();
            a.payload = {function};
            if (function == kSerialNumberEx) {
                std::string build = device_.BuildText();
                build.resize(std::min<std::size_t>(build.size(), 1000));
                // The length counts four bytes of serial number plus the build text, which was cut
                // to 1000 above, so it is at most 1004. SerialBytes must therefore yield four
                // bytes.
                PutLittle(a.payload, static_cast<std::uint32_t>(4 + build.size()), 2);
                a.payload.insert(a.payload.end(), serial.begin(), serial.end());
                a.payload.insert(a.payload.end(), build.begin(), build.end());
            } else {
                a.payload.insert(a.payload.end(), serial.begin(), serial.end());
            }
            a.fields["serial_number"] = device_.SerialText();
            return a;
        }
        case kLogin: {
            const std::uint8_t constant = in.Byte();
            const std::uint8_t linkByte = in.Byte();
            const std::string password = in.Counted();
            if (!in.Complete()) return refuse(kRefuseRequest, "data");
            // Both bytes are recorded but not checked. The password is deliberately absent from
            // the fields, as they go to the transcript.
            a.fields = {{"constant", constant}, {"link_byte", linkByte}};
            if (!passwordOk(password)) return refuse(kRefusePassword, "password");
            a.payload = {function};
            return a;
        }
        case kDeviceInfo: {
            // Read only so that Complete can confirm three bytes were sent; their value does not
            // matter.
            in.Little(3);
            if (!in.Complete()) return refuse(kRefuseRequest, "data");
            const std::string text = device_.DeviceInfoText();
            a.payload = {function, 0, 0, 0};
            PutLittle(a.payload, static_cast<std::uint32_t>(text.size()), 2);
            a.payload.insert(a.payload.end(), text.begin(), text.end());
            a.fields["text"] = Shown(text);
            return a;
        }
        case kOpenRead: {
            const std::string name = in.Counted();
            const std::string password = in.Counted();
            if (!in.Complete()) return refuse(kRefuseRequest, "data");
            a.fields["name"] = Shown(name);
            // Checked before the open file is replaced, so a refused open leaves an earlier read
            // as it was.
            if (!passwordOk(password)) return refuse(kRefusePassword, "password");
            // A file the device does not hold opens with the size 0.
            reading_.emplace();
            reading_->bytes = device_.ReadFile(name).value_or(std::vector<std::uint8_t>{});
            a.payload = {function};
            PutLittle(a.payload, static_cast<std::uint32_t>(reading_->bytes.size()), 4);
            a.fields["size"] = reading_->bytes.size();
            return a;
        }
        case kReadPortion: {
            const std::uint8_t number = in.Byte();
            if (!in.Complete()) return refuse(kRefuseRequest, "data");
            a.fields["number"] = number;
            if (!reading_) return refuse(kRefuseRequest, "no file open");
            Reading& r = *reading_;
            // The first request may carry any number; after that only the next number or the last
            // one is valid. The position moves when the next portion is asked for, not when one is
            // sent, so a repeat returns the same bytes. A file of 2500 bytes gives 1000, 1000, 500
            // and then 0.
            if (r.lastNumber < 0 || number == ((r.lastNumber + 1) & 0xFF)) {
                if (r.lastNumber >= 0) r.position += r.length;
                r.length = std::min(kReadPortionSize,
                                    r.bytes.size() - std::min(r.position, r.bytes.size()));
                r.lastNumber = number;
            } else if (number != r.lastNumber) {
                return refuse(kRefuseRequest, "portion out of order");
            }
            a.payload = {function, number};
            PutLittle(a.payload, static_cast<std::uint32_t>(r.length), 2);
            const auto begin = r.bytes.begin() + static_cast<std::ptrdiff_t>(r.position);
            a.payload.insert(a.payload.end(), begin, begin + static_cast<std::ptrdiff_t>(r.length));
            a.fields["length"] = r.length;
            return a;
        }
        case kFileHeader:
        case kFileHeaderMd5: {
            // The MD5 form has one more byte before the size; it is skipped.
            if (function == kFileHeaderMd5) in.Byte();
            const std::uint32_t size = in.Little(4);
            const std::string name = in.Counted();
            const std::string password = in.Counted();
            std::optional<std::string> md5;
            if (function == kFileHeaderMd5) md5 = in.Counted();
            if (!in.Complete()) return refuse(kRefuseRequest, "data");
            a.fields = {{"size", size}, {"name", Shown(name)}};
            if (md5) a.fields["md5"] = Shown(*md5);
            if (!passwordOk(password)) return refuse(kRefusePassword, "password");
            faults_.IsFirstFile(name);  // the upload order decides which file is the first
            // A new header discards whatever upload was there, finished or not.
            upload_.emplace();
            upload_->name = name;
            upload_->size = size;
            upload_->md5 = md5;
            upload_->bytes.reserve(size);
            // An empty file needs no portion to complete it, so it is stored here; otherwise
            // wait-ready would keep refusing it as not whole.
            if (size == 0) upload_->result = device_.StoreWhole(name, {}, md5);
            a.payload = {function};
            return a;
        }
        case kPortion:
        case kPortionSized:
            return Portion(function, data);
        case kWaitReady: {
            if (!in.Complete()) return refuse(kRefuseRequest, "data");
            // With no upload the answer is an immediate acknowledgement. With one, this is where
            // the peer learns whether the file was stored, since the last portion is acknowledged
            // even when the check failed.
            if (upload_) {
                a.fields["name"] = Shown(upload_->name);
                if (!upload_->result) return refuse(kRefuseCheck, "file not whole");
                if (!upload_->result->ok)
                    return refuse(kRefuseCheck, upload_->result->message.c_str());
            }
            a.payload = {function};
            return a;
        }
        case kRestart: {
            in.Byte();
            const std::string password = in.Counted();
            if (!in.Complete()) return refuse(kRefuseRequest, "data");
            if (!passwordOk(password)) return refuse(kRefusePassword, "password");
            a.payload = {function};
            // The acknowledgement still goes out, as Handle frames the payload after this call
            // returns.
            device_.Restart();
            return a;
        }
    }
    return refuse(kRefuseUnknownFunction, "unknown function");
}

// Takes one piece of the current upload. It is either the next in sequence, which is kept, or a
// repeat of the last, which is only answered again; everything else is refused without touching
// the upload.
PacketDevice::Answer PacketDevice::Portion(std::uint8_t function,
                                           std::span<const std::uint8_t> data) {
    Answer a;
    Fields in(data);
    const std::uint8_t number = in.Byte();
    std::size_t length = 0;
    if (function == kPortionSized) length = in.Little(2);
    const std::span<const std::uint8_t> bytes = in.Rest();
    a.fields = {{"number", number}, {"length", bytes.size()}};
    const auto refuse = [&](RefusalCode code, const char* why) {
        a.payload = Refusal(function, code);
        a.fields["refusal"] = why;
        return a;
    };
    // A stated length must equal the bytes that came; in the plain form whatever the frame holds
    // is the portion.
    if (!in.Complete() || (function == kPortionSized && length != bytes.size())) {
        return refuse(kRefuseRequest, "data");
    }
    if (!upload_) return refuse(kRefuseRequest, "no file header");
    Upload& u = *upload_;
    // Number and length identify a repeat; the contents are not compared.
    if (number == u.lastNumber && bytes.size() == u.lastLength) {
        a.fields["repeated"] = true;  // taken already: acknowledged again, not stored twice
        // The count was raised when this portion was taken, so its own index is one less.
        a.fault = faults_.TakePortionFault(u.portions - 1);
    } else if (number == ((u.lastNumber + 1) & 0xFF) && !u.result &&
               bytes.size() <= u.size - u.bytes.size()) {
        // Returns before anything is recorded, so the same number still counts as new if the
        // upload goes on later.
        if (lineDrop_ && faults_.TakeDropLine(u.portions)) {
            a.fault = PortionFault::DropLine;  // lost with the line: neither kept nor answered
            return a;
        }
        // The condition above admits no more than the bytes still missing, so the buffer never
        // outgrows the announced size and that subtraction cannot wrap.
        u.bytes.insert(u.bytes.end(), bytes.begin(), bytes.end());
        u.lastNumber = number;
        u.lastLength = bytes.size();
        // Passes this portion's index and then counts it. The bytes are kept whatever fault comes
        // back.
        a.fault = faults_.TakePortionFault(u.portions++);
        if (u.bytes.size() == u.size) {
            // Once a result is set no new portion is accepted, only repeats of the last.
            u.result = device_.StoreWhole(u.name, u.bytes, u.md5, faults_.TakeStoreDamage(u.name));
            a.fields["file_whole"] = true;
            if (!u.result->ok) a.fields["check"] = u.result->message;
        }
    } else {
        return refuse(kRefuseRequest, "portion out of order");
    }
    // Replaces just the answer: the bytes are already kept, so the peer's next attempt with this
    // portion is treated as a repeat.
    if (a.fault == PortionFault::Refuse) {
        const PortionFault fault = a.fault;
        refuse(kRefuseCheck, "fault");
        a.fault = fault;
        return a;
    }
    a.payload = {function, number};
    return a;
}

void FrameAssembler::Add(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    for (const std::uint8_t b : bytes) {
        // Gives each byte its own arrival time, at least one byte time after the previous, as a
        // real line would deliver it. With a byte time of 1 ms, three bytes read at 100 ms count
        // as arriving at 100, 101 and 102, and a byte read at 101 as arriving at 103.
        last_ = std::max(now, last_ + byteTime_);
        buffer_.push_back(b);
        arrived_.push_back(last_);
    }
}

std::optional<std::pair<std::size_t, FrameAssembler::Clock::time_point>> FrameAssembler::Pending()
    const {
    // Finds how many bytes the next frame takes and from when it may be taken.
    if (buffer_.empty()) return std::nullopt;
    const std::optional<std::size_t> length = device_.FrameLength(buffer_);
    if (length && *length <= kMaxFrame + 16 && buffer_.size() >= *length) {
        // The frame is due when its last byte arrives; bytes behind it stay for the next one.
        return std::pair(*length, arrived_[*length - 1]);
    }
    // Input that never pauses and forms no frame is cut off here, so it cannot pile up without
    // end.
    if (buffer_.size() > 2 * kMaxFrame) return std::pair(buffer_.size(), arrived_.back());
    // Length unknown or bytes missing: everything buffered counts as one frame once the line has
    // been quiet for gap_. More input moves that moment back.
    return std::pair(buffer_.size(), arrived_.back() + gap_);
}

std::optional<FrameAssembler::Clock::time_point> FrameAssembler::Due() const {
    if (const auto pending = Pending()) return pending->second;
    return std::nullopt;
}

// Yields at most one frame per call, so call it until it returns nothing, handling each frame in
// between.
std::optional<std::vector<std::uint8_t>> FrameAssembler::Next(Clock::time_point now) {
    const auto pending = Pending();
    if (!pending || now < pending->second) return std::nullopt;
    const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(pending->first);
    std::vector<std::uint8_t> frame(buffer_.begin(), end);
    buffer_.erase(buffer_.begin(), end);
    // Erased in step with the buffer: each byte's time must stay at the same index as the byte.
    arrived_.erase(arrived_.begin(),
                   arrived_.begin() + static_cast<std::ptrdiff_t>(pending->first));
    return frame;
}

}  // namespace kviron::sim
