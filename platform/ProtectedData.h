// Protection of secret settings values (the proxy entry with its password, the stored device
// password): AES-256-GCM sealing under a per-user key of 32 random bytes kept in a file of its own
// (mode 0600) beside the settings file. The settings store calls it; nothing else should.
//
// Sealed text form: kSealedPrefix followed by base64 of nonce (12 bytes), ciphertext and tag
// (16 bytes). Secrets never appear in error messages. The functions keep no state and may be
// called from any thread; creating the key file is safe against other processes doing the same.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kviron {

inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

// True when the text starts with kSealedPrefix.
bool IsSealed(std::string_view text);

// Seals the text with the key in `keyFile`. A missing key file is created (mode 0600, in a folder
// that must exist) with fresh random bytes; when two processes race, both end up with the one key
// that was created first. Throws Error(Io) when the key file cannot be created or read, is not a
// regular file of 32 bytes, belongs to another user or can be read or written by group or others.
std::string Seal(std::string_view plain, const std::filesystem::path& keyFile);

// The clear text of a sealed text; a text without kSealedPrefix is returned as it is. Throws
// Error(Format) when the sealed text is damaged, was sealed with another key, or the key file does
// not exist; Error(Io) for a key file that is unusable as described at Seal.
std::string Unseal(std::string_view text, const std::filesystem::path& keyFile);

}  // namespace kviron
