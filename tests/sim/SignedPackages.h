// Signed and damaged packages for the simulator's tests: a fresh RSA-2048 key per test program,
// its public half as the device's PackageKey, and package.tar files made with it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "sim/OpenSslHandles.h"
#include "sim/PackageCheck.h"
#include "tools/PackageWriter.h"

namespace kviron::sim::testing {

using PrivateKey = OpenSslPtr<EVP_PKEY>;

inline EVP_PKEY* TestKey() {
    static const PrivateKey key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    return key.get();
}

inline std::vector<std::uint8_t> PublicPem(EVP_PKEY* key) {
    const OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::vector<std::uint8_t>(data, data + size);
}

inline PackageKey TestPackageKey() {
    return PackageKey::FromPem(PublicPem(TestKey()));
}

inline std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> data,
                                      EVP_PKEY* key = TestKey()) {
    const OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(256);
    std::size_t size = signature.size();
    const bool ok =
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx.get(), signature.data(), &size, data.data(), data.size()) == 1;
    if (!ok) throw std::runtime_error("signing failed");
    return signature;
}

// A package.tar whose package.tgz holds `content` in boot/test.gz, signed with the test key.
inline std::vector<std::uint8_t> SignedPackage(std::string_view content = "device program") {
    const auto inner = tools::MakeTar(
        {tools::TarMember::Directory("boot/"), tools::TarMember::File("boot/test.gz", content)});
    const auto tgz = tools::GzipBytes(inner, "package.tar");
    return tools::MakePackage(tgz, Sign(tgz));
}

}  // namespace kviron::sim::testing
