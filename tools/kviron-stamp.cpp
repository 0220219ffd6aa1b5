// kviron-stamp: writes the resource block (stored files, strings, version data) into a built
// program file. A program that already carries a block gets the new block in its place.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"
#include "platform/ProgramResources.h"
#include "platform/Stream.h"

namespace {

using kviron::Error;
using kviron::ErrorKind;
using kviron::WriteAll;

constexpr std::string_view kUsage =
    "Использование: kviron-stamp --in ПРОГРАММА --out ФАЙЛ [параметры]\n"
    "Записывает в программу блок ресурсов; прежний блок программы заменяется.\n"
    "  --in ПРОГРАММА                 собранная программа (может уже нести блок)\n"
    "  --out ФАЙЛ                     куда записать результат (может совпадать с --in)\n"
    "  --string N ТЕКСТ               строка N (0..65535)\n"
    "  --rcdata ИМЯ ФАЙЛ              данные ИМЯ из файла (регистр букв имени не различается)\n"
    "  --file N ИМЯ ФАЙЛ              хранимый файл N: данные \"RD\"N из файла и строка N\n"
    "                                 \"ИМЯ|md5\" (md5 содержимого строчными шестнадцатеричными)\n"
    "  --version P1.P2.P3.P4          версия продукта (каждая часть 0..65535)\n"
    "  --version-string ИМЯ=ЗНАЧЕНИЕ  строка версии ИМЯ (перевод 041904E3)\n"
    "  --help                         эта справка\n";

struct Options {
    std::filesystem::path in;
    std::filesystem::path out;
    // Filled while the arguments are parsed, with the data files already read into memory; Stamp
    // only encodes it.
    kviron::ResourceBlockContent content;
    bool help = false;
};

// Every mistake in the arguments ends here: the hint about --help is added, and main prints the
// message and returns 1.
[[noreturn]] void Usage(const std::string& message) {
    throw Error(ErrorKind::InvalidArgument, message + " (--help: справка)");
}

// Accepts a decimal number that takes up the whole text. "12a" stops before the end, "-1" and " 1"
// do not start with a digit, and "70000" is above 65535, so all four are refused; "007" is read as
// 7.
std::uint16_t ParsePart(std::string_view text, const std::string& what) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        Usage(what + ": \"" + std::string(text) + "\" (нужно целое 0..65535)");
    }
    return static_cast<std::uint16_t>(value);
}

std::array<std::uint16_t, 4> ParseVersion(std::string_view text) {
    std::array<std::uint16_t, 4> parts{};
    std::string_view rest = text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The first three parts end at a dot and the last one takes all that remains. "1.2.3"
        // fails at its third part for want of a dot; in "1.2.3.4.5" the last part is "4.5", which
        // ParsePart refuses.
        const std::size_t dot = i + 1 < parts.size() ? rest.find('.') : rest.npos;
        if (i + 1 < parts.size() && dot == rest.npos) {
            Usage("Неверная версия \"" + std::string(text) + "\" (нужно P1.P2.P3.P4)");
        }
        parts[i] =
            ParsePart(rest.substr(0, dot), "Неверная часть версии \"" + std::string(text) + "\"");
        // Steps over the dot; after the last part nothing is left.
        rest = dot == rest.npos ? std::string_view() : rest.substr(dot + 1);
    }
    return parts;
}

std::string Md5Hex(std::span<const std::uint8_t> bytes) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The null check comes first, so a context that could not be allocated is not used. Any step
    // that fails gives the same error.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        throw Error(ErrorKind::Io, "Не удалось вычислить MD5");
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        // Two digits per byte with a leading zero, so 0x0a becomes "0a" and the 16 bytes of an MD5
        // always give 32 characters. The third byte of the buffer is for the terminating zero.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

void AddString(Options& options, std::uint16_t id, std::string text) {
    // emplace keeps an existing entry and reports false, so a repeated number is an error rather
    // than a silent replacement. --string and --file share these numbers: `--string 5` together
    // with `--file 5` is refused.
    if (!options.content.strings.emplace(id, std::move(text)).second) {
        Usage("Строка " + std::to_string(id) + " задана дважды");
    }
}

kviron::VersionData& Version(Options& options) {
    // Version data comes into being with the first option that needs it, so --version and
    // --version-string work in either order, and a run without them leaves it unset.
    if (!options.content.version) {
        options.content.version.emplace();
        options.content.version->translations = {kviron::kDefaultTranslation};
    }
    return *options.content.version;
}

Options ParseArguments(const std::vector<std::string_view>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size();) {
        const std::string_view option = args[i++];
        // Takes the next argument as the value of the current option. Each call moves `i`, so the
        // calls must run in the order in which the values stand on the command line.
        const auto next = [&](const char* what) {
            if (i >= args.size()) Usage("После " + std::string(option) + " не хватает: " + what);
            return std::string(args[i++]);
        };
        if (option == "--help") {
            options.help = true;
            return options;
        } else if (option == "--in") {
            options.in = next("ПРОГРАММА");
        } else if (option == "--out") {
            options.out = next("ФАЙЛ");
        } else if (option == "--string") {
            // Taken in a statement of its own: C++ does not fix the order in which function
            // arguments are evaluated, and a second next() in the same call could swap the number
            // and the text.
            const std::string id = next("N");
            AddString(options, ParsePart(id, "Неверный номер строки"), next("ТЕКСТ"));
        } else if (option == "--rcdata") {
            std::string name = next("ИМЯ");
            if (name.empty()) Usage("Пустое имя данных в --rcdata");
            options.content.rawData.emplace_back(std::move(name),
                                                 kviron::ReadWholeFile(next("ФАЙЛ")));
        } else if (option == "--file") {
            const std::uint16_t id = ParsePart(next("N"), "Неверный номер хранимого файла");
            const std::string name = next("ИМЯ");
            // Files are read during parsing, so one that cannot be read ends the run before any
            // output is created.
            auto bytes = kviron::ReadWholeFile(next("ФАЙЛ"));
            // One option makes two entries under the same number: `--file 3 a.bin F` adds string
            // 3, "a.bin|" plus 32 hex digits, and the data "RD3". The hash must be taken before
            // the bytes are moved away on the next line.
            AddString(options, id, name + "|" + Md5Hex(bytes));
            options.content.rawData.emplace_back("RD" + std::to_string(id), std::move(bytes));
        } else if (option == "--version") {
            Version(options).productVersion = ParseVersion(next("P1.P2.P3.P4"));
        } else if (option == "--version-string") {
            const std::string pair = next("ИМЯ=ЗНАЧЕНИЕ");
            const std::size_t eq = pair.find('=');
            // The name must not be empty, but the value may be. Only the first "=" separates them,
            // so "A=b=c" sets A to "b=c".
            if (eq == 0 || eq == std::string::npos) {
                Usage("Неверная строка версии \"" + pair + "\" (нужно ИМЯ=ЗНАЧЕНИЕ)");
            }
            const std::string path =
                kviron::VersionValuePath(kviron::kDefaultTranslation, pair.substr(0, eq));
            // The same name given again replaces the earlier value, unlike a repeated string
            // number.
            Version(options).values[path] = pair.substr(eq + 1);
        } else {
            Usage("Неизвестный параметр \"" + std::string(option) + "\"");
        }
    }
    // Checked after the loop because options may come in any order; --help has returned before
    // this point.
    if (options.in.empty()) Usage("Не задан --in");
    if (options.out.empty()) Usage("Не задан --out");
    return options;
}

// A temporary file beside the output, removed unless renamed into place.
class TempOutput {
  public:
    explicit TempOutput(const std::filesystem::path& out) {
        // mkstemp needs the six X at the very end and writes the chosen name over them. Being in
        // the output's own folder keeps the file on the same file system, which rename requires.
        std::string pattern = out.string() + ".XXXXXX";
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) Fail("Не удалось создать временный файл для " + out.string());
        // Set only once the file exists. If mkstemp fails, the constructor throws and the
        // destructor does not run.
        path_ = pattern;
    }
    ~TempOutput() {
        // The two members are released separately: Commit gives up the descriptor before the name,
        // so a failed rename still leaves the temporary file to be removed here.
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    void Write(std::span<const std::uint8_t> bytes) {
        if (!WriteAll(fd_, bytes)) Fail("Ошибка записи файла " + path_);
    }
    // Puts the finished file in place. The steps are ordered so that the output name changes only
    // after the content is complete and flushed to disk; if any step throws, an existing output
    // file stays as it was.
    void Commit(mode_t mode, const std::filesystem::path& out) {
        // mkstemp creates the file readable and writable by its owner only, so the program would
        // not be executable without this.
        if (::fchmod(fd_, mode) != 0) Fail("Не удалось задать права файла " + path_);
        if (::fsync(fd_) != 0) Fail("Ошибка записи файла " + path_);
        const int fd = fd_;
        // Given up before close, so that the destructor does not close the same descriptor number
        // again if close reports an error.
        fd_ = -1;
        if (::close(fd) != 0) Fail("Ошибка записи файла " + path_);
        if (::rename(path_.c_str(), out.c_str()) != 0)
            Fail("Не удалось записать файл " + out.string());
        // After the rename the temporary name is no longer this object's, so the destructor must
        // not unlink it.
        path_.clear();
    }

  private:
    [[noreturn]] static void Fail(const std::string& what) {
        throw Error(ErrorKind::Io, what + ": " + std::strerror(errno));
    }
    int fd_ = -1;
    std::string path_;
};

void Stamp(const Options& options) {
    // The whole input is in memory before any output is created, which is why --in and --out may
    // name the same file. `program` below is a view of bytes held elsewhere, so `input` must stay
    // alive until they are written.
    const std::vector<std::uint8_t> input = kviron::ReadWholeFile(options.in);
    struct stat st {};
    if (::stat(options.in.c_str(), &st) != 0) {
        throw Error(ErrorKind::Io,
                    "Ошибка чтения файла " + options.in.string() + ": " + std::strerror(errno));
    }
    std::span<const std::uint8_t> program;
    try {
        program = kviron::StripResourceBlock(input);
    } catch (const Error& e) {
        // Keeps the kind of the error and adds the file name to its message.
        throw Error(e.kind(), "Файл " + options.in.string() + ": " + e.what());
    }
    const std::vector<std::uint8_t> block = kviron::EncodeResourceBlock(options.content);

    // Created only after stripping and encoding have succeeded, so an error in either leaves no
    // temporary file behind.
    TempOutput output(options.out);
    output.Write(program);
    // The block goes directly after the program's own bytes, at the end of the file.
    output.Write(block);
    // Takes over the input's permission bits, so an executable stays executable. The mask drops
    // the file type and the set-id and sticky bits: 0100755 becomes 0755.
    output.Commit(st.st_mode & 0777, options.out);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = ParseArguments({argv + 1, argv + argc});
        if (options.help) {
            std::cout << kUsage;
        } else {
            Stamp(options);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kviron-stamp: " << e.what() << "\n";
        return 1;
    }
}
