// gzip (RFC 1952) helpers over streams: recognition, packing with the original-name field, and
// unpacking with the CRC-32 and size trailer checked. Used for the stored test file, for
// verifying gzip-packed stored files and for unpacking the stored package. Called on the session
// thread; the functions share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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
// `target` at its position. Throws Error(Format) for data that is not gzip, is damaged or ends
// early, Error(Checksum) for a CRC-32 or size trailer that does not match the content.
void GunzipStream(Stream& source, Stream& target);

// Supplies the next piece of gzip data; an empty span means the data has ended. The bytes stay
// valid until the next call.
using GzipInput = std::function<std::span<const std::uint8_t>()>;

// Unpacks the first gzip member of a data source piece by piece, for callers that pass the
// content on without holding all of it (GunzipStream, the package unpacking). Data after the
// first member is never asked for.
class GzipReader {
  public:
    explicit GzipReader(GzipInput input);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Fills `out` with the member's content and returns the count; fewer than out.size() only at
    // the content's end. Returns 0 once the content has ended and its CRC-32 and size trailer
    // matched. Throws Error(Format) for data that is not gzip, is damaged or ends early,
    // Error(Checksum) for a trailer that does not match; errors of the input pass through.
    std::size_t Read(std::span<std::uint8_t> out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kviron
