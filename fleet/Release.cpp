/*
 * Derives a release from a program file's resources and converts it to and from JSON and a short
 * text. ReleaseOfProgram opens the resource block, hashes the stored files in order and adds the
 * version and kind where the block has them. ToJson and ReleaseFromJson use the same three keys,
 * so a release written by one is read back by the other as an equal value.
 */
#include "fleet/Release.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/Error.h"
#include "platform/ProgramResources.h"
#include "platform/ProgramVersion.h"

namespace kviron::fleet {

namespace {

constexpr std::uint32_t kUpdateKindString = 32767;

// Upper-case digits are refused: digests are compared as text, and ReleaseOfProgram writes lower
// case.
bool IsDigest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

Release ReleaseOfProgram(const std::filesystem::path& program) {
    // Builds the error without throwing it, so that the throw stays visible at each place of use.
    const auto refuse = [&](const std::string& why) {
        return Error(ErrorKind::NotFound,
                     "Программа " + program.string() + " не несёт выпуска: " + why);
    };
    std::shared_ptr<const ProgramResources> resources;
    try {
        resources = ProgramResources::Open(program);
    } catch (const Error& error) {
        throw refuse(std::string("файл не прочитан (") + error.what() + ")");
    }
    if (!resources->HasBlock()) throw refuse("в файле нет блока ресурсов (kviron-stamp)");
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw Error(ErrorKind::Io, "SHA-256 недоступен");
    }
    int files = 0;
    // Numbering starts at rd1 and the first absent number ends the loop: with rd1, rd2 and rd4 the
    // digest covers two files. The data is fed in without separators or lengths, so the order
    // matters but the boundaries between files do not.
    while (const auto data = resources->RawData("rd" + std::to_string(files + 1))) {
        if (EVP_DigestUpdate(context.get(), data->data(), data->size()) != 1) {
            throw Error(ErrorKind::Io, "SHA-256 недоступен");
        }
        ++files;
    }
    // Without this check a program with no stored files would get the digest of empty input, and
    // all such programs would look like one release.
    if (files == 0) throw refuse("нет хранимых файлов выпуска (RD1)");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    Release release;
    static constexpr char kHex[] = "0123456789abcdef";
    // Each byte gives two digits, the high half first: 0x3f becomes "3f". The 32 bytes of SHA-256
    // make the 64 digits that IsDigest expects.
    for (unsigned i = 0; i < length; ++i) {
        release.sha256 += kHex[digest[i] >> 4];
        release.sha256 += kHex[digest[i] & 15];
    }
    // An absent version or kind is no error and leaves an empty string, which ReleaseFromJson
    // accepts as well.
    if (const auto& version = resources->Version()) {
        release.version = PayloadVersionTextOf(*version);
    }
    release.kind = resources->String(kUpdateKindString).value_or("");
    return release;
}

nlohmann::ordered_json ToJson(const Release& release) {
    return {{"version", release.version}, {"kind", release.kind}, {"sha256", release.sha256}};
}

std::optional<Release> ReleaseFromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    Release release;
    // Pairs each key with the member it fills, so that one loop checks all three. Other keys in
    // the object are ignored, and a fault midway discards the partly filled release.
    for (const auto& [key, field] :
         {std::pair{"version", &release.version}, std::pair{"kind", &release.kind},
          std::pair{"sha256", &release.sha256}}) {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_string()) return std::nullopt;
        *field = found->get<std::string>();
    }
    if (!IsDigest(release.sha256)) return std::nullopt;
    return release;
}

std::string ReleaseText(const Release& release) {
    return release.version + " (" + release.kind + ", sha256 " + release.sha256.substr(0, 12) +
           "…)";
}

}  // namespace kviron::fleet
