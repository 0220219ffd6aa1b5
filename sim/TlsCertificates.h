// The simulated device's own TLS identity for HTTPS: a certificate authority made at start and a
// server certificate for 127.0.0.1 and localhost signed by it, written as PEM files, so that the
// updater can verify the device against the printed CA file. Called once by the web server.
#pragma once

#include <filesystem>

namespace kviron::sim {

struct TlsFiles {
    std::filesystem::path ca;           // the CA certificate to trust
    std::filesystem::path certificate;  // server certificate (PEM)
    std::filesystem::path key;          // server private key (PEM, mode 0600)
};

// Makes a fresh CA and server certificate (EC P-256, valid 30 days from an hour ago) in `folder`
// as ca.pem, server.pem and server-key.pem. Throws Error(Io) when a file cannot be written.
TlsFiles MakeTlsFiles(const std::filesystem::path& folder);

}  // namespace kviron::sim
