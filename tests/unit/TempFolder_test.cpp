#include "platform/TempFolder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Stream.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void SetEnvironment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// Points XDG_RUNTIME_DIR and TMPDIR at a fresh folder of the test's own and restores them after.
class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = "/tmp/kviron-tempfolder-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        SetEnvironment("XDG_RUNTIME_DIR", base_.string());
        SetEnvironment("TMPDIR", base_.string());
    }
    void TearDown() override {
        SetEnvironment("XDG_RUNTIME_DIR", savedRuntime_);
        SetEnvironment("TMPDIR", savedTmp_);
        RemoveTree(base_);
    }

    const std::optional<std::string> savedRuntime_ = Environment("XDG_RUNTIME_DIR");
    const std::optional<std::string> savedTmp_ = Environment("TMPDIR");
    fs::path base_;
};

void ExpectPrivateFolder(const fs::path& folder) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
}

TEST_F(TempFolderTest, ChoosesTheFolderFromTheEnvironment) {
    const std::string uid = std::to_string(::geteuid());
    const std::string base = base_.string();
    struct Case {
        std::optional<std::string> runtime;
        std::optional<std::string> tmp;
        fs::path expected;
    };
    const Case cases[] = {
        {base, base, base_ / "kviron-update"},
        {base + "/missing", base, base_ / ("kviron-update-" + uid)},
        {"relative", base, base_ / ("kviron-update-" + uid)},
        {std::nullopt, base, base_ / ("kviron-update-" + uid)},
        {std::nullopt, std::nullopt, "/tmp/kviron-update-" + uid},
        {"", "", "/tmp/kviron-update-" + uid},
        {std::nullopt, ".", "/tmp/kviron-update-" + uid},
    };
    for (const Case& c : cases) {
        SetEnvironment("XDG_RUNTIME_DIR", c.runtime);
        SetEnvironment("TMPDIR", c.tmp);
        EXPECT_EQ(PrivateTempFolder(), c.expected);
        ExpectPrivateFolder(c.expected);
    }
}

TEST_F(TempFolderTest, NarrowsALooseMode) {
    const fs::path folder = base_ / "kviron-update";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(PrivateTempFolder(), folder);
    ExpectPrivateFolder(folder);
}

// What another user may have planted where a private folder is to be: each plants it at `folder`
// (a link points to `elsewhere`) and says whether it could (another owner needs root).
struct Planted {
    const char* what;
    bool (*plant)(const fs::path& folder, const fs::path& elsewhere);
};
const Planted kPlanted[] = {
    {"symbolic link to a folder",
     [](const fs::path& f, const fs::path& e) { return ::symlink(e.c_str(), f.c_str()) == 0; }},
    {"regular file",
     [](const fs::path& f, const fs::path&) {
         WriteWholeFile(f, {});
         return true;
     }},
    {"folder of another user",
     [](const fs::path& f, const fs::path&) {
         return ::geteuid() == 0 && ::mkdir(f.c_str(), 0700) == 0 &&
                ::chown(f.c_str(), 65534, 65534) == 0;
     }},
};

TEST_F(TempFolderTest, RefusesWhatIsNotAPrivateFolder) {
    const fs::path folder = base_ / "kviron-update";
    const fs::path elsewhere = base_ / "elsewhere";
    fs::create_directory(elsewhere);
    for (const Planted& c : kPlanted) {
        RemoveTree(folder);
        if (!c.plant(folder, elsewhere)) continue;  // another owner needs root to plant
        try {
            PrivateTempFolder();
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io) << c.what;
            EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
        }
    }
}

// The runtime folder the program provides before Qt starts, when the session has none.
class RuntimeFolderTest : public TempFolderTest {
  protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    // "$TMPDIR/runtime-<user name>".
    fs::path Expected() const {
        return base_ / ("runtime-" + std::string(::getpwuid(::geteuid())->pw_name));
    }
};

TEST_F(RuntimeFolderTest, ProvidedOnlyWhenTheSessionHasNone) {
    struct Case {
        std::optional<std::string> runtime;
        bool provided;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"", true},
        {"/run/user/1000", false},
        {"relative", false},
    };
    for (const Case& c : cases) {
        RemoveTree(Expected());
        SetEnvironment("XDG_RUNTIME_DIR", c.runtime);
        const std::optional<fs::path> folder = ProvideRuntimeFolder();
        const std::string trace = c.runtime.value_or("(unset)");
        if (!c.provided) {
            EXPECT_EQ(folder, std::nullopt) << trace;
            EXPECT_EQ(Environment("XDG_RUNTIME_DIR"), c.runtime) << trace;
            EXPECT_FALSE(fs::exists(fs::symlink_status(Expected()))) << trace;
            continue;
        }
        EXPECT_EQ(folder, Expected()) << trace;
        EXPECT_EQ(Environment("XDG_RUNTIME_DIR"), Expected().string()) << trace;
        ExpectPrivateFolder(Expected());
        // The program's own temporary folder then lives in it.
        EXPECT_EQ(PrivateTempFolder(), Expected() / "kviron-update") << trace;
    }
}

TEST_F(RuntimeFolderTest, ItsOwnFolderWithALooseModeIsNarrowed) {
    ASSERT_EQ(::mkdir(Expected().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Expected().c_str(), 0755), 0);
    EXPECT_EQ(ProvideRuntimeFolder(), Expected());
    ExpectPrivateFolder(Expected());
}

TEST_F(RuntimeFolderTest, APlantedFolderIsNotUsed) {
    const fs::path elsewhere = base_ / "elsewhere";
    fs::create_directory(elsewhere);
    for (const Planted& c : kPlanted) {
        RemoveTree(Expected());
        if (!c.plant(Expected(), elsewhere)) continue;
        EXPECT_EQ(ProvideRuntimeFolder(), std::nullopt) << c.what;
        EXPECT_EQ(Environment("XDG_RUNTIME_DIR"), std::nullopt) << c.what;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
    }
}

TEST_F(TempFolderTest, WorkFoldersAreFreshPrivateAndRemoved) {
    fs::path first;
    fs::path second;
    {
        const WorkFolder a;
        const WorkFolder b;
        first = a.Path();
        second = b.Path();
        EXPECT_NE(first, second);
        EXPECT_EQ(first.parent_path(), base_ / "kviron-update");
        ExpectPrivateFolder(first);
        fs::create_directories(first / "sub");
        WriteWholeFile(first / "sub" / "file", {});
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
}

TEST_F(TempFolderTest, RemoveTreeDoesNotFollowLinks) {
    const fs::path keep = base_ / "keep";
    fs::create_directories(keep);
    WriteWholeFile(keep / "file", {});
    const fs::path tree = base_ / "tree";
    fs::create_directories(tree / "sub");
    fs::create_directory_symlink(keep, tree / "sub" / "link");
    RemoveTree(tree);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(keep / "file"));
}

}  // namespace
}  // namespace kviron
