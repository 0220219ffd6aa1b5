// The gzip reader on stored or received data: recognition and unpacking of the first member
// with its CRC-32 and size trailer.
#include "package/gzipfile.h"
#include "platform/Error.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace kviron;

namespace {

// Where the content goes: only counted, so that large contents cost no copying.
class CountingStream : public Stream {
  public:
    std::size_t Read(std::span<std::uint8_t>) override { return 0; }
    void Write(std::span<const std::uint8_t> data) override {
        size_ += static_cast<std::int64_t>(data.size());
    }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        FUZZ_CHECK(offset == 0 && origin == SeekOrigin::Current);
        return size_;
    }
    std::int64_t Size() const override { return size_; }

  private:
    std::int64_t size_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReadOnlyMemoryStream source({data, size});
    const bool gzip = IsGzipData(source);
    FUZZ_CHECK(source.Position() == 0);
    FUZZ_CHECK(gzip == (size >= 2 && data[0] == 0x1F && data[1] == 0x8B));
    CountingStream target;
    try {
        GunzipStream(source, target);
    } catch (const Error& e) {
        FUZZ_CHECK(e.kind() == ErrorKind::Format || e.kind() == ErrorKind::Checksum);
        return 0;
    }
    FUZZ_CHECK(gzip);
    // Header (10 bytes) and trailer (8 bytes) around the deflate data, which expands at most
    // 1032 times.
    FUZZ_CHECK(size >= 18);
    FUZZ_CHECK(static_cast<std::uint64_t>(target.Size()) <= 1032 * std::uint64_t{size});
    return 0;
}
