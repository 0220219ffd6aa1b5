/*
 * Recognises, packs and unpacks gzip data in pieces, so memory use does not grow with the content.
 * GzipStream lets zlib write the wrapper. Unpacking parses header and trailer by hand and gives
 * zlib only the raw deflate data between them: GunzipStream pulls from a GzipReader, whose State
 * asks its input for a piece when the last one is used up. State moves from Header to Content to
 * Done, and the phase also decides whether a zlib state must be released.
 */
#include "package/gzipfile.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace kviron {

namespace {

constexpr std::size_t kChunk = 1 << 16;

// Header flag bits (RFC 1952, 2.3.1).
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xE0;
constexpr std::uint8_t kOsUnix = 3;

[[noreturn]] void ThrowFormat(const std::string& detail) {
    throw Error(ErrorKind::Format, "Данные не в формате gzip или повреждены: " + detail);
}

std::uint32_t LittleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// zlib declares its input pointer without const unless told otherwise, but inflate does not write
// through it.
Bytef* ZlibInput(const std::uint8_t* p) {
    return const_cast<Bytef*>(p);
}

// zlib counts in uInt, which can be narrower than size_t. A larger span is offered in part, and
// the loop in State::Read offers the rest on its next rounds.
uInt ZlibCount(std::size_t n) {
    return static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
}

// Owns a deflate state and ends it on every path.
class Deflater {
  public:
    explicit Deflater(gz_header& header) {
        // 15 selects the 32 KiB window, and adding 16 asks zlib for a gzip wrapper instead of its
        // own. When this fails the destructor does not run, so nothing is ended that was never set
        // up.
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            throw std::bad_alloc();
        }
        // zlib keeps the pointer and reads the header during later deflate calls, so `header` and
        // the name it points to must outlive those calls.
        deflateSetHeader(&z, &header);
    }
    ~Deflater() { deflateEnd(&z); }
    // zlib's internal state points back to its z_stream, so a copy would be unusable and would end
    // the same state twice.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    z_stream z{};
};

}  // namespace

bool IsGzipData(Stream& stream) {
    const std::int64_t saved = stream.Position();
    std::uint8_t magic[2] = {};
    std::size_t n = 0;
    try {
        stream.SetPosition(0);
        n = stream.Read(magic);
    } catch (...) {
        // The position is put back on failure too, so the check leaves no trace for a caller that
        // goes on with the stream.
        stream.SetPosition(saved);
        throw;
    }
    stream.SetPosition(saved);
    return n == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

void GzipStream(Stream& source, Stream& target, std::string_view storedName) {
    const std::size_t slash = storedName.find_last_of('/');
    // The copy supplies the terminating zero that zlib looks for, which a string_view need not
    // have. "a/b/test.gz" is stored as "test.gz".
    std::string name(slash == std::string_view::npos ? storedName : storedName.substr(slash + 1));

    // The zeroed header carries no time stamp, so the time of packing does not alter the output.
    gz_header header{};
    header.os = kOsUnix;
    header.name = reinterpret_cast<Bytef*>(name.data());
    Deflater deflater(header);
    z_stream& z = deflater.z;

    std::vector<std::uint8_t> in(kChunk);
    std::vector<std::uint8_t> out(kChunk);
    source.SetPosition(0);
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        const std::size_t n = source.Read(in);
        // An empty read marks the end of the source. That last pass runs with no input and makes
        // deflate write out what it still holds, then the trailer; an empty source thus still
        // gives a complete gzip member.
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);  // cannot fail with valid state and buffers
            // A completely filled buffer may mean more output is waiting, so deflate is called
            // again until room is left over. With 1000 bytes produced, 64536 remain free and the
            // loop ends. Early passes may write nothing while deflate gathers input.
            target.Write(std::span<const std::uint8_t>(out.data(), out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
}

void GunzipStream(Stream& source, Stream& target) {
    source.SetPosition(0);
    // Both buffers are only ever read where they were written: left uninitialised.
    const auto in = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    GzipReader reader([&source, &in] {
        const std::size_t n = source.Read({in.get(), kChunk});
        return std::span<const std::uint8_t>(in.get(), n);
    });
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    for (;;) {
        const std::size_t n = reader.Read({out.get(), kChunk});
        if (n == 0) break;
        // Content reaches `target` before the trailer has been checked, so after an exception the
        // caller must discard what was written.
        target.Write(std::span<const std::uint8_t>(out.get(), n));
    }
}

struct GzipReader::State {
    enum class Phase { Header, Content, Done };

    explicit State(GzipInput source) : input(std::move(source)) {}
    ~State() {
        // Only the Content phase owns a live inflate state: it is set up on entering that phase
        // and ended on leaving it. A decoding error leaves the phase unchanged, so the release
        // happens here.
        if (phase == Phase::Content) inflateEnd(&z);
    }

    // False when the input has ended and nothing of it is left unread.
    bool MoreInput() {
        // The input is asked only when `pending` is used up, because a new call may invalidate the
        // bytes of the previous piece.
        if (pending.empty()) pending = input();
        return !pending.empty();
    }

    // The next unread input byte; the data ending here is an error.
    std::uint8_t NextByte() {
        if (!MoreInput()) ThrowFormat("данные кончились раньше времени");
        const std::uint8_t b = pending.front();
        pending = pending.subspan(1);
        return b;
    }

    // A header byte, also counted into the header's own CRC.
    std::uint8_t HeaderByte() {
        const std::uint8_t b = NextByte();
        headerCrc = crc32(headerCrc, &b, 1);
        return b;
    }

    void SkipZeroTerminated() {
        while (HeaderByte() != 0) {
        }
    }

    void ReadHeader() {
        std::uint8_t fixed[10];
        for (std::size_t i = 0; i < 2; ++i) {
            // Data too short for the magic number is not gzip either.
            if (!MoreInput()) ThrowFormat("нет заголовка gzip");
            fixed[i] = HeaderByte();
        }
        if (fixed[0] != 0x1F || fixed[1] != 0x8B) ThrowFormat("нет заголовка gzip");
        for (std::size_t i = 2; i < sizeof fixed; ++i) fixed[i] = HeaderByte();
        const std::uint8_t flags = fixed[3];
        if (fixed[2] != Z_DEFLATED) ThrowFormat("неизвестный метод сжатия");
        if (flags & kFlagsReserved) ThrowFormat("неизвестные флаги заголовка");
        if (flags & kFlagExtra) {
            const std::uint8_t low = HeaderByte();
            const std::uint8_t high = HeaderByte();
            // The length is stored low byte first: 0x02 then 0x01 means 258 bytes to skip. They go
            // through HeaderByte because the header CRC covers them.
            for (unsigned n = low | high << 8; n > 0; --n) HeaderByte();
        }
        if (flags & kFlagName) SkipZeroTerminated();
        if (flags & kFlagComment) SkipZeroTerminated();
        if (flags & kFlagHeaderCrc) {
            const unsigned expected = headerCrc & 0xFFFF;
            const unsigned stored = NextByte() | NextByte() << 8;
            if (stored != expected) {
                throw Error(ErrorKind::Checksum, "Контрольная сумма заголовка gzip не совпадает");
            }
        }
        // A negative window size means raw deflate data. inflate then stops right at its end and
        // leaves the eight trailer bytes in the input for CheckTrailer.
        if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
        phase = Phase::Content;
    }

    void CheckTrailer() {
        std::uint8_t trailer[8];
        for (std::uint8_t& b : trailer) b = NextByte();
        if (LittleEndian32(trailer) != contentCrc) {
            throw Error(ErrorKind::Checksum, "Контрольная сумма CRC-32 данных gzip не совпадает");
        }
        // The trailer holds the size modulo 2^32, hence the cast: content of 4 GiB plus 5 bytes is
        // recorded as 5.
        if (LittleEndian32(trailer + 4) != static_cast<std::uint32_t>(contentSize)) {
            throw Error(ErrorKind::Checksum, "Размер данных gzip не совпадает с записанным");
        }
    }

    // An empty `out` gives 0 as well, which callers take for the end, so pass room for at least
    // one byte. If the content exactly fills `out`, the trailer may be checked only by the next
    // call; read until 0 to be sure it was.
    std::size_t Read(std::span<std::uint8_t> out) {
        if (phase == Phase::Header) ReadHeader();
        std::size_t filled = 0;
        while (phase == Phase::Content && filled < out.size()) {
            // Even when inflate has taken all its input, the trailer must still follow, so running
            // dry here means the data was cut short.
            if (!MoreInput()) ThrowFormat("данные кончились раньше времени");
            const uInt offeredIn = ZlibCount(pending.size());
            const uInt offeredOut = ZlibCount(out.size() - filled);
            z.next_in = ZlibInput(pending.data());
            z.avail_in = offeredIn;
            z.next_out = out.data() + filled;
            z.avail_out = offeredOut;
            const int result = inflate(&z, Z_NO_FLUSH);
            const std::size_t produced = offeredOut - z.avail_out;
            // What inflate did not take stays in `pending`, for the next round or as the start of
            // the trailer.
            pending = pending.subspan(offeredIn - z.avail_in);
            contentCrc = crc32_z(contentCrc, out.data() + filled, produced);
            contentSize += produced;
            filled += produced;
            if (result == Z_STREAM_END) {
                inflateEnd(&z);
                // Set before CheckTrailer, which may throw: the inflate state is already ended and
                // the destructor must not end it again.
                phase = Phase::Done;
                CheckTrailer();
            } else if (result == Z_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                ThrowFormat(z.msg != nullptr ? z.msg : "ошибка распаковки");
            }
        }
        return filled;
    }

    GzipInput input;
    // The unread rest of the last piece. It borrows the input's memory and owns nothing.
    std::span<const std::uint8_t> pending;
    Phase phase = Phase::Header;
    z_stream z{};
    uLong headerCrc = crc32(0, nullptr, 0);
    uLong contentCrc = crc32(0, nullptr, 0);
    std::uint64_t contentSize = 0;
};

GzipReader::GzipReader(GzipInput input) : state_(std::make_unique<State>(std::move(input))) {}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
GzipReader::~GzipReader() = default;

std::size_t GzipReader::Read(std::span<std::uint8_t> out) {
    return state_->Read(out);
}

}  // namespace kviron
