/*
 * Pins the versions at which the device rules change their answer, so that moving a threshold by
 * one minor number fails a test. Rules on one packed version run from tables of Case rows through
 * Check, and AddEdge makes the three rows around a threshold. Rules that also depend on the update
 * kind have a table of their own, while rules on separate major and minor numbers are called with
 * those numbers unpacked. The tests share no state and may run in any order.
 */
#include "policy/DeviceRules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kviron {
namespace {

// A packed version is major * 65536 + minor, so plain integer comparison orders by major first and
// minor second. Here 12.141 is 786432 + 141 = 786573. Being checked at compile time, a changed
// packing breaks the build before a rule is ever run.
static_assert(Version(12, 141) == 12 * 65536 + 141);
// The largest minor fills the low 16 bits without carrying into the major: 16711680 + 65535 =
// 16777215.
static_assert(Version(255, 65535) == 0xFFFFFF);

// "12.141" for a version number (major and minor as MakeVersion packed them).
std::string Shown(std::int32_t version) {
    // The right shift keeps the sign, so a version that wrapped below zero is shown with a
    // negative major: 0x8000 and 200 packed together come apart as -32768 and 200.
    return VersionText(version >> 16, version & 0xFFFF);
}

using VersionRule = bool (*)(std::int32_t version);

// The rule is a plain function pointer, so a row takes either a function's name or a lambda
// without captures. The text in `rule` serves only the failure message.
struct Case {
    const char* rule;
    VersionRule decides;
    std::int32_t version;
    bool expected;
};

void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
        // all the wrong answers.
        EXPECT_EQ(c.decides(c.version), c.expected) << c.rule << " at " << Shown(c.version);
    }
}

// Where a rule's answer turns: `from` at `first` and just above it, the other answer just below.
void AddEdge(std::vector<Case>& cases, const char* rule, VersionRule decides, std::int32_t first,
             bool from) {
    // Packed versions are consecutive integers, so one less than an x.0 threshold falls into the
    // previous major: for 5.0 this row tries 4.65535.
    cases.push_back({rule, decides, first - 1, !from});
    cases.push_back({rule, decides, first, from});
    cases.push_back({rule, decides, first + 1, from});
}

TEST(DeviceRules, EachRuleTurnsAtItsVersion) {
    std::vector<Case> cases;
    AddEdge(cases, "TakesLongPortions", TakesLongPortions, Version(3, 0), true);
    AddEdge(cases, "TakesSizedPortions", TakesSizedPortions, Version(4, 40), true);
    AddEdge(cases, "TakesSerialNumberEx", TakesSerialNumberEx, Version(4, 40), true);
    AddEdge(cases, "HasApplets", HasApplets, Version(5, 0), true);
    // This edge and the next one bound a window: the rule holds from 5.86 up to 12.140 and is off
    // again from 12.141.
    AddEdge(cases, "TakesPackedTestFile", TakesPackedTestFile, Version(5, 86), true);
    AddEdge(cases, "TakesPackedTestFile", TakesPackedTestFile, Version(12, 141), false);
    AddEdge(cases, "KnowsModemLink", KnowsModemLink, Version(5, 100), true);
    // The lambda fixes the kind so that a two-argument rule fits VersionRule. `from` is false
    // because this rule holds for old versions: true at 5.105, false at 5.106 and 5.107.
    AddEdge(
        cases, "NeedsPowerCycle (firmware)",
        [](std::int32_t v) { return NeedsPowerCycle(ukFirmware, v); }, Version(5, 106), false);
    AddEdge(cases, "TakesMd5Header", TakesMd5Header, Version(11, 12), true);
    AddEdge(cases, "TakesMd5Upload", TakesMd5Upload, Version(11, 12), true);
    // The upper end of the upload's window: 99.65535 still answers true, 100.0 no longer does.
    AddEdge(cases, "TakesMd5Upload", TakesMd5Upload, Version(100, 0), false);
    AddEdge(cases, "TakesSignedPackage", TakesSignedPackage, Version(12, 141), true);
    AddEdge(
        cases, "SkipsWriteCheck (firmware)",
        [](std::int32_t v) { return SkipsWriteCheck(ukFirmware, v); }, Version(12, 141), true);
    AddEdge(
        cases, "SkipsRestartRequest (firmware)",
        [](std::int32_t v) { return SkipsRestartRequest(ukFirmware, v); }, Version(12, 141), true);
    // This edge lies one minor above the two before it, so at 12.141 firmware already skips the
    // write check but does not yet take personal credentials.
    AddEdge(
        cases, "TakesPersonalCredentials (firmware)",
        [](std::int32_t v) { return TakesPersonalCredentials(ukFirmware, v); }, Version(12, 142),
        true);
    AddEdge(cases, "TakesResumableUpload", TakesResumableUpload, Version(100, 67), true);
    Check(cases);
}

// Single points away from the edges: the 100 series and later, and versions that wrapped to
// negative numbers (older than every device).
TEST(DeviceRules, SeriesAndSignedVersions) {
    // A major of 0x8000 sets the sign bit of the 32-bit result, which becomes -2147483648 + 200.
    const std::int32_t wrapped = MakeVersion(0x8000, 200);
    // The `wrapped` rows below test signed comparison only if the value really is negative, so the
    // test stops here otherwise.
    ASSERT_LT(wrapped, 0);
    Check({
        // The packet session keeps the MD5 header for versions of the 100 series and later (it
        // tells the series apart itself); the HTTP upload's MD5 ends before 100.0.
        {"TakesMd5Header", TakesMd5Header, Version(150, 0), true},
        {"TakesMd5Upload", TakesMd5Upload, Version(150, 0), false},
        {"TakesMd5Upload", TakesMd5Upload, Version(99, 65535), true},
        {"TakesPackedTestFile", TakesPackedTestFile, Version(100, 40), false},
        {"TakesSignedPackage", TakesSignedPackage, Version(100, 0), true},
        {"TakesResumableUpload", TakesResumableUpload, Version(200, 0), true},
        {"TakesLongPortions", TakesLongPortions, wrapped, false},
        {"TakesSignedPackage", TakesSignedPackage, wrapped, false},
        {"HasApplets", HasApplets, wrapped, false},
        {"TakesResumableUpload", TakesResumableUpload, wrapped, false},
    });
}

using KindRule = bool (*)(UpdateKind kind, std::int32_t version);

struct KindCase {
    const char* rule;
    KindRule decides;
    UpdateKind kind;
    std::int32_t version;
    bool expected;
};

// Kinds are compared at versions where the kind decides the answer: at 5.105 NeedsPowerCycle is
// true for firmware, so false for the three other kinds cannot come from the version.
TEST(DeviceRules, KindsTheRulesApplyTo) {
    const KindCase cases[] = {
        {"NeedsPowerCycle", NeedsPowerCycle, ukFirmware, Version(5, 105), true},
        {"NeedsPowerCycle", NeedsPowerCycle, ukApplets, Version(5, 105), false},
        {"NeedsPowerCycle", NeedsPowerCycle, ukSystemImage, Version(5, 105), false},
        {"NeedsPowerCycle", NeedsPowerCycle, ukUnknown, Version(5, 105), false},
        {"SkipsWriteCheck", SkipsWriteCheck, ukFirmware, Version(12, 141), true},
        {"SkipsWriteCheck", SkipsWriteCheck, ukApplets, Version(12, 141), false},
        {"SkipsWriteCheck", SkipsWriteCheck, ukSystemImage, Version(100, 67), false},
        // Applets never get the reboot request, whatever the device's version.
        {"SkipsRestartRequest", SkipsRestartRequest, ukApplets, Version(5, 0), true},
        {"SkipsRestartRequest", SkipsRestartRequest, ukApplets, Version(100, 67), true},
        {"SkipsRestartRequest", SkipsRestartRequest, ukFirmware, Version(12, 140), false},
        {"SkipsRestartRequest", SkipsRestartRequest, ukSystemImage, Version(12, 141), false},
        {"SkipsRestartRequest", SkipsRestartRequest, ukSystemImage, Version(100, 67), false},
        {"TakesPersonalCredentials", TakesPersonalCredentials, ukFirmware, Version(12, 142), true},
        {"TakesPersonalCredentials", TakesPersonalCredentials, ukApplets, Version(12, 142), false},
        {"TakesPersonalCredentials", TakesPersonalCredentials, ukSystemImage, Version(100, 67),
         false},
    };
    for (const KindCase& c : cases) {
        EXPECT_EQ(c.decides(c.kind, c.version), c.expected)
            << c.rule << " for kind " << static_cast<int>(c.kind) << " at " << Shown(c.version);
    }
}

// The rules on the reported major and minor numbers: the edges of each, and numbers outside 0 to
// 65535 (a text answer may hold them) compared as they are.
TEST(DeviceRules, RulesOnMajorAndMinor) {
    // Major and minor stay apart because packing would change them: 9.-1 packed is 9 * 65536 - 1,
    // which reads as 8.65535 and would get the opposite answer.
    struct Scratch {
        UpdateKind kind;
        std::int32_t major, minor;
        bool expected;
    };
    // Firmware needs scratch writes up to 8.91 and again from 9.0 to 9.39, with a gap from 8.92 to
    // the end of major 8. Applets start only at 8.0, so 7.65535 differs between the two kinds.
    const Scratch scratch[] = {
        {ukFirmware, 7, 65535, true}, {ukSystemImage, 0, 0, true},   {ukApplets, 7, 65535, false},
        {ukApplets, 8, 0, true},      {ukFirmware, 8, 91, true},     {ukFirmware, 8, 92, false},
        {ukApplets, 9, 0, true},      {ukFirmware, 9, 39, true},     {ukFirmware, 9, 40, false},
        {ukApplets, 9, 40, false},    {ukFirmware, 10, 0, false},    {ukFirmware, 100, 0, false},
        {ukFirmware, 9, -1, true},    {ukFirmware, 8, 70000, false}, {ukFirmware, -1, 0, true},
    };
    for (const Scratch& c : scratch) {
        EXPECT_EQ(NeedsScratchWrites(c.kind, c.major, c.minor), c.expected)
            << "NeedsScratchWrites for kind " << static_cast<int>(c.kind) << " at " << c.major
            << "." << c.minor;
    }

    struct Major {
        std::int32_t major;
        bool fitsFirmware, series100, series100OrLater;
    };
    // The rows stand on both sides of each border: firmware packages fit majors 5 to 29, the 100
    // series is 100 to 199, and "or later" has no upper end here, so 200 is true for it alone.
    const Major majors[] = {
        {4, false, false, false},  {5, true, false, false},   {6, true, false, false},
        {29, true, false, false},  {30, false, false, false}, {99, false, false, false},
        {100, false, true, true},  {101, false, true, true},  {199, false, true, true},
        {200, false, false, true}, {-5, false, false, false},
    };
    for (const Major& m : majors) {
        EXPECT_EQ(FitsFirmwarePackage(m.major), m.fitsFirmware) << "major " << m.major;
        EXPECT_EQ(IsSeries100(m.major), m.series100) << "major " << m.major;
        EXPECT_EQ(IsSeries100OrLater(m.major), m.series100OrLater) << "major " << m.major;
    }

    struct Early {
        std::int32_t major, minor;
        bool expected;
    };
    // Early means major exactly 100 and minor at most 32; 99.32 and 101.0 show that a fitting
    // minor does not help another major.
    const Early early[] = {
        {100, 0, true},  {100, 32, true}, {100, 33, false},    {100, -1, true},
        {99, 32, false}, {101, 0, false}, {100, 70000, false},
    };
    for (const Early& e : early) {
        EXPECT_EQ(IsEarlySeries100(e.major, e.minor), e.expected)
            << "IsEarlySeries100 at " << e.major << "." << e.minor;
    }
}

}  // namespace
}  // namespace kviron
