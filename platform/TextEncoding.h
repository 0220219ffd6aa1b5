// Conversion between the program's internal UTF-8 texts and the Windows-1251 texts the device
// speaks. Used at the protocol boundary: texts from the device (web answers, device information,
// serial number build text) are decoded, texts to it (file names, passwords, PGC greetings) are
// encoded. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kviron {

// Decodes Windows-1251 bytes to UTF-8. Every byte decodes: the one byte the code page leaves
// undefined (0x98) becomes U+0098, so that a device text survives a round trip unchanged.
std::string Windows1251ToUtf8(std::string_view bytes);

// Encodes a UTF-8 text to Windows-1251 (U+0098 back to 0x98). Throws Error(Format) naming the
// character and its position when the text is not valid UTF-8 or holds a character the code page
// has no byte for.
std::string Utf8ToWindows1251(std::string_view text);

}  // namespace kviron
