/*
 * Checks how version numbers, texts and build marks are derived from the version data in the
 * program's resources. Those resources are shared by the whole process: UseVersion encodes a
 * block, opens it and installs it, and the free functions under test then read from it without
 * taking it as an argument. Each test must therefore install its data before asking, and TearDown
 * puts the empty resources back.
 */
#include "platform/ProgramVersion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ProgramResources.h"
#include "platform/Stream.h"

namespace kviron {
namespace {

// Makes a program file with `version` the program's own resources for one test.
class ProgramVersionTest : public testing::Test {
  protected:
    void TearDown() override { UseProgramResources(ProgramResources::Empty()); }

    static void UseVersion(std::optional<VersionData> version) {
        ResourceBlockContent content;
        content.strings[1] = "package.tar";
        content.version = std::move(version);
        const auto path = std::filesystem::temp_directory_path() /
                          ("kviron-version-test-" + std::to_string(::getpid()));
        // The file is a block with no program bytes in front, which Open accepts.
        WriteWholeFile(path, EncodeResourceBlock(content));
        UseProgramResources(ProgramResources::Open(path));
        std::filesystem::remove(path);
    }

    static VersionData Version(std::array<std::uint16_t, 4> parts) {
        VersionData version;
        version.productVersion = parts;
        version.translations = {kDefaultTranslation};
        version.values[VersionValuePath(kDefaultTranslation, "ProductVersion")] =
            "AUF " + std::to_string(parts[0]) + "." + std::to_string(parts[1]);
        return version;
    }
};

// A nonzero third part makes a build not normal, and a nonzero fourth part makes it not standard;
// the two marks are independent.
TEST_F(ProgramVersionTest, BuildMarksFollowP3AndP4) {
    const struct {
        std::array<std::uint16_t, 4> parts;
        bool standard;
        bool normal;
    } cases[] = {
        {{13, 997, 0, 0}, true, true},
        {{13, 997, 0, 1}, false, true},
        {{13, 997, 1, 0}, true, false},
        {{13, 997, 1, 1}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parts[2] << "." << c.parts[3]);
        UseVersion(Version(c.parts));
        EXPECT_EQ(IsStandardBuild(), c.standard);
        EXPECT_EQ(IsNormalBuild(), c.normal);
        // The first part fills the upper 16 bits and the second the lower: 13 * 65536 + 997 =
        // 852965.
        EXPECT_EQ(ProgramVersionNumber(), 13 * 65536 + 997);
        EXPECT_EQ(PayloadVersionText(), "13.997");
        EXPECT_EQ(ProductVersionText(), "AUF 13.997");
    }
}

TEST_F(ProgramVersionTest, HighMajorGivesNegativeNumber) {
    UseVersion(Version({0x8000, 1, 0, 0}));
    // 0x8000 in the upper half sets the sign bit: 0x80000001 read as a signed 32-bit number is
    // -2147483647. The text still shows the part as unsigned.
    EXPECT_EQ(ProgramVersionNumber(), -0x7FFFFFFF);
    EXPECT_EQ(PayloadVersionText(), "32768.1");
}

TEST_F(ProgramVersionTest, StringsComeFromFirstTranslation) {
    VersionData version = Version({1, 2, 0, 0});
    version.translations = {0x040904B0, kDefaultTranslation};
    version.values[VersionValuePath(0x040904B0, "ProductName")] = "first";
    version.values[VersionValuePath(kDefaultTranslation, "ProductName")] = "second";
    UseVersion(version);
    EXPECT_EQ(VersionString("ProductName"), "first");
    EXPECT_EQ(VersionString("ProductVersion"), "");  // only under the second translation
    EXPECT_EQ(ProductVersionText(), "");
}

// A block without version data must behave like no block at all: the number is 0 and both marks
// are true, as for zero parts, but the text is empty, not "0.0".
TEST_F(ProgramVersionTest, MissingVersionDataGivesEmptyValues) {
    VersionData noTranslations = Version({13, 997, 1, 1});
    noTranslations.translations.clear();
    for (const bool withBlock : {false, true}) {
        SCOPED_TRACE(withBlock);
        if (withBlock) {
            UseVersion(std::nullopt);
        } else {
            UseProgramResources(ProgramResources::Empty());
        }
        EXPECT_EQ(VersionString("ProductVersion"), "");
        EXPECT_EQ(ProgramVersionNumber(), 0);
        EXPECT_EQ(PayloadVersionText(), "");
        EXPECT_EQ(ProductVersionText(), "");
        EXPECT_TRUE(IsStandardBuild());
        EXPECT_TRUE(IsNormalBuild());
    }
    // Without a translation no string can be found, yet the numeric parts still give the payload
    // text and the build marks.
    UseVersion(noTranslations);
    EXPECT_EQ(VersionString("ProductVersion"), "");
    EXPECT_EQ(PayloadVersionText(), "13.997");
    EXPECT_FALSE(IsNormalBuild());
}

}  // namespace
}  // namespace kviron
