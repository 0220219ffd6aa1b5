/*
 * Computes MD5 digests, either piece by piece or over a whole stream. A context goes through
 * Md5Init, then Md5Update as often as needed, then Md5Final, which erases it, so it must be
 * initialised again before reuse. Between calls the context holds the chaining state, the message
 * length in bits as two 32-bit halves, and the bytes that do not yet fill a 64-byte block.
 * Md5OfStream runs this sequence and puts the stream position back.
 */
#include "package/md5.h"

#include <string.h>
#include <bit>
#include <cstring>

namespace kviron {

namespace {

constexpr std::size_t kBlockSize = 64;
// A multiple of the block size: as long as reads fill the piece, Md5Update transforms it in place
// and buffers nothing.
constexpr std::size_t kStreamPiece = 4096;

// Zeroes memory that holds message bytes; explicit_bzero is not removed by the optimiser even
// though the memory is not read again.
void Wipe(void* data, std::size_t size) {
    explicit_bzero(data, size);
}

std::uint32_t Load32(const std::uint8_t* p) {
    // Joining single bytes gives the same value on any host byte order and needs no alignment: 80
    // 00 00 00 reads as 0x00000080.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void Store32(std::uint8_t* p, std::uint32_t v) {
    // The reverse of Load32, lowest byte first: 0x67452301 is stored as 01 23 45 67.
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// One step of each round: a = b + ((a + f(b, c, d) + x + t) <<< s). The word and the constant are
// added first so that the sum does not wait for f.
void FF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
        std::uint32_t t) {
    a += x + t;
    a += d ^ (b & (c ^ d));  // (b & c) | (~b & d)
    a = b + std::rotl(a, s);
}

void GG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
        std::uint32_t t) {
    a += x + t;
    // Each bit of d picks between the other two: b where it is 1, c where it is 0. In FF it is b
    // that picks, between c and d.
    a += (b & d) + (c & ~d);  // (b & d) | (c & ~d); the two terms share no bits
    a = b + std::rotl(a, s);
}

void HH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
        std::uint32_t t) {
    a += x + t;
    a += b ^ c ^ d;
    a = b + std::rotl(a, s);
}

void II(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
        std::uint32_t t) {
    a += x + t;
    a += c ^ (b | ~d);
    a = b + std::rotl(a, s);
}

// Transforms `blocks` consecutive 64-byte blocks. `x` is the working copy of the current block's
// words; the caller wipes it once it has finished with the message.
void Transform(std::uint32_t (&state)[4], const std::uint8_t* data, std::size_t blocks,
               std::uint32_t (&x)[16]) {
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    // The four words carry over from block to block in local variables and reach `state` only
    // after the loop. With `blocks` equal to 0 the state stays unchanged, which Md5Update relies
    // on.
    for (; blocks > 0; --blocks, data += kBlockSize) {
        for (int i = 0; i < 16; ++i) x[i] = Load32(data + 4 * i);
        // Kept for the additions at the end of the block, since the rounds overwrite all four
        // words.
        const std::uint32_t aa = a;
        const std::uint32_t bb = b;
        const std::uint32_t cc = c;
        const std::uint32_t dd = d;

        // A step changes only its first argument. The argument order turns from call to call (a,
        // d, c, b) instead of moving values between variables, so a wrong order in one line spoils
        // every later step.
        FF(a, b, c, d, x[0], 7, 0xd76aa478);
        FF(d, a, b, c, x[1], 12, 0xe8c7b756);
        FF(c, d, a, b, x[2], 17, 0x242070db);
        FF(b, c, d, a, x[3], 22, 0xc1bdceee);
        FF(a, b, c, d, x[4], 7, 0xf57c0faf);
        FF(d, a, b, c, x[5], 12, 0x4787c62a);
        FF(c, d, a, b, x[6], 17, 0xa8304613);
        FF(b, c, d, a, x[7], 22, 0xfd469501);
        FF(a, b, c, d, x[8], 7, 0x698098d8);
        FF(d, a, b, c, x[9], 12, 0x8b44f7af);
        FF(c, d, a, b, x[10], 17, 0xffff5bb1);
        FF(b, c, d, a, x[11], 22, 0x895cd7be);
        FF(a, b, c, d, x[12], 7, 0x6b901122);
        FF(d, a, b, c, x[13], 12, 0xfd987193);
        FF(c, d, a, b, x[14], 17, 0xa679438e);
        FF(b, c, d, a, x[15], 22, 0x49b40821);

        // This round takes the words in steps of five modulo 16, starting at 1: 1, 6, 11, 0, 5 and
        // so on. As 5 and 16 share no factor, each word is used exactly once.
        GG(a, b, c, d, x[1], 5, 0xf61e2562);
        GG(d, a, b, c, x[6], 9, 0xc040b340);
        GG(c, d, a, b, x[11], 14, 0x265e5a51);
        GG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
        GG(a, b, c, d, x[5], 5, 0xd62f105d);
        GG(d, a, b, c, x[10], 9, 0x02441453);
        GG(c, d, a, b, x[15], 14, 0xd8a1e681);
        GG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
        GG(a, b, c, d, x[9], 5, 0x21e1cde6);
        GG(d, a, b, c, x[14], 9, 0xc33707d6);
        GG(c, d, a, b, x[3], 14, 0xf4d50d87);
        GG(b, c, d, a, x[8], 20, 0x455a14ed);
        GG(a, b, c, d, x[13], 5, 0xa9e3e905);
        GG(d, a, b, c, x[2], 9, 0xfcefa3f8);
        GG(c, d, a, b, x[7], 14, 0x676f02d9);
        GG(b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Here the words go in steps of three from 5: 5, 8, 11, 14, 1.
        HH(a, b, c, d, x[5], 4, 0xfffa3942);
        HH(d, a, b, c, x[8], 11, 0x8771f681);
        HH(c, d, a, b, x[11], 16, 0x6d9d6122);
        HH(b, c, d, a, x[14], 23, 0xfde5380c);
        HH(a, b, c, d, x[1], 4, 0xa4beea44);
        HH(d, a, b, c, x[4], 11, 0x4bdecfa9);
        HH(c, d, a, b, x[7], 16, 0xf6bb4b60);
        HH(b, c, d, a, x[10], 23, 0xbebfbc70);
        HH(a, b, c, d, x[13], 4, 0x289b7ec6);
        HH(d, a, b, c, x[0], 11, 0xeaa127fa);
        HH(c, d, a, b, x[3], 16, 0xd4ef3085);
        HH(b, c, d, a, x[6], 23, 0x04881d05);
        HH(a, b, c, d, x[9], 4, 0xd9d4d039);
        HH(d, a, b, c, x[12], 11, 0xe6db99e5);
        HH(c, d, a, b, x[15], 16, 0x1fa27cf8);
        HH(b, c, d, a, x[2], 23, 0xc4ac5665);

        // The last round goes in steps of seven from 0: 0, 7, 14, 5, 12.
        II(a, b, c, d, x[0], 6, 0xf4292244);
        II(d, a, b, c, x[7], 10, 0x432aff97);
        II(c, d, a, b, x[14], 15, 0xab9423a7);
        II(b, c, d, a, x[5], 21, 0xfc93a039);
        II(a, b, c, d, x[12], 6, 0x655b59c3);
        II(d, a, b, c, x[3], 10, 0x8f0ccc92);
        II(c, d, a, b, x[10], 15, 0xffeff47d);
        II(b, c, d, a, x[1], 21, 0x85845dd1);
        II(a, b, c, d, x[8], 6, 0x6fa87e4f);
        II(d, a, b, c, x[15], 10, 0xfe2ce6e0);
        II(c, d, a, b, x[6], 15, 0xa3014314);
        II(b, c, d, a, x[13], 21, 0x4e0811a1);
        II(a, b, c, d, x[4], 6, 0xf7537e82);
        II(d, a, b, c, x[11], 10, 0xbd3af235);
        II(c, d, a, b, x[2], 15, 0x2ad7d2bb);
        II(b, c, d, a, x[9], 21, 0xeb86d391);

        // Adds the values from before the block, wrapping modulo 2^32. Without this the rounds
        // could be run backwards from the result.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

}  // namespace

void Md5Init(Md5Context& context) {
    context = Md5Context{};
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
}

void Md5Update(Md5Context& context, const void* data, std::uint32_t length) {
    // Returns before `data` is used, so a null pointer is harmless with length 0; memcpy would not
    // allow one.
    if (length == 0) return;
    const auto* input = static_cast<const std::uint8_t*>(data);
    // The count is in bits, so the shift gives bytes and the mask the fill of the buffer: 800 bits
    // are 100 bytes, of which 36 are waiting.
    const std::size_t index = (context.count[0] >> 3) & (kBlockSize - 1);

    const std::uint32_t bits = length << 3;
    context.count[0] += bits;
    // An unsigned sum smaller than what was added has wrapped, so a carry goes into the high half.
    if (context.count[0] < bits) ++context.count[1];
    // Adds the three top bits that the shift by 3 pushed out. A length of 0x20000000 bytes gives 0
    // in `bits` and 1 here.
    context.count[1] += length >> 29;

    std::uint32_t x[16];
    std::size_t done = 0;
    const std::size_t room = kBlockSize - index;
    // With 36 bytes waiting and 200 arriving, 28 complete the buffered block, 128 are transformed
    // straight from the input as two blocks, and the last 44 are kept. At most 63 bytes stay
    // behind, so the buffer is never left full.
    if (length >= room) {
        if (index != 0) {
            std::memcpy(context.buffer + index, input, room);
            Transform(context.state, context.buffer, 1, x);
            done = room;
        }
        const std::size_t blocks = (length - done) / kBlockSize;
        Transform(context.state, input + done, blocks, x);
        done += blocks * kBlockSize;
        std::memcpy(context.buffer, input + done, length - done);
    } else {
        std::memcpy(context.buffer + index, input, length);
    }
    Wipe(x, sizeof x);
}

Md5Digest Md5Final(Md5Context& context) {
    static constexpr std::uint8_t kPadding[kBlockSize] = {0x80};
    std::uint8_t bits[8];
    // The length must be saved before padding, because the Md5Update calls below count the padding
    // as well.
    Store32(bits, context.count[0]);
    Store32(bits + 4, context.count[1]);

    const std::uint32_t index = (context.count[0] >> 3) & (kBlockSize - 1);
    // Pads to 56 bytes modulo 64, leaving eight for the length. At least the 0x80 byte is needed,
    // so an index of 55 takes 1 byte while 56 takes 64 and spills into another block. The most
    // needed is therefore 64, the size of kPadding.
    const std::uint32_t padding = index < 56 ? 56 - index : 120 - index;
    Md5Update(context, kPadding, padding);
    Md5Update(context, bits, sizeof bits);

    Md5Digest digest;
    for (int i = 0; i < 4; ++i) Store32(digest.data() + 4 * i, context.state[i]);
    // Comes after the state has been copied into the digest, which would otherwise be all zeroes.
    Wipe(&context, sizeof context);
    return digest;
}

Md5Digest Md5OfStream(Stream& stream) {
    Md5Context context;
    Md5Init(context);
    const std::int64_t saved = stream.Position();
    const std::uint64_t size = static_cast<std::uint64_t>(stream.Size());
    std::uint8_t piece[kStreamPiece];
    try {
        stream.SetPosition(0);
        std::uint64_t total = 0;
        while (total < size) {
            const std::size_t n = stream.Read(piece);
            // Ends the loop when the stream yields less than its stated size; `total` would
            // otherwise stop growing and the loop would not end.
            if (n == 0) break;
            Md5Update(context, piece, static_cast<std::uint32_t>(n));
            total += n;
        }
    } catch (...) {
        // Wiping comes before the position is restored, since SetPosition may itself throw and
        // would skip it.
        Wipe(piece, sizeof piece);
        Wipe(&context, sizeof context);
        stream.SetPosition(saved);
        throw;
    }
    Wipe(piece, sizeof piece);
    stream.SetPosition(saved);
    return Md5Final(context);
}

std::string Md5DigestToHex(const Md5Digest& digest) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // The high half goes first and leading zeroes are kept, so 0x0A becomes "0A" and the text
        // has two characters per byte. The letters are upper case, which matters to a comparison
        // that regards case.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

}  // namespace kviron
