/*
 * Turns settings values into authenticated, encrypted text and back, with a key kept in a separate
 * file. Seal obtains the key through LoadOrCreateKey, encrypts under a new random nonce and
 * encodes nonce, ciphertext and tag together as base64 behind the prefix. Unseal takes the same
 * layout apart, but only reads the key and never creates one. ReadKeyFile checks the key file's
 * type, owner, mode and size each time before using its bytes. Failures end in an exception:
 * ThrowKeyError for the key file, ThrowDamaged for the sealed text.
 */
#include "platform/ProtectedData.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"

namespace kviron {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Key bytes, wiped when they go away.
struct SealingKey {
    std::array<unsigned char, kKeySize> bytes{};
    SealingKey() = default;
    // Copying is ruled out so that no second set of key bytes is left in memory; callers pass the
    // key by reference.
    SealingKey(const SealingKey&) = delete;
    SealingKey& operator=(const SealingKey&) = delete;
    ~SealingKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

[[noreturn]] void ThrowKeyError(const std::filesystem::path& keyFile, const std::string& why) {
    throw Error(ErrorKind::Io,
                "Файл ключа защищенных настроек " + keyFile.string() + " непригоден: " + why);
}

[[noreturn]] void ThrowDamaged(const std::string& why) {
    throw Error(ErrorKind::Format, "Защищенное значение настроек не прочитано: " + why);
}

std::string ErrnoText() {
    return std::strerror(errno);
}

// Reads the key file into `key`; false when it does not exist.
bool ReadKeyFile(const std::filesystem::path& keyFile, SealingKey& key) {
    // With O_NOFOLLOW the open fails with ELOOP when the last path component is a symbolic link,
    // which gets its own message below.
    const FileDescriptor fd(::open(keyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return false;
        ThrowKeyError(keyFile, errno == ELOOP ? "это символическая ссылка" : ErrnoText());
    }
    struct stat st {};
    // The checks look at the open descriptor, not the path, so they apply to the very file that is
    // read afterwards, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) ThrowKeyError(keyFile, ErrnoText());
    if (!S_ISREG(st.st_mode)) ThrowKeyError(keyFile, "это не обычный файл");
    if (st.st_uid != ::geteuid()) ThrowKeyError(keyFile, "он принадлежит другому пользователю");
    // The mask covers all group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040 and
    // is refused.
    if ((st.st_mode & 077) != 0) ThrowKeyError(keyFile, "он доступен другим пользователям");
    if (st.st_size != static_cast<off_t>(kKeySize)) ThrowKeyError(keyFile, "неверный размер");
    std::size_t done = 0;
    while (done < kKeySize) {
        const ssize_t n = ::read(fd.get(), key.bytes.data() + done, kKeySize - done);
        if (n < 0 && errno == EINTR) continue;
        // A read may return fewer bytes than asked, hence the loop. Zero means the file became
        // shorter after its size was checked.
        if (n <= 0) ThrowKeyError(keyFile, n < 0 ? ErrnoText() : "неверный размер");
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes fresh key bytes to a private temporary file and links it to the key file's name. The
// link fails when the name exists, so a key another process created first is never replaced and
// is never seen half written.
void CreateKeyFile(const std::filesystem::path& keyFile) {
    SealingKey fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
        ThrowKeyError(keyFile, "нет источника случайных чисел");
    }
    // The temporary file lies in the key file's own folder because a hard link cannot cross file
    // systems. mkostemp writes the real name over the X's, so the link and unlink calls below use
    // `pattern`.
    std::string pattern = keyFile.string() + ".tmp-XXXXXX";
    const FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) ThrowKeyError(keyFile, "не удалось создать: " + ErrnoText());
    std::string problem;
    // Errors are held back as text until the temporary name has been removed, then reported
    // through ThrowKeyError.
    try {
        if (::fchmod(fd.get(), 0600) != 0) throw Error(ErrorKind::Io, ErrnoText());
        if (!WriteAll(fd.get(), fresh.bytes)) throw Error(ErrorKind::Io, ErrnoText());
        // The bytes are flushed before the link, so the final name does not appear ahead of
        // durable contents.
        if (::fsync(fd.get()) != 0) throw Error(ErrorKind::Io, ErrnoText());
        // EEXIST counts as success: another process was first, and its key is the one to use.
        if (::link(pattern.c_str(), keyFile.c_str()) != 0 && errno != EEXIST) {
            throw Error(ErrorKind::Io, ErrnoText());
        }
    } catch (const Error& e) {
        problem = e.what();
    }
    ::unlink(pattern.c_str());
    if (!problem.empty()) ThrowKeyError(keyFile, "не удалось создать: " + problem);
    const FileDescriptor folder(
        ::open(keyFile.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Flushes the folder entry so that the new name outlasts a power failure. This is best effort;
    // the key file is already usable.
    if (folder.get() >= 0) ::fsync(folder.get());
}

void LoadOrCreateKey(const std::filesystem::path& keyFile, SealingKey& key) {
    if (ReadKeyFile(keyFile, key)) return;
    CreateKeyFile(keyFile);
    // The key is read back from the file, not taken from CreateKeyFile, because the file may hold
    // another process's key.
    if (!ReadKeyFile(keyFile, key)) ThrowKeyError(keyFile, "файл исчез после создания");
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const std::vector<unsigned char>& bytes) {
    // Four characters for every three bytes begun, plus the zero byte EVP_EncodeBlock writes at
    // the end. For 33 bytes that is 45, and the resize leaves 44.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Strict base64: whole groups of four, alphabet characters only, at most two '=' at the end.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    // Checked here because EVP_DecodeBlock tolerates white space around the text. An '=' anywhere
    // before the counted padding is refused too.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (kBase64Alphabet.find(text[i]) == std::string_view::npos) return std::nullopt;
    }
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes: 44 characters ending in two '=' give
    // 33, of which 31 are real.
    bytes.resize(bytes.size() - padding);
    return bytes;
}

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

bool IsSealed(std::string_view text) {
    return text.starts_with(kSealedPrefix);
}

std::string Seal(std::string_view plain, const std::filesystem::path& keyFile) {
    SealingKey key;
    LoadOrCreateKey(keyFile, key);

    // One buffer holds nonce, ciphertext and tag in that order. GCM ciphertext is as long as the
    // clear text, so 5 bytes become 12 + 5 + 16 = 33.
    std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
    unsigned char* const nonce = sealed.data();
    unsigned char* const body = nonce + kNonceSize;
    unsigned char* const tag = body + plain.size();
    const CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // The first failing step stops the chain. The nonce must be new for each call, since GCM loses
    // its protection when one repeats under the same key; the tag exists only after the final
    // step.
    const bool sealedOk =
        ctx && RAND_bytes(nonce, static_cast<int>(kNonceSize)) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        (plain.empty() || EVP_EncryptUpdate(ctx.get(), body, &length, Bytes(plain),
                                            static_cast<int>(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), body + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
    if (!sealedOk) throw Error(ErrorKind::Io, "Не удалось защитить значение настроек");
    return std::string(kSealedPrefix) + EncodeBase64(sealed);
}

std::string Unseal(std::string_view text, const std::filesystem::path& keyFile) {
    if (!IsSealed(text)) return std::string(text);
    const std::optional<std::vector<unsigned char>> sealed =
        DecodeBase64(text.substr(kSealedPrefix.size()));
    // Nonce and tag alone take 28 bytes, which is what an empty value seals to. Anything shorter
    // is refused, so the subtraction for bodySize cannot wrap around.
    if (!sealed || sealed->size() < kNonceSize + kTagSize) ThrowDamaged("оно повреждено");

    SealingKey key;
    // No key is created here, as a new one could not open text sealed earlier.
    if (!ReadKeyFile(keyFile, key)) ThrowDamaged("нет файла ключа " + keyFile.string());
    const std::size_t bodySize = sealed->size() - kNonceSize - kTagSize;
    const unsigned char* const nonce = sealed->data();
    const unsigned char* const body = nonce + kNonceSize;
    // Copied because the OpenSSL control call takes a pointer to non-const data, while `sealed` is
    // const.
    std::array<unsigned char, kTagSize> tag{};
    std::memcpy(tag.data(), body + bodySize, kTagSize);

    std::string plain(bodySize, '\0');
    unsigned char* const out = reinterpret_cast<unsigned char*>(plain.data());
    const CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // The tag has to be set before the final step, which compares it. Until that succeeds, the
    // bytes in `plain` are unverified and must not be returned.
    const bool opened =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        (bodySize == 0 ||
         EVP_DecryptUpdate(ctx.get(), out, &length, body, static_cast<int>(bodySize)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + length, &length) == 1;
    if (!opened) {
        // Decryption has already written output by the time the tag is found wrong, so it is wiped
        // before the exception leaves.
        OPENSSL_cleanse(plain.data(), plain.size());
        ThrowDamaged("оно повреждено или защищено другим ключом");
    }
    return plain;
}

}  // namespace kviron
