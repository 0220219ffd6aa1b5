/*
 * Unpacks a package held in memory and verifies the signature of its inner archive with a public
 * key. ReadMembers walks the outer tar and collects the two members that matter; CheckPackage
 * first rules out structural damage and then lets OpenSSL compare signature and data. Keys come
 * from PEM text or a file and are shared by the copies of a PackageKey.
 */
#include "sim/PackageCheck.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <strings.h>

#include <optional>
#include <vector>

#include "platform/Error.h"
#include "platform/Stream.h"
#include "sim/OpenSslHandles.h"

namespace kviron::sim {
namespace {

// The length of a signature by a 2048-bit RSA key: 2048 / 8 = 256 bytes.
constexpr std::size_t kDigestSize = 256;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// An unset member is missing; an empty one is present, so an empty package.tgz still goes on to
// the signature check.
struct Members {
    std::optional<std::vector<std::uint8_t>> tgz;
    std::optional<std::vector<std::uint8_t>> digest;
};

// The two members of the outer tar; nullopt when it cannot be read as a tar.
std::optional<Members> ReadMembers(std::span<const std::uint8_t> package) {
    const std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) return std::nullopt;
    // Only tar formats are enabled and no decompression filter, so a compressed outer archive does
    // not read as a package.
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
        return std::nullopt;
    }
    Members members;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG) continue;
        // The whole path is compared, the archive's name in any letter case and "digest" exactly;
        // "./digest" does not match.
        const bool isTgz = strcasecmp(name, "package.tgz") == 0;
        const bool isDigest = std::string_view(name) == "digest";
        if (!isTgz && !isDigest) continue;
        // When a name occurs twice, the later member replaces the earlier.
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[65536];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        // Zero ends a member, a negative count is a read error; a member cut short makes the whole
        // package unreadable.
        if (n < 0) return std::nullopt;
        (isTgz ? members.tgz : members.digest) = std::move(bytes);
    }
    // Anything but a regular end, even a libarchive warning, counts as unreadable.
    if (status != ARCHIVE_EOF) return std::nullopt;
    return members;
}

}  // namespace

PackageKey PackageKey::FromPem(std::span<const std::uint8_t> pem) {
    const OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) throw Error(ErrorKind::Format, "в файле нет открытого ключа");
    return PackageKey(
        std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }));
}

PackageKey PackageKey::FromPemFile(const std::filesystem::path& path) {
    try {
        return FromPem(ReadWholeFile(path));
    } catch (const Error& e) {
        // Adds the path but keeps the kind, so callers can still tell a missing file from a bad
        // one.
        throw Error(e.kind(), "открытый ключ " + path.string() + ": " + e.what());
    }
}

PackageCheckResult CheckPackage(std::span<const std::uint8_t> package, const PackageKey& key) {
    const std::optional<Members> members = ReadMembers(package);
    if (!members) return {SignatureResult::Damaged, "пакет не читается как архив tar"};
    if (!members->tgz) return {SignatureResult::Damaged, "в пакете нет package.tgz"};
    if (!members->digest || members->digest->size() != kDigestSize) {
        return {SignatureResult::Damaged, "в пакете нет подписи digest из 256 байт"};
    }
    const OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // Verification returns 1 only for a match, 0 or a negative value otherwise, hence the
    // comparisons with 1. No padding is set, so an RSA key uses the PKCS#1 v1.5 default. A failed
    // allocation or setup also ends as Invalid.
    const bool valid = ctx &&
                       EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                            static_cast<EVP_PKEY*>(key.Handle())) == 1 &&
                       EVP_DigestVerify(ctx.get(), members->digest->data(), members->digest->size(),
                                        members->tgz->data(), members->tgz->size()) == 1;
    ERR_clear_error();  // a failed check leaves its reasons queued on this thread
    if (!valid) return {SignatureResult::Invalid, "подпись пакета не подтверждается"};
    return {SignatureResult::Valid, "подпись пакета верна"};
}

const char* SignatureResultName(SignatureResult result) {
    switch (result) {
        case SignatureResult::Valid:
            return "ok";
        case SignatureResult::Invalid:
            return "failed";
        case SignatureResult::Damaged:
            return "damaged";
    }
    return "damaged";
}

}  // namespace kviron::sim
