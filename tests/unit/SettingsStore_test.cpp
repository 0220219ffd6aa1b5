/*
 * Checks the settings store against real files, in a configuration folder that each test has to
 * itself. Most tests write through one store, save, and read back through a second one built on
 * the same path, so that the file is tested and not the first store's memory. Keys are paths
 * joined by backslashes; writes stay in memory until Save, and what a store reads is the file as
 * loaded plus its own unsaved writes. Small helpers look at the raw text, the folder's entries and
 * the permission bits, which the store's own methods do not show. The later tests save from
 * several threads and from child processes that are killed midway.
 */
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/ProtectedData.h"
#include "platform/Stream.h"
#include "platform/TempFolder.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;

const std::string kProgram(kProgramSettingsKey);
// Defined after kProgram, because objects at namespace scope in one file are initialized in the
// order of their definitions.
const std::string kModem = kProgram + "\\Modem";

std::string ReadText(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Writes the bytes as given, with no newline added, so a test can compare a file kept aside with
// exactly what it wrote.
void WriteText(const fs::path& path, std::string_view text) {
    WriteWholeFile(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no particular order, so they are sorted to allow
    // comparison with a fixed list. Hidden files are included, so a temporary file shows up
    // whatever its name.
    std::sort(names.begin(), names.end());
    return names;
}

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission bits together with the set-id and
    // sticky bits, so a comparison with 0600 also proves that none of those is set.
    return st.st_mode & 07777;
}

// A fresh XDG_CONFIG_HOME per test; the store lives at the default path inside it.
class SettingsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied before setenv runs, since the pointer from getenv may not stay valid
        // afterwards. The optional stays empty if the variable was not set, and TearDown then
        // removes it instead of setting it to an empty text.
        if (const char* saved = std::getenv("XDG_CONFIG_HOME")) saved_ = saved;
        ::setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
        // Has to come after the variable is changed, or the tests would work on the user's real
        // settings file.
        path_ = DefaultSettingsPath();
        folder_ = path_.parent_path();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    const WorkFolder work_;
    const fs::path base_ = work_.Path();
    fs::path path_;
    fs::path folder_;
    std::optional<std::string> saved_;
};

TEST_F(SettingsStoreTest, DefaultPathFollowsTheEnvironment) {
    EXPECT_EQ(path_, base_ / "config" / "Norvik-E" / "VodeVadiva4000.json");
    const char* home = std::getenv("HOME");
    if (home == nullptr) GTEST_SKIP() << "HOME is not set";
    // A relative path is not used as the configuration folder; the default under HOME takes its
    // place.
    for (const char* xdg : {"", "relative/config"}) {
        ::setenv("XDG_CONFIG_HOME", xdg, 1);
        EXPECT_EQ(DefaultSettingsPath(), fs::path(home) / ".config/Norvik-E/VodeVadiva4000.json")
            << '"' << xdg << '"';
    }
}

TEST_F(SettingsStoreTest, ValuesOfNestedKeysSurviveSaveAndLoad) {
    {
        // The inner block ends the first store's life before the second is built, so the values
        // read below can only have come from the file.
        SettingsStore store(path_);
        EXPECT_FALSE(store.TakeLoadProblem());
        EXPECT_FALSE(store.KeyExists(kProgram));
        store.WriteString(kProgram, "edIP_Text", "192.168.0.7");
        store.WriteString(kProgram, "edTelNum_Text", "Номер «семь»");
        store.WriteInteger(kModem, "Baud", 115200);
        store.WriteInteger(kModem, "MbNum", -300);
        store.WriteString(kModem, "Gone", "x");
        EXPECT_TRUE(store.DeleteValue(kModem, "Gone"));
        // Deleting reports whether there was something to delete, so the second call returns false
        // and does not fail.
        EXPECT_FALSE(store.DeleteValue(kModem, "Gone"));
        store.Save();
    }
    const SettingsStore store(path_);
    EXPECT_EQ(store.ReadString(kProgram, "edIP_Text"), "192.168.0.7");
    EXPECT_EQ(store.ReadString(kProgram, "edTelNum_Text"), "Номер «семь»");
    EXPECT_EQ(store.ReadInteger(kModem, "Baud"), 115200);
    EXPECT_EQ(store.ReadInteger(kModem, "MbNum"), -300);
    EXPECT_EQ(store.ValueType(kModem, "Baud"), SettingsValueType::Integer);
    EXPECT_EQ(store.ValueType(kProgram, "edIP_Text"), SettingsValueType::String);
    EXPECT_FALSE(store.ValueType(kModem, "Gone"));
    EXPECT_FALSE(store.ReadString(kModem, "Gone"));
    // A key that does not exist reads as no value, not as an error.
    EXPECT_FALSE(store.ReadInteger("Software\\Other", "Baud"));

    // A key exists if values are stored in it or in a key below it. Names are compared as whole
    // parts between backslashes, so the beginning of a part does not count as a key.
    struct Case {
        const char* key;
        bool exists;
    };
    const Case keys[] = {
        {"Software\\Norvik-E\\VodeVadiva4000\\Modem", true},
        {"Software\\Norvik-E", true},  // a key above a stored one
        {"Software\\Norvik", false},   // a prefix that is not a whole key name
        {"Software\\Norvik-E\\VodeVadiva4000\\Modem\\Deeper", false},
    };
    for (const Case& c : keys) EXPECT_EQ(store.KeyExists(c.key), c.exists) << c.key;
}

TEST_F(SettingsStoreTest, NamesCompareWithoutLetterCase) {
    SettingsStore store(path_);
    store.WriteString(kProgram, "edIP_Text", "first");
    // Key and value name differ from the first write only in letter case, so this replaces the
    // value and adds no second one; the spelling of the first write is what the file keeps.
    store.WriteString("SOFTWARE\\norvik-e\\VODEVADIVA4000", "EDIP_TEXT", "second");
    EXPECT_EQ(store.ReadString("software\\Norvik-E\\VodeVadiva4000", "edip_text"), "second");
    store.Save();
    // One value under the name and key path first written.
    const std::string text = ReadText(path_);
    EXPECT_NE(text.find("\"edIP_Text\""), std::string::npos) << text;
    EXPECT_EQ(text.find("EDIP_TEXT"), std::string::npos) << text;
    EXPECT_EQ(text.find("SOFTWARE"), std::string::npos) << text;
    EXPECT_TRUE(SettingsStore(path_).KeyExists("SOFTWARE\\NORVIK-E"));
}

TEST_F(SettingsStoreTest, FileIsPrivateAndReplacedWholeByRename) {
    SettingsStore store(path_);
    store.WriteString(kProgram, "edIP_Text", "first");
    store.Save();
    // Neither the folder nor the file existed before Save, so both modes come from the store:
    // access for the owner alone.
    EXPECT_EQ(ModeOf(folder_), 0700u);
    EXPECT_EQ(ModeOf(path_), 0600u);
    // The inode number identifies the file itself, not its name, so comparing it before and after
    // a save shows whether the file was replaced or rewritten.
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);

    store.WriteString(kProgram, "edIP_Text", "second");
    store.Save();
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // A new file took the old one's name: the old content was never rewritten in place, so a
    // crash leaves either the old or the new file whole.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(ModeOf(path_), 0600u);
    EXPECT_EQ(FolderEntries(folder_), std::vector<std::string>{"VodeVadiva4000.json"});
}

TEST_F(SettingsStoreTest, FailedSaveKeepsTheChangesForALaterSave) {
    SettingsStore store(path_);
    store.WriteString(kProgram, "edPort_Text", "4001");
    // Creates a folder under the very name of the settings file, with an entry inside it, so the
    // final rename of the save has to fail.
    fs::create_directories(path_ / "in-the-way");  // nothing can replace a folder
    try {
        store.Save();
        ADD_FAILURE() << "saved over a folder";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_NE(std::string(e.what()).find(path_.string()), std::string::npos) << e.what();
    }
    // Only the obstructing folder is left: the failed save has removed its temporary file.
    EXPECT_EQ(FolderEntries(folder_), std::vector<std::string>{"VodeVadiva4000.json"});
    RemoveTree(path_);
    // Nothing is written again before this save, so finding 4001 in the file proves that the
    // failed save did not mark the change as done.
    store.Save();
    EXPECT_EQ(SettingsStore(path_).ReadString(kProgram, "edPort_Text"), "4001");
}

TEST_F(SettingsStoreTest, SaveKeepsWhatAnotherProcessSavedMeanwhile) {
    // Both stores load before anything is saved, as two running programs would, so each begins
    // with an empty picture of the file.
    SettingsStore window(path_);
    SettingsStore other(path_);
    other.WriteString(kModem, "Port", "/dev/ttyUSB0");
    other.WriteString(kProgram, "edIP_Text", "older");
    other.Save();

    window.WriteString(kProgram, "edIP_Text", "newer");
    EXPECT_FALSE(window.ReadString(kModem, "Port"));  // reads see the file as loaded
    // Reload takes over the file's present values and then applies this store's unsaved writes on
    // top: the port appears, while the address stays "newer" although the file says "older".
    window.Reload();
    EXPECT_EQ(window.ReadString(kModem, "Port"), "/dev/ttyUSB0");
    EXPECT_EQ(window.ReadString(kProgram, "edIP_Text"), "newer");  // unsaved write stays

    // The window store still holds the port it has just loaded. Its save must write only its own
    // change into the current file; writing all it holds would bring the deleted port back and
    // lose the new speed.
    other.DeleteValue(kModem, "Port");
    other.WriteInteger(kModem, "Baud", 9600);
    other.Save();
    window.Save();
    const SettingsStore fresh(path_);
    EXPECT_EQ(fresh.ReadString(kProgram, "edIP_Text"), "newer");
    EXPECT_EQ(fresh.ReadInteger(kModem, "Baud"), 9600);
    EXPECT_FALSE(fresh.ReadString(kModem, "Port"));
}

TEST_F(SettingsStoreTest, DamagedFileIsKeptAsideAndReadsAsEmpty) {
    // Besides text that is cut short, this includes well-formed JSON of the wrong shape: a list at
    // the top, and a key whose content is a text where an object is expected. These count as
    // damaged too.
    const char* const contents[] = {
        "{\"Software\\\\Norvik-E\": {\"a\": ",  // cut short
        "",
        "[1, 2]",
        "{\"Software\\\\Norvik-E\\\\VodeVadiva4000\": \"not a key\"}",
    };
    for (const char* content : contents) {
        // Each round starts from an empty folder, so the count of entries below is not raised by a
        // file kept aside in an earlier round.
        RemoveTree(folder_);
        fs::create_directories(folder_);
        WriteText(path_, content);

        SettingsStore store(path_);
        EXPECT_FALSE(store.KeyExists("Software")) << content;
        const std::optional<std::string> problem = store.TakeLoadProblem();
        ASSERT_TRUE(problem) << content;
        // The message has to fit on one line. It is handed out once; the second call returns
        // nothing.
        EXPECT_EQ(problem->find('\n'), std::string::npos) << *problem;
        EXPECT_FALSE(store.TakeLoadProblem());

        const std::vector<std::string> entries = FolderEntries(folder_);
        // A single entry means the damaged file was renamed, not copied, and that loading alone
        // creates no new settings file.
        ASSERT_EQ(entries.size(), 1u) << content;
        EXPECT_TRUE(entries[0].starts_with("VodeVadiva4000.json.damaged-")) << entries[0];
        EXPECT_NE(problem->find(entries[0]), std::string::npos) << *problem;
        EXPECT_EQ(ReadText(folder_ / entries[0]), content);

        // The store is still usable after the damage: the next save writes a new file under the
        // usual name.
        store.WriteString(kProgram, "edIP_Text", "after");
        store.Save();
        EXPECT_EQ(SettingsStore(path_).ReadString(kProgram, "edIP_Text"), "after");
    }
}

TEST_F(SettingsStoreTest, AValueOfAnotherTypeIsAFormatErrorAndKeptUnchanged) {
    fs::create_directories(folder_);
    WriteText(path_, R"({"Software\\Norvik-E\\VodeVadiva4000\\Modem": {
        "Port": 3, "Baud": "115200", "TO_Con": 1.5, "MbNum": 4294967296, "Flags": [1]}})");
    SettingsStore store(path_);
    // Values of unexpected types do not make the file damaged; they matter only when one of them
    // is read.
    EXPECT_FALSE(store.TakeLoadProblem());
    struct Case {
        const char* name;
        SettingsValueType type;
        bool readAsString;
    };
    // The flag picks the reader that does not fit the value. Nothing is converted: "115200" in
    // quotes is not an integer, and 3 is not a string. The number 4294967296 is two to the power
    // of 32, one more than 32 bits can hold, so it counts as another type although it is a whole
    // number.
    const Case cases[] = {
        {"Port", SettingsValueType::Integer, true}, {"Baud", SettingsValueType::String, false},
        {"TO_Con", SettingsValueType::Other, true}, {"MbNum", SettingsValueType::Other, false},
        {"Flags", SettingsValueType::Other, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store.ValueType(kModem, c.name), c.type) << c.name;
        try {
            if (c.readAsString) {
                store.ReadString(kModem, c.name);
            } else {
                store.ReadInteger(kModem, c.name);
            }
            ADD_FAILURE() << c.name << ": read as the wrong type";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Format) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
    // An unrelated write gives the save something to do. The values the store cannot read must
    // come through that save unchanged, neither dropped nor rounded.
    store.WriteString(kModem, "Phone", "123");
    store.Save();
    const std::string text = ReadText(path_);
    EXPECT_NE(text.find("1.5"), std::string::npos) << text;
    EXPECT_NE(text.find("4294967296"), std::string::npos) << text;
}

TEST_F(SettingsStoreTest, ProtectedValuesAreSealedAndClearTextIsStillRead) {
    SettingsStore store(path_);
    store.WriteProtected(kProgram, "EdProxy_Text", "user:тайна@proxy:3128");
    store.WriteString(kProgram, "Password", "clear");
    store.Save();

    const std::string text = ReadText(path_);
    EXPECT_EQ(text.find("тайна"), std::string::npos) << text;
    const SettingsStore loaded(path_);
    // An ordinary read returns the sealed text as stored; only ReadProtected opens it.
    EXPECT_TRUE(IsSealed(loaded.ReadString(kProgram, "EdProxy_Text").value()));
    EXPECT_EQ(loaded.ReadProtected(kProgram, "EdProxy_Text"), "user:тайна@proxy:3128");
    // This value was written by WriteString and never sealed, so the protected read returns it as
    // it is. A missing value gives none, as with the other readers.
    EXPECT_EQ(loaded.ReadProtected(kProgram, "Password"), "clear");
    EXPECT_FALSE(loaded.ReadProtected(kProgram, "Login"));
    EXPECT_EQ(ModeOf(loaded.ProtectionKeyPath()), 0600u);
    EXPECT_EQ(loaded.ProtectionKeyPath(), folder_ / "VodeVadiva4000.key");
}

// Four threads write 200 values each, every thread into a key of its own, so 800 must be found at
// the end. Each thread also saves at 0, 50, 100 and 150, which makes 16 saves while others are
// writing; a write arriving during one of them must not be forgotten.
TEST_F(SettingsStoreTest, WritesFromSeveralThreadsAreAllKept) {
    SettingsStore store(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                store.WriteInteger(kProgram + "\\T" + std::to_string(t), std::to_string(i), i);
                if (i % 50 == 0) store.Save();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Needed for the values written after the last save made by a thread, such as 151 to 199.
    store.Save();
    const SettingsStore loaded(path_);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(loaded.ReadInteger(kProgram + "\\T" + std::to_string(t), std::to_string(i)),
                      i);
        }
    }
}

// A process killed (SIGKILL) at any moment of a save leaves the old file or the new one, whole,
// never a mix; a temporary file it left behind is taken away by the next save, so the folder
// does not fill up with them and the next start reads the settings. Each round a child process
// saves a large change and is killed after a random delay spread over the time a save takes.
TEST_F(SettingsStoreTest, KilledSaveLeavesTheOldOrTheNewFileWhole) {
    // The texts are long so that a save takes measurable time, and each consists of a single
    // letter, so a mixture of the two would equal neither.
    const std::string oldText(150000, 'o');
    const std::string newText(150000, 'n');
    const auto setTo = [&](const std::string& text) {
        SettingsStore store(path_);
        store.WriteString(kProgram, "edIP_Text", text);
        // The number changes together with the text, so an old text beside a new number would also
        // show up as a mix.
        store.WriteInteger(kModem, "Baud", text == oldText ? 1200 : 9600);
        store.Save();
    };
    // A child that saves the new content and ends; started after the parent wrote the old one.
    const auto startSave = [&] {
        // The child leaves through _exit on both paths, so it never returns into the test
        // framework and does not run the parent's exit handlers or flush its copied output
        // buffers.
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                setTo(newText);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        return pid;
    };

    // One whole save measured, to spread the kills over it (and a little beyond).
    setTo(oldText);
    // The time covers starting the child, loading, saving and collecting it, which is the span the
    // kills have to cover.
    const auto started = std::chrono::steady_clock::now();
    const pid_t timed = startSave();
    ASSERT_GT(timed, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(timed, &status, 0), timed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto saveMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count();

    std::mt19937 random(20261215);
    // The upper end is one and a half times the measured time: for 4000 microseconds the delay
    // reaches 6000, so some kills come after the save has finished.
    std::uniform_int_distribution<long> delay(0, saveMicroseconds * 3 / 2);
    int oldSeen = 0, newSeen = 0, leftovers = 0;
    // The loop ends after 400 rounds or a minute, whichever comes first, so a slow disk does not
    // hold up the test run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 400 && std::chrono::steady_clock::now() < deadline; ++round) {
        setTo(oldText);
        const pid_t pid = startSave();
        // A failed fork returns -1, and kill with -1 would signal every process this user may
        // signal, so the test has to stop here.
        ASSERT_GT(pid, 0);
        ::usleep(static_cast<useconds_t>(delay(random)));
        ::kill(pid, SIGKILL);
        // Until the child is collected its process number is not reused, so the kill above cannot
        // hit another process even if the child had already ended. Waiting also makes sure it
        // writes nothing more while the files are checked. Its status is not checked, as both ways
        // of ending are expected.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        SettingsStore after(path_);
        ASSERT_FALSE(after.TakeLoadProblem()) << "round " << round;
        const std::optional<std::string> text = after.ReadString(kProgram, "edIP_Text");
        ASSERT_TRUE(text == oldText || text == newText) << "round " << round;
        EXPECT_EQ(after.ReadInteger(kModem, "Baud"), text == oldText ? 1200 : 9600)
            << "round " << round;
        (text == oldText ? oldSeen : newSeen) += 1;
        // A second entry is a temporary file left by the killed child. It is counted and not
        // treated as an error, since whether it appears depends on the moment of the kill.
        if (FolderEntries(folder_).size() > 1) ++leftovers;
    }
    // The next save after all those kills leaves the settings file alone in its folder.
    setTo(oldText);
    EXPECT_EQ(FolderEntries(folder_), std::vector<std::string>{"VodeVadiva4000.json"});
    // The figures show whether the kills were spread well: many old and many new files mean that
    // they fell on both sides of the replacement. Nothing is asserted about them, as they depend
    // on the machine.
    std::printf(
        "[ figures  ] a save takes %ld us; after a kill: old file %d times, new file %d "
        "times, a temporary file left %d times\n",
        static_cast<long>(saveMicroseconds), oldSeen, newSeen, leftovers);
}

}  // namespace
}  // namespace kviron
