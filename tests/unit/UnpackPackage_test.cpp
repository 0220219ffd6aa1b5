/*
 * Builds packages in memory, unpacks them into a scratch folder and compares what appears there. A
 * package is an outer tar holding package.tgz and a digest, and the tgz is a gzipped inner tar
 * whose files land directly in the work folder under their base names. The cases cover naming,
 * cleaning, duplicates, members that point elsewhere, and the error kind for each sort of damage.
 * One test builds its package with the system's tar and gzip, so the reader is not checked against
 * the project's own writer alone.
 */
#include "package/UnpackPackage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Stream.h"
#include "platform/TempFolder.h"
#include "tools/PackageWriter.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;
using tools::TarMember;
using Bytes = std::vector<std::uint8_t>;
// File name -> content; other kinds of entries show as "<dir>", "<link>" or "<other>".
using Listing = std::map<std::string, std::string>;

const Bytes kDigest(256, 0xA5);

// Makes the inner archive alone, for tests that damage it or wrap it in an unusual way; Package
// adds the usual outer tar.
Bytes Tgz(std::initializer_list<TarMember> inner) {
    return tools::GzipBytes(tools::MakeTar(inner), "package.tar");
}

Bytes Package(std::initializer_list<TarMember> inner) {
    return tools::MakePackage(Tgz(inner), kDigest);
}

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Looks at one level only: a subfolder shows as "<dir>" without its content. A missing folder
// makes the iterator throw, so a comparison with an empty Listing also proves that the folder
// exists.
Listing List(const fs::path& folder) {
    Listing listing;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // symlink_status does not follow links, so a link shows up as a link and not as the file
        // or folder behind it.
        const fs::file_status status = entry.symlink_status();
        const std::string name = entry.path().filename().string();
        if (fs::is_symlink(status)) {
            listing[name] = "<link>";
        } else if (fs::is_directory(status)) {
            listing[name] = "<dir>";
        } else if (fs::is_regular_file(status)) {
            const Bytes content = ReadWholeFile(entry.path());
            listing[name] = std::string(content.begin(), content.end());
        } else {
            listing[name] = "<other>";
        }
    }
    return listing;
}

class UnpackPackageTest : public ::testing::Test {
  protected:
    // Only the outside folder is made here. The work folder is left for UnpackPackage to create.
    void SetUp() override { fs::create_directory(outside_); }

    // Overwrites the same package file each time, so a test can unpack several packages one after
    // another into the same work folder.
    bool Unpack(const Bytes& package) {
        WriteWholeFile(packageFile_, package);
        return UnpackPackage(packageFile_, work_);
    }

    // Nothing but the package, the work folder and an empty "outside" next to the work folder.
    void ExpectNothingOutside() {
        EXPECT_EQ(List(outside_), Listing{});
        const Listing around = List(scratch_.Path());
        EXPECT_EQ(around.size(), 3u);
        // Exactly three entries, with each of the three names present, leaves no room for a
        // fourth. A map's count is 0 or 1, so the sum cannot hide a missing name.
        EXPECT_EQ(around.count("work") + around.count("outside") + around.count("package.tar"), 3u);
    }

    // Must come first, since the three paths below are built from it during initialisation.
    const WorkFolder scratch_;
    const fs::path packageFile_ = scratch_.Path() / "package.tar";
    const fs::path work_ = scratch_.Path() / "work";
    const fs::path outside_ = scratch_.Path() / "outside";
};

TEST_F(UnpackPackageTest, FlattensTheDemoLayoutUnderAnyCaseOfTheMemberName) {
    // The folder entry leaves no trace and the files lose their "boot/". The \x7f stands in a
    // literal of its own because the E of ELF is a hex digit and would be read as part of the
    // escape.
    const Bytes tgz = Tgz({
        TarMember::Directory("boot/"),
        TarMember::File("boot/libkvdevinfo.so",
                        "\x7f"
                        "ELF library",
                        0755),
        TarMember::File("boot/test.gz", "program", 0755),
    });
    for (const char* member : {"package.tgz", "Package.TGZ", "PACKAGE.TGZ"}) {
        EXPECT_TRUE(Unpack(tools::MakePackage(tgz, kDigest, member))) << member;
        EXPECT_EQ(List(work_), (Listing{{"libkvdevinfo.so",
                                         "\x7f"
                                         "ELF library"},
                                        {"test.gz", "program"}}))
            << member;
        // The folder is open to its owner alone, even though the members carry mode 0755.
        EXPECT_EQ(fs::status(work_).permissions(), fs::perms::owner_all);
    }
}

TEST_F(UnpackPackageTest, RemovesStaleFilesFirst) {
    // Leftovers at two levels: the cleaning has to remove a folder that is not empty, not just
    // loose files.
    fs::create_directories(work_ / "sub");
    WriteWholeFile(work_ / "stale.txt", Text("old"));
    WriteWholeFile(work_ / "sub" / "old", Text("old"));
    EXPECT_TRUE(Unpack(Package({TarMember::File("boot/new", "new")})));
    EXPECT_EQ(List(work_), (Listing{{"new", "new"}}));
}

TEST_F(UnpackPackageTest, ReportsWhetherTheInnerTarHadMembers) {
    // The result tells whether the inner tar had members, not whether files were written: two
    // folder entries give true with an empty work folder. An inner tar without members gives false
    // and is not an error.
    EXPECT_TRUE(Unpack(Package({TarMember::Directory("boot/"), TarMember::Directory("boot/x/")})));
    EXPECT_EQ(List(work_), Listing{});
    EXPECT_FALSE(Unpack(Package({})));
    EXPECT_EQ(List(work_), Listing{});
}

// Large members cross the reading buffers; of equal base names the later wins, and of several
// "package.tgz" members the last one counts.
TEST_F(UnpackPackageTest, LaterMembersWin) {
    // Both members flatten to "x". Different digits and lengths make a mixture of the two contents
    // visible.
    const std::string first(700000, '1');
    const std::string second(900000, '2');
    EXPECT_TRUE(Unpack(Package({TarMember::File("a/x", first), TarMember::File("b/x", second)})));
    EXPECT_EQ(List(work_), (Listing{{"x", second}}));

    // Put together by hand because two tgz members are needed. Their names differ in case but
    // count as the same name, and nothing of the first one's "early" may remain.
    const Bytes outer = tools::MakeTar({
        TarMember::File("package.tgz", Tgz({TarMember::File("early", "e")})),
        TarMember::File("Package.tgz", Tgz({TarMember::File("late", "l")})),
        TarMember::File("digest", kDigest),
    });
    EXPECT_TRUE(Unpack(outer));
    EXPECT_EQ(List(work_), (Listing{{"late", "l"}}));
}

TEST_F(UnpackPackageTest, HostileMembersStayInsideAndLinksYieldNothing) {
    const std::string outside = outside_.string();
    struct Case {
        const char* what;
        std::vector<TarMember> members;
        Listing expected;
    };
    // The base name alone decides where a file goes, and links, devices and pipes create nothing.
    // So "link/through" becomes a plain "through" in the work folder, and "victim" is a new file.
    // Had its link been created first, the write would have landed in the outside folder. Names
    // such as "a/.." and "b/" leave no usable base name and give no file.
    const Case cases[] = {
        {"parent folders",
         {TarMember::File("../x", "1"), TarMember::File("../../y", "2")},
         {{"x", "1"}, {"y", "2"}}},
        {"absolute path", {TarMember::File(outside + "/abs", "a")}, {{"abs", "a"}}},
        {"file through a symlinked folder",
         {TarMember::Symlink("link", outside), TarMember::File("link/through", "t")},
         {{"through", "t"}}},
        {"file over a symlink",
         {TarMember::Symlink("victim", outside + "/victim"), TarMember::File("victim", "v")},
         {{"victim", "v"}}},
        {"hardlinks",
         {TarMember::File("f", "1"), TarMember::Hardlink("h", "f"),
          TarMember::Hardlink("out", outside + "/target")},
         {{"f", "1"}}},
        {"device and fifo",
         {TarMember::Special(TarMember::Kind::CharDevice, "dev"),
          TarMember::Special(TarMember::Kind::Fifo, "fifo")},
         {}},
        {"dot names",
         {TarMember::File(".", "d"), TarMember::File("..", "d"), TarMember::File("a/..", "d"),
          TarMember::File("b/", "")},
         {}},
    };
    for (const Case& c : cases) {
        // Package takes an initializer list, while the members here are a vector, so the layers
        // are built one by one.
        WriteWholeFile(packageFile_,
                       tools::MakePackage(
                           tools::GzipBytes(tools::MakeTar(c.members), "package.tar"), kDigest));
        // True even where the expected listing is empty, because the inner tar did have members.
        EXPECT_TRUE(UnpackPackage(packageFile_, work_)) << c.what;
        EXPECT_EQ(List(work_), c.expected) << c.what;
        ExpectNothingOutside();
    }
}

TEST_F(UnpackPackageTest, ReportsMissingAndDamagedDataByKind) {
    const Bytes tgz = Tgz({TarMember::File("boot/a", std::string(100000, 'a'))});
    // Flips one bit of the byte counted from the end. A gzip stream closes with four bytes of CRC
    // and then four of length, so 8 hits the first CRC byte and 2 the third length byte. The
    // compressed data stays intact in both cases, which separates a checksum error from a format
    // error.
    const auto changed = [&tgz](std::size_t fromEnd) {
        Bytes copy = tgz;
        copy[copy.size() - fromEnd] ^= 0x01;
        return tools::MakePackage(copy, kDigest);
    };
    const Bytes package = tools::MakePackage(tgz, kDigest);
    struct Case {
        const char* what;
        Bytes package;
        ErrorKind kind;
    };
    // A tar consists of 512-byte blocks, and 2000 is not a multiple of that, so the shortened
    // package ends inside a block. In "member not gzip" a bare tar takes the place of the
    // compressed one.
    const Case cases[] = {
        {"no package.tgz", tools::MakePackage(tgz, kDigest, "other.tgz"), ErrorKind::NotFound},
        {"outer not a tar", Text("plain text, no tar at all"), ErrorKind::Format},
        {"outer cut short", Bytes(package.begin(), package.begin() + 2000), ErrorKind::Format},
        {"member not gzip", tools::MakePackage(tools::MakeTar({}), kDigest), ErrorKind::Format},
        {"gzip crc", changed(8), ErrorKind::Checksum},
        {"gzip size", changed(2), ErrorKind::Checksum},
        {"gzip cut short", tools::MakePackage(std::span(tgz).first(tgz.size() / 2), kDigest),
         ErrorKind::Format},
        {"inner not a tar", tools::MakePackage(tools::GzipBytes(Text("not a tar"), "x"), kDigest),
         ErrorKind::Format},
    };
    for (const Case& c : cases) {
        WriteWholeFile(packageFile_, c.package);
        try {
            UnpackPackage(packageFile_, work_);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
        }
    }
}

TEST_F(UnpackPackageTest, ReportsMissingFilesAndFoldersByKind) {
    // The package is valid, so the second case can fail only because a folder cannot be made
    // beneath a regular file.
    WriteWholeFile(packageFile_, Package({TarMember::File("a", "a")}));
    struct Case {
        const char* what;
        fs::path package;
        fs::path work;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"missing package", scratch_.Path() / "missing.tar", work_, ErrorKind::NotFound},
        {"work folder in a file", packageFile_, packageFile_ / "work", ErrorKind::Io},
    };
    for (const Case& c : cases) {
        try {
            UnpackPackage(c.package, c.work);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
        }
    }
}

TEST_F(UnpackPackageTest, ReadsAPackageMadeByTheTarAndGzipCommands) {
    const fs::path source = scratch_.Path() / "source";
    fs::create_directories(source / "boot");
    WriteWholeFile(source / "boot" / "lib.so", Text("library"));
    WriteWholeFile(source / "boot" / "test.gz", Text("program"));
    WriteWholeFile(source / "digest", kDigest);
    const std::string dir = source.string();
    // The chain stops at the first command that fails, and each one is limited to 60 seconds.
    // Changing the folder first keeps the stored names relative.
    const std::string command = "cd " + dir + " && timeout 60 tar -cf inner.tar boot && " +
                                "timeout 60 gzip -c inner.tar > package.tgz && " +
                                "timeout 60 tar -cf " + packageFile_.string() +
                                " package.tgz digest";
    // Without a package the checks below would say nothing, so the test stops here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(UnpackPackage(packageFile_, work_));
    // The inner test.gz is copied as it is: its name does not cause a second decompression.
    EXPECT_EQ(List(work_), (Listing{{"lib.so", "library"}, {"test.gz", "program"}}));
}

}  // namespace
}  // namespace kviron
