// gzip (RFC 1952) helpers over streams: recognition, packing with the original-name field, and
// unpacking with the CRC-32 and size trailer checked. Used for the stored test file and for
// verifying gzip-packed stored files. Called on the session thread.
#pragma once

#include <string_view>

#include "platform/Stream.h"

namespace kviron {

// True when the stream's data begins with the bytes 1F 8B; false for shorter data. The position
// is the same afterwards.
bool IsGzipData(Stream& stream);

// Writes the whole content of `source` (from its start) into `target` at its position as one gzip
// member whose original-name field holds `storedName` without any folder part. Throws Error(Io)
// when a stream fails.
void GzipStream(Stream& source, Stream& target, std::string_view storedName);

// Reads `source` from its start as gzip data and writes the content of its first member into
// `target` at its position. Throws Error(Format) for data that is not gzip or is damaged,
// Error(Checksum) for a CRC-32 or size trailer that does not match the content.
void GunzipStream(Stream& source, Stream& target);

}  // namespace kviron
