/*
 * Checks that texts are sealed with a key kept in a file and come back unchanged, and that bad
 * input ends in the right kind of error. Seal makes the key file when it is missing, so most tests
 * start with a Seal call and then work on its result or on the file it left. Damaged texts and
 * keys that do not fit must give Format errors, while a key file in an unacceptable state must
 * give Io errors. The fixture supplies the folder, the key path and the helper that turns a thrown
 * Error into its kind.
 */
#include "platform/ProtectedData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/Stream.h"
#include "platform/TempFolder.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;

class ProtectedDataTest : public ::testing::Test {
  protected:
    // Runs `action` and returns the kind of the Error it throws; fails when it throws nothing.
    template <typename Action>
    ErrorKind KindOf(Action action, const std::string& secret = "") {
        try {
            action();
        } catch (const Error& e) {
            // An empty string is found at position 0 of any text, so without this guard callers
            // that pass no secret would fail.
            if (!secret.empty()) {
                EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            }
            return e.kind();
        }
        // The failure is recorded without stopping the test; the kind returned next is only a
        // filler that matches neither Format nor Io.
        ADD_FAILURE() << "no error";
        return ErrorKind::ProgramEnding;
    }

    // Members are initialised in the order declared, and each path is built from the one before,
    // so this order must stay.
    const WorkFolder work_;
    const fs::path folder_ = work_.Path();
    const fs::path keyFile_ = folder_ / "VodeVadiva4000.key";
};

TEST_F(ProtectedDataTest, SealedTextsOpenToTheSameText) {
    const std::string texts[] = {
        "",
        "secret",
        "прокси-пользователь:пароль@proxy.local:3128",
        std::string("with\0zero", 9),
        std::string(1000, 'x'),
    };
    for (const std::string& text : texts) {
        const std::string sealed = Seal(text, keyFile_);
        EXPECT_TRUE(IsSealed(sealed));
        // The empty text is let through because find would report it at position 0 of any sealed
        // text.
        EXPECT_TRUE(text.empty() || sealed.find(text) == std::string::npos);
        EXPECT_EQ(Unseal(sealed, keyFile_), text);
    }
    // A fresh nonce each time.
    EXPECT_NE(Seal("secret", keyFile_), Seal("secret", keyFile_));
}

TEST_F(ProtectedDataTest, ClearTextIsReturnedAsItIsWithoutAKey) {
    // The last two are near misses: another version number or a capital letter makes the text
    // count as clear.
    for (const char* text : {"", "proxy:8080", "sealed:v2:abc", "Sealed:v1:abc"}) {
        EXPECT_EQ(Unseal(text, keyFile_), text);
    }
    EXPECT_FALSE(fs::exists(keyFile_));
}

TEST_F(ProtectedDataTest, DamagedOrForeignSealedTextsAreFormatErrors) {
    const std::string secret = "пароль-123";
    const std::string sealed = Seal(secret, keyFile_);
    const fs::path otherKey = folder_ / "other.key";
    // Called only for its side effect of creating a valid second key file for the "another key"
    // case.
    Seal("x", otherKey);
    std::string flipped = sealed;
    // Picks a letter that differs from the present one, so the text changes whatever the random
    // nonce produced.
    flipped[kSealedPrefix.size() + 20] = flipped[kSealedPrefix.size() + 20] == 'A' ? 'B' : 'A';

    struct Case {
        const char* what;
        std::string text;
        fs::path key;
    };
    // "AAAA" is valid base64 for three bytes, so that case gets past decoding and fails on length.
    // A missing key file counts as Format here, unlike a spoiled one.
    const Case cases[] = {
        {"one character changed", flipped, keyFile_},
        {"cut short", sealed.substr(0, sealed.size() - 4), keyFile_},
        {"shorter than nonce and tag", std::string(kSealedPrefix) + "AAAA", keyFile_},
        {"marker only", std::string(kSealedPrefix), keyFile_},
        {"not base64", std::string(kSealedPrefix) + "!!!!" + sealed.substr(14), keyFile_},
        {"padding inside", sealed.substr(0, 20) + "=" + sealed.substr(21), keyFile_},
        {"another key", sealed, otherKey},
        {"no key file", sealed, folder_ / "missing.key"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KindOf([&] { Unseal(c.text, c.key); }, secret), ErrorKind::Format) << c.what;
    }
}

TEST_F(ProtectedDataTest, KeyFileIsMadeOncePrivateAndShared) {
    // Sized before the threads start, so each writes its own element without a lock or a
    // reallocation.
    std::vector<std::string> sealed(6);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            threads.emplace_back(
                [&, i] { sealed[i] = Seal("text " + std::to_string(i), keyFile_); });
        }
        for (std::thread& thread : threads) thread.join();
    }
    struct stat st {};
    ASSERT_EQ(::stat(keyFile_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::vector<std::uint8_t> key = ReadWholeFile(keyFile_);
    // Had two threads sealed with different keys, at least one text would not open with the key
    // left in the file.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        EXPECT_EQ(Unseal(sealed[i], keyFile_), "text " + std::to_string(i));
    }
    Seal("again", keyFile_);
    EXPECT_EQ(ReadWholeFile(keyFile_), key);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"VodeVadiva4000.key"});
}

TEST_F(ProtectedDataTest, AKeyFileOthersCanReachIsRefused) {
    const std::string sealed = Seal("secret", keyFile_);
    struct Case {
        const char* what;
        bool (*spoil)(const fs::path& keyFile);
    };
    // Each chmod adds one bit to 0600, such as 040 for 0640, so every forbidden bit is tested
    // alone.
    const Case cases[] = {
        {"group-readable", [](const fs::path& k) { return ::chmod(k.c_str(), 0640) == 0; }},
        {"world-readable", [](const fs::path& k) { return ::chmod(k.c_str(), 0604) == 0; }},
        {"group-writable", [](const fs::path& k) { return ::chmod(k.c_str(), 0620) == 0; }},
        {"wrong size", [](const fs::path& k) { return ::truncate(k.c_str(), 16) == 0; }},
        {"symbolic link",
         [](const fs::path& k) {
             // The link leads to an intact key file with the right mode and size, so only the link
             // itself can cause the refusal.
             fs::rename(k, k.string() + ".real");
             return ::symlink((k.string() + ".real").c_str(), k.c_str()) == 0;
         }},
        {"another user",  // needs root to plant
         [](const fs::path& k) {
             return ::geteuid() == 0 && ::chown(k.c_str(), 65534, 65534) == 0;
         }},
    };
    const std::vector<std::uint8_t> key = ReadWholeFile(keyFile_);
    for (const Case& c : cases) {
        // Clears what the previous case left, including a link and its target, before the same key
        // is written again.
        RemoveTree(keyFile_);
        RemoveTree(keyFile_.string() + ".real");
        WriteWholeFile(keyFile_, key);
        fs::permissions(keyFile_, fs::perms(0600));
        // A state that could not be set up, such as a change of owner without root, is skipped and
        // not failed.
        if (!c.spoil(keyFile_)) continue;
        EXPECT_EQ(KindOf([&] { Seal("x", keyFile_); }), ErrorKind::Io) << c.what;
        EXPECT_EQ(KindOf([&] { Unseal(sealed, keyFile_); }), ErrorKind::Io) << c.what;
    }
}

}  // namespace
}  // namespace kviron
