/*
 * Checks that WriteLogArchive puts a text copy of the log and a zip of that copy into a folder,
 * with nothing else beside them. The expected content is built from LogLines, and the zip is read
 * back by the unzip and python3 programs run as child processes, so both must be installed.
 * Further tests plant links, old files and folders at the two target names to see what is replaced
 * and what ends in an Error. The log itself is process-wide and is started by each test in a
 * folder separate from the archive's.
 */
#include "support/LogArchive.h"

#include "platform/Error.h"
#include "session/SpyLog.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kviron {
namespace {

namespace fs = std::filesystem;
using kviron::testing::ChildProcess;

// Reads in binary mode so that the CR LF line ends arrive unchanged. A file that cannot be opened
// gives an empty string, not an error.
std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission bits; a missing file gives 0, which no expected mode equals.
unsigned ModeOf(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::set<std::string> NamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The log as its copy must hold it: every line ending with CR LF.
std::string ExpectedText() {
    // Taken from the log at the moment of the call, so a line logged between writing the archive
    // and calling this would make the comparison fail.
    std::string text;
    for (const std::string& line : LogLines()) text += line + "\r\n";
    return text;
}

// Each test works under a base folder named after the process and the test, so parallel runs do
// not meet. The archive folder is kept apart from the log folder and from helper files, which lets
// a test compare its whole list of names.
class LogArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("logarchive-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(folder_ = base_ / "archive");
        fs::create_directories(logFolder_ = base_ / "log");
    }
    void TearDown() override {
        // Restarts the log without the test's folder before that folder is deleted, since in
        // "comlog" mode the log is kept in a file there.
        LogStart("");
        fs::remove_all(base_);
    }
    // Runs a checking program on the archive; its exit code and output.
    std::pair<int, std::string> Run(std::vector<std::string> args) {
        const fs::path output = base_ / "output.txt";
        ChildProcess child(std::move(args), testing::EnvironmentWith({}), output);
        // Without an exit code within 30 seconds the result is -1, which the callers' comparison
        // with 0 reports as a failure.
        const std::optional<int> code = child.WaitFor(std::chrono::seconds(30));
        return {code.value_or(-1), ReadFile(output)};
    }
    fs::path base_, folder_, logFolder_;
};

// With "comlog" on the command line the log is kept in a file, otherwise not; the archive must
// come out the same way from either.
TEST_F(LogArchiveTest, ArchiveHoldsTheWholeLogInBothModes) {
    for (const char* commandLine : {"kviron-update", "kviron-update comlog"}) {
        SCOPED_TRACE(commandLine);
        LogStart(commandLine, logFolder_);
        LogLine("Соединение с устройством КВИРОН-7");
        LogLine("колонка\tза табуляцией", llHttpIn);
        std::string longText;
        // Alternates one-byte and two-byte letters: 2500 of each make 7500 bytes of UTF-8, so code
        // that works in fixed-size pieces may cut a character in two.
        for (int i = 0; i < 5000; ++i) longText += i % 2 ? "щ" : "w";
        LogLine(longText, llError);
        for (int i = 0; i < 2000; ++i) LogLine("строка " + std::to_string(i));  // past 64 KiB
        ASSERT_EQ(LogInFile(), std::string(commandLine).ends_with("comlog"));

        ASSERT_EQ(WriteLogArchive(folder_), folder_ / "comlog.zip");
        const std::string expected = ExpectedText();
        EXPECT_EQ(ReadFile(folder_ / "comlog.txt"), expected);
        EXPECT_EQ(NamesIn(folder_), (std::set<std::string>{"comlog.txt", "comlog.zip"}));
        EXPECT_EQ(ModeOf(folder_ / "comlog.txt"), 0600u);
        EXPECT_EQ(ModeOf(folder_ / "comlog.zip"), 0600u);

        const auto [unzipCode, listing] = Run({"unzip", "-l", (folder_ / "comlog.zip").string()});
        EXPECT_EQ(unzipCode, 0) << listing;
        EXPECT_NE(listing.find(" comlog.txt\n"), std::string::npos) << listing;
        EXPECT_NE(listing.find(" 1 file"), std::string::npos) << listing;

        // Python's reader checks the CRC-32 and gives the entry's bytes back.
        const fs::path entry = base_ / "entry.txt";
        // The entry is unpacked into base_ and not into the archive folder. A damaged entry makes
        // z.read raise, which gives a non-zero exit code.
        const auto [pythonCode, names] =
            Run({"python3", "-c",
                 "import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "print([(i.filename, i.compress_type) for i in z.infolist()])\n"
                 "open(sys.argv[2], 'wb').write(z.read('comlog.txt'))\n",
                 (folder_ / "comlog.zip").string(), entry.string()});
        EXPECT_EQ(pythonCode, 0) << names;
        EXPECT_EQ(names, "[('comlog.txt', 8)]\n");  // one entry, deflated
        const std::string content = ReadFile(entry);
        EXPECT_EQ(content, expected);
        std::vector<std::string> lines;
        // Cuts the text at each CR LF: for "a\r\nb\r\n" the ends are found at 1 and 4, start moves
        // to 3 and then 6, and the next search finds nothing. A tail without CR LF would be
        // dropped here, but the comparison with the expected text has already ruled that out.
        for (std::size_t start = 0, end; (end = content.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            lines.push_back(content.substr(start, end - start));
        }
        EXPECT_EQ(lines, LogLines());
    }
}

TEST_F(LogArchiveTest, ReplacesWhatLiesAtEitherNameWithoutFollowingLinks) {
    const fs::path victim = base_ / "victim.txt";
    struct Case {
        const char* name;
        bool link;  // a symbolic link to the victim, or else an old regular file
    } const cases[] = {{"comlog.txt", true}, {"comlog.zip", true}, {"comlog.zip", false}};
    LogStart("kviron-update", logFolder_);
    LogLine("новая запись");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.link ? " link" : " file"));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // Written anew for each case, outside the archive folder. If the archive were written
        // through a link, this text would be overwritten.
        std::ofstream(victim, std::ios::trunc) << "untouched";
        if (c.link) {
            fs::create_symlink(victim, folder_ / c.name);
        } else {
            std::ofstream(folder_ / c.name) << "old archive";
        }
        WriteLogArchive(folder_);
        EXPECT_EQ(ReadFile(victim), "untouched");
        EXPECT_EQ(ReadFile(folder_ / "comlog.txt"), ExpectedText());
        // These four bytes are the signature that opens a zip's first entry, so neither the old
        // text nor an empty file passes.
        EXPECT_EQ(ReadFile(folder_ / "comlog.zip").substr(0, 4), "PK\x03\x04");
        for (const char* name : {"comlog.txt", "comlog.zip"}) {
            // symlink_status looks at the name itself, so a link left in place fails here even
            // though its target is a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder_ / name))) << name;
        }
        EXPECT_EQ(NamesIn(folder_), (std::set<std::string>{"comlog.txt", "comlog.zip"}));
    }
}

TEST_F(LogArchiveTest, FailuresGiveTheOperatorsTextAndLeaveNoTemporaryFile) {
    LogStart("kviron-update", logFolder_);
    LogLine("запись");
    // Never created: the loop below makes only its parent folder.
    const fs::path missing = folder_ / "missing";
    struct Case {
        const char* what;
        fs::path folder;
        const char* blocked;  // a non-empty folder planted at this name, or none
        std::string message;  // the start of the error's text
    } const cases[] = {
        {"no folder", missing, nullptr,
         "Не удалось записать файл \"" + (missing / "comlog.txt").string() + "\": "},
        {"comlog.txt is a folder", folder_, "comlog.txt",
         "Не удалось записать файл \"" + (folder_ / "comlog.txt").string() + "\": "},
        {"comlog.zip is a folder", folder_, "comlog.zip",
         "Не удалось сжать файл \"" + (folder_ / "comlog.txt").string() + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // The inner folder keeps the planted one non-empty, so it can be neither replaced by a
        // rename nor removed as an empty folder.
        if (c.blocked) fs::create_directories(folder_ / c.blocked / "inside");
        try {
            WriteLogArchive(c.folder);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Io);
            const std::string text = error.what();
            EXPECT_TRUE(text.starts_with(c.message)) << text;
            // The system's reason follows the write error's text; the zip error is the text alone.
            EXPECT_EQ(text.size() > c.message.size(), c.message.ends_with(": ")) << text;
        }
        // Lists the archive folder in each case, also when the target was the missing folder
        // inside it: the failed write must not have created that folder either.
        std::set<std::string> left = NamesIn(folder_);
        if (c.blocked) {
            // erase returns 1 only if the planted folder is still there, so this also checks that
            // the failed call did not remove it.
            EXPECT_EQ(left.erase(c.blocked), 1u);
        }
        left.erase("comlog.txt");  // the copy stays when only the packing failed
        // The streamed name is evaluated only when the check fails, that is when the set has a
        // first element to show.
        EXPECT_TRUE(left.empty()) << *left.begin();
    }
}

}  // namespace
}  // namespace kviron
