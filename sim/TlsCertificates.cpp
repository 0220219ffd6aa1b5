/*
 * Builds a certificate authority and a server certificate signed by it, both fresh on every call,
 * and writes them as PEM together with the server's private key. MakeTlsFiles sets the order: a
 * certificate first gets its key and subject, then its issuer, then its extensions, and is signed
 * last, because the signature covers all of these. The authority's private key is never written
 * out, so once the call returns nothing more can be signed with it. Steps whose result is checked
 * report failure as Error(Io) through Fail.
 */
#include "sim/TlsCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "sim/OpenSslHandles.h"

namespace kviron::sim {
namespace {

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Key = OpenSslPtr<EVP_PKEY>;
using Certificate = OpenSslPtr<X509>;

[[noreturn]] void Fail(const std::string& what) {
    throw Error(ErrorKind::Io, "сертификат HTTPS: " + what);
}

Key MakeKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) Fail("не удалось создать ключ");
    return key;
}

// Some values are worked out from the context: "hash" from the subject's public key,
// "keyid:always" from the issuer's key identifier. So a certificate needs its key first, and the
// CA its own identifier before the server certificate refers to it.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const OpenSslPtr<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        Fail(std::string("не удалось добавить расширение ") + value);
    }
}

// Returns a certificate without issuer, extensions or signature; the caller adds them in that
// order.
Certificate MakeCertificate(EVP_PKEY* key, const char* commonName, long serial) {
    Certificate certificate(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("kviron-sim"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return certificate;
}

void WritePem(const std::filesystem::path& path, bool secret,
              const std::function<int(std::FILE*)>& write) {
    const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "w"));
    if (!file) Fail("не удалось записать " + path.string());
    // The mode is narrowed on the open file before any key bytes are written to it.
    if (secret) ::fchmod(fileno(file.get()), 0600);
    if (write(file.get()) != 1) Fail("не удалось записать " + path.string());
}

}  // namespace

TlsFiles MakeTlsFiles(const std::filesystem::path& folder) {
    const Key caKey = MakeKey();
    const Certificate ca = MakeCertificate(caKey.get(), "kviron-sim CA", 1);
    // Issuer equal to subject makes this a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) Fail("не удалось подписать УЦ");

    const Key serverKey = MakeKey();
    const Certificate server = MakeCertificate(serverKey.get(), "127.0.0.1", 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients that connect by number look for an IP entry; a DNS entry would not match 127.0.0.1.
    AddExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0)
        Fail("не удалось подписать сертификат");

    const TlsFiles files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    WritePem(files.ca, false, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
    WritePem(files.certificate, false,
             [&](std::FILE* f) { return PEM_write_X509(f, server.get()); });
    WritePem(files.key, true, [&](std::FILE* f) {
        // Without a cipher the key is stored unencrypted, so the web server loads it with no
        // passphrase.
        return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

}  // namespace kviron::sim
