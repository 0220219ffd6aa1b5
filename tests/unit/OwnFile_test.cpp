// The log's and the report's files: what is found at the name decides whether it is written as
// it is (a stream the operator named) or replaced by a file of the program's own.
#include "platform/OwnFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kviron {
namespace {

namespace fs = std::filesystem;

class OwnFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ownfile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static void Put(const FileDescriptor& fd, const std::string& text) {
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    fs::path folder_;
};

// The system's streams are written as they are: never removed, emptied or replaced.
TEST_F(OwnFileTest, StreamsTheOperatorNamesAreWrittenAsTheyAre) {
    const fs::path linkToNull = folder_ / "null-link";
    fs::create_symlink("/dev/null", linkToNull);
    for (const fs::path& path : {fs::path("/dev/null"), linkToNull, fs::path("/dev/stderr")}) {
        SCOPED_TRACE(path.string());
        std::string problem;
        OwnFileIdentity identity;
        const FileDescriptor fd = CreateOwnFile(path, problem, &identity);
        ASSERT_TRUE(fd.valid()) << problem;
        EXPECT_TRUE(identity.stream);
        Put(fd, "");
        const FileDescriptor again = AppendToOwnFile(path, identity, problem);
        EXPECT_TRUE(again.valid()) << problem;
    }
    struct stat st {};
    ASSERT_EQ(::lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(fs::is_symlink("/dev/stderr"));
    EXPECT_TRUE(fs::is_symlink(linkToNull));
}

// A FIFO at the name is a stream too: its reader gets the text.
TEST_F(OwnFileTest, AFifoIsWrittenForItsReader) {
    const fs::path fifo = folder_ / "report.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string read;
    std::thread reader([&] { read = Read(fifo); });
    std::string problem;
    FileDescriptor fd;
    // The open fails while no reader has opened the FIFO (never blocks): try for at most 5 s.
    for (int i = 0; i < 500 && !fd.valid(); ++i) {
        fd = CreateOwnFile(fifo, problem);
        if (!fd.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fd.valid()) << problem;
    Put(fd, "line\r\n");
    fd = FileDescriptor();
    reader.join();
    EXPECT_EQ(read, "line\r\n");
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// A link to a file elsewhere or a second name of another file gives way to a file of the
// program's own; what it led to keeps its bytes.
TEST_F(OwnFileTest, LinksToFilesAreReplacedNeverWrittenThrough) {
    const fs::path victim = folder_ / "victim";
    Write(victim, "someone's bytes");
    const fs::path symlink = folder_ / "comlog.txt";
    const fs::path hardlink = folder_ / "report.txt";
    fs::create_symlink(victim, symlink);
    fs::create_hard_link(victim, hardlink);
    for (const fs::path& path : {symlink, hardlink}) {
        SCOPED_TRACE(path.string());
        std::string problem;
        OwnFileIdentity identity;
        const FileDescriptor fd = CreateOwnFile(path, problem, &identity);
        ASSERT_TRUE(fd.valid()) << problem;
        EXPECT_FALSE(identity.stream);
        Put(fd, "ours");
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        EXPECT_EQ(Read(path), "ours");
    }
    EXPECT_EQ(Read(victim), "someone's bytes");
}

// A file of the program's own that another file took the name of is not appended to.
TEST_F(OwnFileTest, AppendRefusesAFileThatTookTheName) {
    const fs::path path = folder_ / "comlog.txt";
    std::string problem;
    OwnFileIdentity identity;
    // Held open, so the new file cannot take the old one's inode number.
    const FileDescriptor first = CreateOwnFile(path, problem, &identity);
    ASSERT_TRUE(first.valid()) << problem;
    fs::remove(path);
    Write(path, "another");
    EXPECT_FALSE(AppendToOwnFile(path, identity, problem).valid());
    EXPECT_EQ(Read(path), "another");
}

}  // namespace
}  // namespace kviron
