// Support files stored in the program, written out to the private temporary folder: what the
// target already holds decides between using it, replacing it and giving up; a link planted at the
// target is replaced, not followed; the record of this run.
#include "platform/StoredFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ProgramResources.h"
#include "platform/Stream.h"
#include "platform/TempFolder.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string ContentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ino_t InodeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class StoredFilesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = fs::temp_directory_path() / ("kviron-stored-files-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "runtime");
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ResourceBlockContent content;
        content.rawData = {{"EMPTY-FOLDER_PEM", Bytes("stored one")},
                           {"EQUAL_PEM", Bytes("stored two")},
                           {"DIFFERENT_PEM", Bytes("stored three")},
                           {"FOLDER_PEM", Bytes("stored four")},
                           {"LINK_PEM", Bytes("stored five")},
                           {"A_B_C_PEM", Bytes("stored six")},
                           {"DELETED_PEM", Bytes("stored seven")}};
        WriteWholeFile(root_ / "program", EncodeResourceBlock(content));
        UseProgramResources(ProgramResources::Open(root_ / "program"));
        folder_ = PrivateTempFolder();
    }
    static void TearDownTestSuite() {
        UseProgramResources(ProgramResources::Empty());
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    static inline fs::path root_, folder_;
};

TEST_F(StoredFilesTest, WrittenToAnEmptyFolderPrivatelyAndOnce) {
    const fs::path path = ExtractStoredFile("empty-folder.pem");
    ASSERT_EQ(path, folder_ / "empty-folder.pem");
    EXPECT_EQ(ContentOf(path), "stored one");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Placed in this run: the same path again, without writing.
    const ino_t inode = InodeOf(path);
    EXPECT_EQ(ExtractStoredFile("EMPTY-FOLDER.PEM"), path);
    EXPECT_EQ(InodeOf(path), inode);
    // Nothing else was left in the folder.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        entries += entry.path().filename().string().find("empty-folder") != std::string::npos;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(StoredFilesTest, WhatTheTargetHoldsDecides) {
    // An equal file is used as it is.
    WriteWholeFile(folder_ / "equal.pem", Bytes("stored two"));
    const ino_t equal = InodeOf(folder_ / "equal.pem");
    EXPECT_EQ(ExtractStoredFile("equal.pem"), folder_ / "equal.pem");
    EXPECT_EQ(InodeOf(folder_ / "equal.pem"), equal);

    // A file of the same size and other content is replaced.
    WriteWholeFile(folder_ / "different.pem", Bytes("stored THREE"));
    EXPECT_EQ(ExtractStoredFile("different.pem"), folder_ / "different.pem");
    EXPECT_EQ(ContentOf(folder_ / "different.pem"), "stored three");

    // A folder in the way cannot be replaced.
    fs::create_directory(folder_ / "folder.pem");
    EXPECT_EQ(ExtractStoredFile("folder.pem"), fs::path());
    EXPECT_TRUE(fs::is_directory(folder_ / "folder.pem"));

    // Several full stops: the resource A_B_C_PEM.
    EXPECT_EQ(ContentOf(ExtractStoredFile("a.b.c.pem")), "stored six");

    // Nothing stored: a file there is used, none gives nothing.
    WriteWholeFile(folder_ / "own.pem", Bytes("the installation's"));
    EXPECT_EQ(ExtractStoredFile("own.pem"), folder_ / "own.pem");
    EXPECT_EQ(ExtractStoredFile("missing.pem"), fs::path());
    EXPECT_EQ(StoredFileResourceName("a.b.c.pem"), "a_b_c_pem");
}

// A link planted at the target (pointing at a file elsewhere) is replaced by the stored file; the
// file it pointed at is untouched.
TEST_F(StoredFilesTest, APlantedLinkIsReplacedNotFollowed) {
    WriteWholeFile(root_ / "victim", Bytes("not yours"));
    fs::create_symlink(root_ / "victim", folder_ / "link.pem");
    const fs::path path = ExtractStoredFile("link.pem");
    ASSERT_EQ(path, folder_ / "link.pem");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ContentOf(path), "stored five");
    EXPECT_EQ(ContentOf(root_ / "victim"), "not yours");
}

TEST_F(StoredFilesTest, APlacedFileThatWasDeletedIsWrittenAgain) {
    const fs::path path = ExtractStoredFile("deleted.pem");
    ASSERT_FALSE(path.empty());
    fs::remove(path);
    EXPECT_EQ(ExtractStoredFile("deleted.pem"), path);
    EXPECT_EQ(ContentOf(path), "stored seven");
}

}  // namespace
}  // namespace kviron
