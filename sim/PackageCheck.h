// The device's check of a received package.tar: the 256-byte "digest" member must be the RSA
// PKCS#1 v1.5 signature (SHA-256) of the "package.tgz" member, made with the maker's key whose
// public half the device holds. Called by the device state when a package has arrived whole.
// Plain functions; a PackageKey may be shared by threads for reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace kviron::sim {

class PackageKey {
  public:
    // Reads a PEM public key. Throws Error(NotFound) for a missing file, Error(Format) for a file
    // that holds no public key.
    static PackageKey FromPemFile(const std::filesystem::path& path);
    static PackageKey FromPem(std::span<const std::uint8_t> pem);
    void* Handle() const { return key_.get(); }  // the EVP_PKEY

  private:
    explicit PackageKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
    std::shared_ptr<void> key_;
};

enum class SignatureResult {
    Valid,    // the digest verifies
    Invalid,  // the members are there but the digest does not verify
    Damaged,  // not a tar archive, or "package.tgz" or a 256-byte "digest" missing
};

struct PackageCheckResult {
    SignatureResult result;
    std::string message;  // Russian, for the transcript and the console
};

// Checks `package` (the bytes of package.tar). Never throws for bad input: damage is a result.
PackageCheckResult CheckPackage(std::span<const std::uint8_t> package, const PackageKey& key);

// "ok", "failed" or "damaged", as the transcript writes the result.
const char* SignatureResultName(SignatureResult result);

}  // namespace kviron::sim
