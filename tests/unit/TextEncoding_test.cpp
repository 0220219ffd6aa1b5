/*
 * Compares the two Windows-1251 converters with iconv byte by byte, then checks mixed Russian text
 * and the errors for text that cannot be converted. The outside reference matters because a wrong
 * table entry used in both directions would still survive a round trip.
 */
#include "platform/TextEncoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "platform/Error.h"

namespace kviron {
namespace {

// The C library's converter, as an independent reading of the code page.
std::string IconvCp1251ToUtf8(const std::string& bytes) {
    const iconv_t cd = iconv_open("UTF-8", "CP1251");
    // An empty result stands for a missing converter as well as a failed conversion. The first
    // test therefore probes with "A" and skips itself if nothing comes back.
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string in = bytes;
    // A UTF-8 character takes at most four bytes, so one input byte cannot overflow this. What
    // iconv left unused is cut off afterwards.
    std::string out(in.size() * 4, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    std::size_t inLeft = in.size();
    std::size_t outLeft = out.size();
    const std::size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (result == static_cast<std::size_t>(-1)) return {};
    out.resize(out.size() - outLeft);
    return out;
}

TEST(TextEncoding, EveryDefinedByteDecodesAsTheCLibraryDoesAndRoundTrips) {
    if (IconvCp1251ToUtf8("A").empty()) GTEST_SKIP() << "no CP1251 converter";
    for (int b = 1; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const std::string utf8 = Windows1251ToUtf8(byte);
        // This byte has no character in the code page, so there is nothing to compare with iconv,
        // but it must still survive the round trip.
        if (b != 0x98) {
            EXPECT_EQ(utf8, IconvCp1251ToUtf8(byte)) << "byte " << b;
        }
        EXPECT_EQ(Utf8ToWindows1251(utf8), byte) << "byte " << b;
    }
}

TEST(TextEncoding, RussianTextBothWays) {
    const std::string utf8 = "12 150 спец отладка, Ёё №5 «—»";
    const std::string cp1251 = Utf8ToWindows1251(utf8);
    EXPECT_EQ(cp1251.size(), 30u);                           // one byte per character
    EXPECT_EQ(static_cast<unsigned char>(cp1251[7]), 0xF1);  // с
    EXPECT_EQ(Windows1251ToUtf8(cp1251), utf8);
    // The explicit length keeps the NUL; a plain literal would end at it.
    EXPECT_EQ(Windows1251ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(TextEncoding, TextTheCodePageCannotHoldIsAFormatError) {
    struct Case {
        const char* text;
        const char* named;  // what the message must name
    } const cases[] = {
        {"пароль日本", "U+65E5"},  {"ok \xF0\x9F\x98\x80", "U+1F600"},
        {"abc\xC3", "позиции 3"},   // cut sequence
        {"\xC0\x80", "позиции 0"},  // overlong NUL
        {"\xED\xA0\x80", "UTF-8"},  // surrogate
        {"x\xFFy", "позиции 1"},
    };
    // Positions in the messages are byte offsets from 0: in "abc\xC3" the cut sequence begins at
    // 3.
    for (const Case& c : cases) {
        try {
            Utf8ToWindows1251(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Format);
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace kviron
