/*
 * Builds the items of an update and decides whether the device already holds the same bytes. A
 * stored file is digested before it becomes an item, while a file from disk is taken unchecked. A
 * copy from the device is judged whole by CompareWithDeviceCopy, or in pieces by DeviceCopyCheck,
 * where Take runs for each piece and Finish gives the verdict; both write FDone. Gzip content is
 * unpacked into write-only sinks, so its plain form need not be held. Both comparisons move the
 * item's content stream and put it back when done.
 */
#include "package/resfileitem.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "package/gzipfile.h"
#include "package/md5.h"
#include "package/strfunc.h"
#include "platform/Error.h"
#include "platform/ProgramResources.h"

namespace kviron {

namespace {

constexpr std::string_view kDigestMismatch =
    "Контрольная сумма не совпадает! Файл обновления повреждён";

// A write-only stream that digests what is written to it, so unpacked content is verified
// without keeping a copy.
class Md5Sink : public Stream {
  public:
    Md5Sink() { Md5Init(context_); }
    std::size_t Read(std::span<std::uint8_t>) override {
        throw Error(ErrorKind::Io, "Поток только для записи");
    }
    void Write(std::span<const std::uint8_t> data) override {
        while (!data.empty()) {
            // Md5Update takes a 32-bit length, so a longer span goes in pieces of at most 1 GiB:
            // 2.5 GiB makes three calls.
            const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
            Md5Update(context_, data.data(), static_cast<std::uint32_t>(n));
            data = data.subspan(n);
            size_ += static_cast<std::int64_t>(n);
        }
    }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        if (offset == 0 && origin != SeekOrigin::Begin) return size_;
        throw Error(ErrorKind::Io, "Поток только для записи");
    }
    std::int64_t Size() const override { return size_; }
    Md5Digest Finish() { return Md5Final(context_); }

  private:
    Md5Context context_{};
    std::int64_t size_ = 0;
};

// A write-only stream that compares what is written to it with expected bytes.
class CompareSink : public Stream {
  public:
    explicit CompareSink(std::span<const std::uint8_t> expected) : expected_(expected) {}
    std::size_t Read(std::span<std::uint8_t>) override {
        throw Error(ErrorKind::Io, "Поток только для записи");
    }
    void Write(std::span<const std::uint8_t> data) override {
        // position_ never passes the expected size, so the subtraction cannot wrap, and testing
        // the length first keeps std::equal inside the expected bytes.
        if (data.size() > expected_.size() - position_ ||
            !std::equal(data.begin(), data.end(), expected_.begin() + position_)) {
            equal_ = false;
            position_ = expected_.size();
            return;
        }
        position_ += data.size();
    }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        if (offset == 0 && origin != SeekOrigin::Begin) return static_cast<std::int64_t>(position_);
        throw Error(ErrorKind::Io, "Поток только для записи");
    }
    std::int64_t Size() const override { return static_cast<std::int64_t>(position_); }
    // A matching start is not enough: 7 correct bytes of 10 leave equal_ true but position_ at 7.
    bool Equal() const { return equal_ && position_ == expected_.size(); }

  private:
    std::span<const std::uint8_t> expected_;
    std::size_t position_ = 0;
    bool equal_ = true;
};

// True when the stream's content, read from its start, equals `expected`; the position is
// restored.
bool StreamEquals(Stream& stream, std::span<const std::uint8_t> expected) {
    const std::int64_t saved = stream.Position();
    stream.SetPosition(0);
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t offset = 0;
    bool equal = true;
    while (equal) {
        const std::size_t n = stream.Read(buffer);
        if (n == 0) break;
        equal = n <= expected.size() - offset &&
                std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n),
                           expected.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += n;
    }
    stream.SetPosition(saved);
    return equal && offset == expected.size();
}

}  // namespace

std::string VersionText(std::int32_t major, std::int32_t minor) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d", major, minor);
    return text;
}

// In "2.15.kernel.img", 2 and 15 fill Ver[0] and Ver[1], "kernel" is no number and ends the loop,
// and Name becomes "kernel.img". Unfilled numbers stay 0.
FileVerRec ParseFileVer(std::string_view text) {
    FileVerRec result;
    std::string_view rest = text;
    for (std::size_t k = 0; k < result.Ver.size() && !rest.empty(); ++k) {
        const std::size_t stop = rest.find('.');
        if (stop == std::string_view::npos) break;
        std::string_view digits = rest.substr(0, stop);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::int32_t value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Text left after the digits, as in "12a.", or a value beyond 32 bits ends the parse. rest
        // is not yet shortened, so the refused group opens the name.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            value == -1) {
            break;
        }
        result.Ver[k] = value;
        rest.remove_prefix(stop + 1);
    }
    result.Name = std::string(rest);
    return result;
}

bool NameEndsWith(std::string_view name, std::string_view ending) {
    return name.size() >= ending.size() &&
           EqualsIgnoringCase(name.substr(name.size() - ending.size()), ending);
}

bool TResFileItem::ResourceExists(int n) {
    return OwnResources().RawData("rd" + std::to_string(n)).has_value();
}

void TResFileItem::SetContent(std::unique_ptr<Stream> stream) {
    FStream = std::move(stream);
    // Both sizes start as the content's length; ReplaceStream later changes one of them.
    FSize[0] = FSize[1] = FStream->Size();
    FDevMajor = FDevMinor = 0;
    FDone = false;
}

std::unique_ptr<TResFileItem> TResFileItem::CreateFromResource(int n, PackageHost& host) {
    const ProgramResources& resources = OwnResources();
    std::unique_ptr<Stream> stream = resources.RawDataStream("rd" + std::to_string(n));
    if (!stream) {
        throw Error(ErrorKind::NotFound, "Нет сохранённого файла RD" + std::to_string(n));
    }
    std::unique_ptr<TResFileItem> item(new TResFileItem());
    item->FFullName = resources.String(static_cast<std::uint32_t>(n)).value_or("");
    // The digest text is copied before the resize drops it, and the version is parsed afterwards,
    // so neither bar nor digest reaches FVer.Name. Without a bar FMd5Text stays empty and the
    // comparison below is skipped.
    if (const std::size_t bar = item->FFullName.find('|'); bar != std::string::npos) {
        item->FMd5Text = item->FFullName.substr(bar + 1);
        item->FFullName.resize(bar);
    }
    item->FVer = ParseFileVer(item->FFullName);

    Md5Digest digest;
    // For gzip content the digest covers the unpacked bytes. It is worked out even with no stored
    // text to compare, so unpacking errors surface here either way.
    if (IsGzipData(*stream)) {
        Md5Sink sink;
        GunzipStream(*stream, sink);
        digest = sink.Finish();
    } else {
        digest = Md5OfStream(*stream);
    }
    if (!item->FMd5Text.empty() && !EqualsIgnoringCase(item->FMd5Text, Md5DigestToHex(digest))) {
        host.LogError(kDigestMismatch);
        host.ShowError("Ошибка", kDigestMismatch);
        host.TerminateProcess(1);
    }
    stream->SetPosition(0);
    item->SetContent(std::move(stream));
    return item;
}

std::unique_ptr<TResFileItem> TResFileItem::CreateFromFile(const std::filesystem::path& path) {
    std::unique_ptr<TResFileItem> item(new TResFileItem());
    auto stream = std::make_unique<FileStream>(path, FileStream::Mode::Read);
    item->FFullName = "/flash/boot/" + path.filename().string();
    // The leading "/" keeps the first group from being a number, so the version stays 0.0 and
    // FVer.Name is the whole path.
    item->FVer = ParseFileVer(item->FFullName);
    item->SetContent(std::move(stream));
    return item;
}

void TResFileItem::ReplaceStream(std::unique_ptr<Stream> stream, bool packed) {
    FStream = std::move(stream);
    // Only one size changes. When a 1000-byte plain file is replaced by its 400-byte gzip form,
    // FSize becomes {1000, 400}, and the comparisons still know the unpacked length.
    FSize[packed ? 1 : 0] = FStream->Size();
}

bool TResFileItem::CompareWithDeviceCopy(std::span<const std::uint8_t> copy, bool packedInUse) {
    FDone = false;
    const auto length = static_cast<std::int64_t>(copy.size());
    // The length picks the comparison. With 400 packed and 1000 plain bytes, a copy of 400 is
    // compared as it is, one of 1000 against the unpacked data, and one of 700 is refused unread.
    if (length == FStream->Size()) {
        FDone = StreamEquals(*FStream, copy);
    } else if (packedInUse && length == FSize[0]) {
        const std::int64_t saved = FStream->Position();
        try {
            CompareSink sink(copy);
            GunzipStream(*FStream, sink);
            FDone = sink.Equal();
        } catch (const std::exception&) {
            FDone = false;
        }
        // Outside the try block, so the position comes back after a failed unpacking too.
        FStream->SetPosition(saved);
    }
    return FDone;
}

// The item must already hold its stream, whose size and position are read here. With equal lengths
// nothing is kept, since the content comparison alone decides.
DeviceCopyCheck::DeviceCopyCheck(TResFileItem& item, bool packedInUse)
    : item_(item),
      keepPlain_(packedInUse && item.GetSize(false) != item.FStream->Size()),
      savedPosition_(item.FStream->Position()) {}

DeviceCopyCheck::~DeviceCopyCheck() {
    // This also runs after Finish, so a stream moved in between is set back again. An exception
    // leaving a destructor would end the program.
    try {
        item_.FStream->SetPosition(savedPosition_);
    } catch (const std::exception&) {
        // A stream that cannot seek back is set anew by whoever reads it next.
    }
}

std::int64_t DeviceCopyCheck::LongestEqualCopy() const {
    const std::int64_t content = item_.FStream->Size();
    return keepPlain_ ? std::max(content, item_.GetSize(false)) : content;
}

void DeviceCopyCheck::Restart() {
    taken_ = 0;
    equal_ = true;
    kept_.clear();
}

// With 400 packed and 1000 plain bytes and pieces of 300, the second piece ends at 600 and clears
// equal_, yet pieces are kept until the fourth ends at 1200, past both lengths.
void DeviceCopyCheck::Take(std::span<const std::uint8_t> piece) {
    const std::int64_t end = taken_ + static_cast<std::int64_t>(piece.size());
    if (keepPlain_) {
        // Only a copy of the unpacked length can equal the unpacked form.
        if (end <= item_.GetSize(false)) {
            kept_.insert(kept_.end(), piece.begin(), piece.end());
        } else if (!kept_.empty()) {
            kept_ = {};
        }
    }
    if (equal_) {
        Stream& content = *item_.FStream;
        equal_ = end <= content.Size();
        if (equal_) {
            content.SetPosition(taken_);
            buffer_.resize(piece.size());
            std::size_t read = 0;
            // Read may return fewer bytes than asked for, so it is repeated until the piece is
            // covered or the content ends.
            while (read < piece.size()) {
                const std::size_t n =
                    content.Read(std::span(buffer_).subspan(read, piece.size() - read));
                if (n == 0) break;
                read += n;
            }
            equal_ =
                read == piece.size() && std::equal(piece.begin(), piece.end(), buffer_.begin());
        }
    }
    // Counted after a mismatch too, because Finish chooses the comparison by the total length.
    taken_ = end;
}

bool DeviceCopyCheck::Finish() {
    if (taken_ == item_.FStream->Size()) {
        item_.FDone = equal_;
    } else if (keepPlain_ && taken_ == item_.GetSize(false)) {
        // No piece went past the unpacked length, so kept_ holds the whole copy; the call sets
        // FDone itself.
        item_.CompareWithDeviceCopy(kept_, true);
    } else {
        item_.FDone = false;
    }
    item_.FStream->SetPosition(savedPosition_);
    return item_.FDone;
}

bool TResFileItem::IsNewerThanDevice() const {
    // 2.15 becomes 2 * 65536 + 15 = 131087 and 2.9 becomes 131081, so 2.15 is newer than 2.9; an
    // equal version is not newer.
    return MakeVersion(FVer.Ver[0], FVer.Ver[1]) > MakeVersion(FDevMajor, FDevMinor);
}

std::string TResFileItem::PackageVersionText() const {
    return VersionText(FVer.Ver[0], FVer.Ver[1]);
}

std::string TResFileItem::DeviceVersionText() const {
    return VersionText(FDevMajor, FDevMinor);
}

}  // namespace kviron
