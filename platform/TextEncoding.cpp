/*
 * Translates texts between Windows-1251 and UTF-8 one character at a time, keeping no state
 * between calls. Decoding sends each byte through CodePointOf and AppendUtf8. Encoding reads code
 * points with NextCodePoint and finds the byte for each by arithmetic or by searching the same
 * table that decoding indexes, so both directions agree. Malformed or unmappable input ends in
 * FailAt, which throws.
 */
#include "platform/TextEncoding.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/Error.h"

namespace kviron {
namespace {

// Code points of the bytes 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F in order.
constexpr std::array<char16_t, 64> kHighHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// Covers all 256 byte values, so the index into the table stays within 0 to 63. For example, 0xE0
// gives 0x0410 + 0x20 = U+0430.
char32_t CodePointOf(unsigned char byte) {
    if (byte < 0x80) return byte;
    if (byte >= 0xC0) return 0x0410 + (byte - 0xC0);
    return kHighHalf[byte - 0x80];
}

// Three bytes are the longest form needed, because CodePointOf yields nothing above U+FFFF. U+0410
// becomes 0xD0 0x90.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The position is a zero-based byte offset into the UTF-8 text, not a count of characters.
[[noreturn]] void FailAt(std::size_t position, const std::string& what) {
    throw Error(ErrorKind::Format, "текст не переводится в кодировку Windows-1251: " + what +
                                       " в позиции " + std::to_string(position));
}

// Reads one code point at `i` and advances past it; throws on a malformed sequence.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    // The caller must ensure i < text.size(). Without the cast a signed char would make bytes from
    // 0x80 up negative and pass them as ASCII.
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t c = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        c = lead & 0x07;
    } else {
        FailAt(start, "неверная последовательность UTF-8");
    }
    for (int k = 0; k < extra; ++k) {
        // The size is tested first, so a sequence cut off by the end of the text fails instead of
        // being read past it.
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            FailAt(start, "неверная последовательность UTF-8");
        }
        c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    // Indexed by the number of continuation bytes, this refuses overlong forms: 0xC1 0x81 decodes
    // to 0x41, below the 0x80 a two-byte form must reach.
    constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        FailAt(start, "неверная последовательность UTF-8");
    }
    return c;
}

}  // namespace

std::string Windows1251ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char b : bytes) AppendUtf8(out, CodePointOf(static_cast<unsigned char>(b)));
    return out;
}

std::string Utf8ToWindows1251(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = NextCodePoint(text, i);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c >= 0x0410 && c <= 0x044F) {
            out += static_cast<char>(0xC0 + (c - 0x0410));
        } else {
            bool found = false;
            // U+2116 is found at index 57 and so becomes byte 0xB9.
            for (std::size_t k = 0; k < kHighHalf.size() && !found; ++k) {
                if (kHighHalf[k] == c) {
                    out += static_cast<char>(0x80 + k);
                    found = true;
                }
            }
            if (!found) {
                char name[16];
                std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
                // NextCodePoint has moved i past the character, so start to i spans exactly its
                // bytes.
                FailAt(start, std::string("символ ") + name + " \"" +
                                  std::string(text.substr(start, i - start)) + "\"");
            }
        }
    }
    return out;
}

}  // namespace kviron
