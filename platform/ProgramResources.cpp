// The resource block.
//
// kviron-stamp appends the block to the end of a built program file. All numbers are
// little-endian; every offset is counted from the first byte of the block.
//
//   data area   raw data contents, each starting at a multiple of 16 (zero bytes between them)
//   directory   the entries, in this order:
//                 u32 string count,    then per string:    u32 id, u32 length, UTF-8 bytes
//                 u32 raw data count,  then per raw data:  u32 name length, name bytes,
//                                                          u64 offset, u64 size (inside the data
//                                                          area)
//                 u32 version present (0 or 1), and when 1:
//                   u16 P1, u16 P2, u16 P3, u16 P4
//                   u32 translation count, then u32 per entry (language << 16 | code page)
//                   u32 value count, then per value: u32 path length, path, u32 text length, text
//   trailer     40 bytes, the last bytes of the file:
//                 8 bytes magic "KVRESBLK", u32 format version (1), u32 CRC-32 of the directory,
//                 u64 block size (data area + directory + trailer),
//                 u64 directory offset, u64 directory size
//
// A file that does not end in the magic has no block. Once the magic is there, every count,
// offset and length is checked against the bytes that hold it; a damaged block is an error,
// never a read outside the file.
#include "platform/ProgramResources.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"

namespace kviron {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'V', 'R', 'E', 'S', 'B', 'L', 'K'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kTrailerSize = 40;
constexpr std::size_t kDataAlignment = 16;

[[noreturn]] void Damaged(const std::string& what) {
    throw Error(ErrorKind::Format, "Блок ресурсов программы повреждён: " + what);
}

std::uint32_t DirectoryCrc(std::span<const std::uint8_t> bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib's length type is 32 bits wide.
    while (!bytes.empty()) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
        crc = crc32(crc, bytes.data(), static_cast<uInt>(n));
        bytes = bytes.subspan(n);
    }
    return static_cast<std::uint32_t>(crc);
}

// Raw data names match without regard to the case of Latin letters.
std::string NameKey(std::string_view name) {
    std::string key(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// Reads little-endian fields from a span; running past its end is a damaged block.
class FieldReader {
  public:
    explicit FieldReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t Number(std::size_t width, const char* what) {
        const auto field = Take(width, what);
        std::uint64_t value = 0;
        for (std::size_t i = width; i-- > 0;) value = value << 8 | field[i];
        return value;
    }
    std::uint16_t U16(const char* what) { return static_cast<std::uint16_t>(Number(2, what)); }
    std::uint32_t U32(const char* what) { return static_cast<std::uint32_t>(Number(4, what)); }
    std::uint64_t U64(const char* what) { return Number(8, what); }
    std::string Text(const char* what) {
        const std::uint32_t length = U32(what);
        const auto bytes = Take(length, what);
        return std::string(bytes.begin(), bytes.end());
    }
    std::span<const std::uint8_t> Take(std::uint64_t count, const char* what) {
        if (count > bytes_.size()) Damaged(std::string(what) + " выходит за границы каталога");
        const auto taken = bytes_.first(static_cast<std::size_t>(count));
        bytes_ = bytes_.subspan(static_cast<std::size_t>(count));
        return taken;
    }
    bool AtEnd() const { return bytes_.empty(); }

  private:
    std::span<const std::uint8_t> bytes_;
};

class FieldWriter {
  public:
    void Number(std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void U16(std::uint16_t value) { Number(value, 2); }
    void U32(std::uint32_t value) { Number(value, 4); }
    void U64(std::uint64_t value) { Number(value, 8); }
    void Text(std::string_view text) {
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw Error(ErrorKind::InvalidArgument, "Слишком длинный текст для блока ресурсов");
        }
        U32(static_cast<std::uint32_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    std::vector<std::uint8_t>& Bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

struct ParsedBlock {
    std::size_t start = 0;  // offset of the block in the file
    std::map<std::uint32_t, std::string> strings;
    std::vector<std::pair<std::string, std::span<const std::uint8_t>>> rawData;
    std::optional<VersionData> version;
};

VersionData ParseVersion(FieldReader& in) {
    VersionData version;
    for (auto& part : version.productVersion) part = in.U16("версия продукта");
    const std::uint32_t translations = in.U32("число переводов");
    for (std::uint32_t i = 0; i < translations; ++i)
        version.translations.push_back(in.U32("перевод"));
    const std::uint32_t values = in.U32("число строк версии");
    for (std::uint32_t i = 0; i < values; ++i) {
        std::string path = in.Text("путь строки версии");
        std::string text = in.Text("строка версии");
        if (!version.values.emplace(std::move(path), std::move(text)).second) {
            Damaged("строка версии повторяется");
        }
    }
    return version;
}

// The block at the end of `file`, or nothing when the file does not end in a trailer.
std::optional<ParsedBlock> ParseBlock(std::span<const std::uint8_t> file) {
    if (file.size() < kTrailerSize) return std::nullopt;
    const auto trailerBytes = file.last(kTrailerSize);
    if (!std::equal(kMagic.begin(), kMagic.end(), trailerBytes.begin())) return std::nullopt;

    FieldReader trailer(trailerBytes.subspan(kMagic.size()));
    const std::uint32_t format = trailer.U32("версия формата");
    const std::uint32_t crc = trailer.U32("контрольная сумма");
    const std::uint64_t blockSize = trailer.U64("размер блока");
    const std::uint64_t directoryOffset = trailer.U64("смещение каталога");
    const std::uint64_t directorySize = trailer.U64("размер каталога");
    if (format != kFormatVersion) {
        Damaged("неизвестная версия формата " + std::to_string(format));
    }
    if (blockSize < kTrailerSize || blockSize > file.size()) {
        Damaged("размер блока " + std::to_string(blockSize) + " не помещается в файл");
    }
    const std::uint64_t beforeTrailer = blockSize - kTrailerSize;
    if (directoryOffset > beforeTrailer || directorySize != beforeTrailer - directoryOffset) {
        Damaged("каталог выходит за границы блока");
    }

    ParsedBlock block;
    block.start = file.size() - static_cast<std::size_t>(blockSize);
    const auto blockBytes = file.subspan(block.start, static_cast<std::size_t>(beforeTrailer));
    const auto dataArea = blockBytes.first(static_cast<std::size_t>(directoryOffset));
    const auto directory = blockBytes.subspan(static_cast<std::size_t>(directoryOffset));
    if (DirectoryCrc(directory) != crc) Damaged("контрольная сумма каталога не сходится");

    FieldReader in(directory);
    const std::uint32_t strings = in.U32("число строк");
    for (std::uint32_t i = 0; i < strings; ++i) {
        const std::uint32_t id = in.U32("номер строки");
        if (!block.strings.emplace(id, in.Text("строка")).second) {
            Damaged("строка " + std::to_string(id) + " повторяется");
        }
    }
    const std::uint32_t raws = in.U32("число данных");
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < raws; ++i) {
        std::string name = in.Text("имя данных");
        const std::uint64_t offset = in.U64("смещение данных");
        const std::uint64_t size = in.U64("размер данных");
        if (offset > dataArea.size() || size > dataArea.size() - offset) {
            Damaged("данные " + name + " выходят за границы блока");
        }
        if (!names.insert(NameKey(name)).second) Damaged("данные " + name + " повторяются");
        block.rawData.emplace_back(
            std::move(name),
            dataArea.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    }
    const std::uint32_t hasVersion = in.U32("признак версии");
    if (hasVersion > 1) Damaged("неверный признак версии");
    if (hasVersion == 1) block.version = ParseVersion(in);
    if (!in.AtEnd()) Damaged("лишние байты в конце каталога");
    return block;
}

struct OwnResourcesState {
    std::mutex mutex;
    // Every resources object the program has used; none is dropped, so views stay valid.
    std::vector<std::shared_ptr<const ProgramResources>> used;
    bool loaded = false;
    std::atomic<std::uint64_t> generation{0};
};

OwnResourcesState& OwnState() {
    static OwnResourcesState state;
    return state;
}

}  // namespace

std::string VersionValuePath(std::uint32_t translation, std::string_view name) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", translation);
    return "\\StringFileInfo\\" + std::string(hex) + "\\" + std::string(name);
}

std::shared_ptr<const ProgramResources> ProgramResources::Open(const std::filesystem::path& path) {
    const auto fail = [&](ErrorKind kind, const char* what) {
        throw Error(kind, std::string(what) + " " + path.string() + ": " + std::strerror(errno));
    };
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        fail(errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, "Не удалось открыть файл");
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail(ErrorKind::Io, "Ошибка чтения файла");
    if (!S_ISREG(st.st_mode)) {
        throw Error(ErrorKind::Io, "Не является обычным файлом: " + path.string());
    }

    auto resources = std::make_shared<ProgramResources>(Key{});
    if (st.st_size == 0) return resources;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* const address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (address == MAP_FAILED) fail(ErrorKind::Io, "Не удалось отобразить в память файл");
    resources->map_ = address;
    resources->mapSize_ = size;
    resources->file_ = std::move(file);

    std::optional<ParsedBlock> block;
    try {
        block = ParseBlock({static_cast<const std::uint8_t*>(address), size});
    } catch (const Error& e) {
        throw Error(e.kind(), "Файл " + path.string() + ": " + e.what());
    }
    if (block) {
        resources->hasBlock_ = true;
        resources->strings_ = std::move(block->strings);
        resources->rawData_ = std::move(block->rawData);
        resources->version_ = std::move(block->version);
    }
    return resources;
}

std::shared_ptr<const ProgramResources> ProgramResources::Empty() {
    return std::make_shared<ProgramResources>(Key{});
}

ProgramResources::~ProgramResources() {
    if (map_ != nullptr) ::munmap(map_, mapSize_);
}

std::optional<std::string> ProgramResources::String(std::uint32_t id) const {
    const auto it = strings_.find(id);
    if (it == strings_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::span<const std::uint8_t>> ProgramResources::RawData(
    std::string_view name) const {
    const std::string key = NameKey(name);
    for (const auto& [rawName, bytes] : rawData_) {
        if (NameKey(rawName) == key) return bytes;
    }
    return std::nullopt;
}

namespace {

// Stored data read from the program file with pread(): only the bytes asked for are copied out, and
// no page of the payload stays mapped in the process (the page cache is shared by every run of
// the program and counted in none).
class StoredDataStream final : public ReadOnlyMemoryStream {
  public:
    StoredDataStream(std::span<const std::uint8_t> bytes, int fd, std::int64_t fileOffset)
        : ReadOnlyMemoryStream(bytes), fd_(fd), fileOffset_(fileOffset) {}

    std::size_t Read(std::span<std::uint8_t> out) override {
        const std::int64_t position = Position();
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), Size() - position));
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n =
                ::pread(fd_, out.data() + got, want - got,
                        static_cast<off_t>(fileOffset_ + position) + static_cast<off_t>(got));
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                throw Error(ErrorKind::Io,
                            std::string("Ошибка чтения файла программы: ") +
                                (n == 0 ? "файл короче, чем был" : std::strerror(errno)));
            }
        }
        SetPosition(position + static_cast<std::int64_t>(got));
        return got;
    }

  private:
    const int fd_;
    const std::int64_t fileOffset_;
};

}  // namespace

std::unique_ptr<Stream> ProgramResources::RawDataStream(std::string_view name) const {
    const auto bytes = RawData(name);
    if (!bytes) return nullptr;
    const std::int64_t offset = bytes->data() - static_cast<const std::uint8_t*>(map_);
    return std::make_unique<StoredDataStream>(*bytes, file_.get(), offset);
}

const ProgramResources& OwnResources() {
    auto& state = OwnState();
    const std::lock_guard lock(state.mutex);
    if (!state.loaded) {
        std::shared_ptr<const ProgramResources> own;
        try {
            own = ProgramResources::Open("/proc/self/exe");
        } catch (const Error&) {
            own = ProgramResources::Empty();
        }
        state.used.push_back(std::move(own));
        state.loaded = true;
    }
    return *state.used.back();
}

void UseProgramResources(std::shared_ptr<const ProgramResources> resources) {
    auto& state = OwnState();
    const std::lock_guard lock(state.mutex);
    state.used.push_back(resources ? std::move(resources) : ProgramResources::Empty());
    state.loaded = true;
    state.generation.fetch_add(1);
}

std::uint64_t ProgramResourcesGeneration() {
    return OwnState().generation.load();
}

std::span<const std::uint8_t> StripResourceBlock(std::span<const std::uint8_t> program) {
    const auto block = ParseBlock(program);
    return block ? program.first(block->start) : program;
}

std::vector<std::uint8_t> EncodeResourceBlock(const ResourceBlockContent& content) {
    FieldWriter data;
    FieldWriter directory;
    directory.U32(static_cast<std::uint32_t>(content.strings.size()));
    for (const auto& [id, text] : content.strings) {
        directory.U32(id);
        directory.Text(text);
    }
    directory.U32(static_cast<std::uint32_t>(content.rawData.size()));
    std::set<std::string> names;
    for (const auto& [name, bytes] : content.rawData) {
        if (!names.insert(NameKey(name)).second) {
            throw Error(ErrorKind::InvalidArgument,
                        "Имя данных " + name + " повторяется (регистр букв не различается)");
        }
        auto& area = data.Bytes();
        area.resize((area.size() + kDataAlignment - 1) / kDataAlignment * kDataAlignment);
        directory.Text(name);
        directory.U64(area.size());
        directory.U64(bytes.size());
        area.insert(area.end(), bytes.begin(), bytes.end());
    }
    directory.U32(content.version ? 1 : 0);
    if (content.version) {
        const VersionData& version = *content.version;
        for (const auto part : version.productVersion) directory.U16(part);
        directory.U32(static_cast<std::uint32_t>(version.translations.size()));
        for (const auto translation : version.translations) directory.U32(translation);
        directory.U32(static_cast<std::uint32_t>(version.values.size()));
        for (const auto& [path, text] : version.values) {
            directory.Text(path);
            directory.Text(text);
        }
    }

    auto& block = data.Bytes();
    const std::uint64_t directoryOffset = block.size();
    const std::uint64_t directorySize = directory.Bytes().size();
    const std::uint32_t crc = DirectoryCrc(directory.Bytes());
    block.insert(block.end(), directory.Bytes().begin(), directory.Bytes().end());
    FieldWriter trailer;
    trailer.Bytes().assign(kMagic.begin(), kMagic.end());
    trailer.U32(kFormatVersion);
    trailer.U32(crc);
    trailer.U64(block.size() + kTrailerSize);
    trailer.U64(directoryOffset);
    trailer.U64(directorySize);
    block.insert(block.end(), trailer.Bytes().begin(), trailer.Bytes().end());
    return block;
}

}  // namespace kviron
