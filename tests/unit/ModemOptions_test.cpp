/*
 * Checks how the modem options are read from a settings store, written back, and how their
 * time-out texts are parsed. The loading tests put raw values under the options' key and compare
 * the whole loaded record, so a field that changes by mistake fails too. The round trip goes the
 * other way, from a filled record through the file to a new store. Each fixture test works at a
 * path inside its own work folder, while the parser test needs no file.
 */
#include "session/ModemOptions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Error.h"
#include "platform/Stream.h"
#include "platform/TempFolder.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;

// A settings file of its own per test.
class ModemOptionsTest : public ::testing::Test {
  protected:
    // Declaration order matters: members are initialised from top to bottom, and each path is
    // built from the one above it.
    const WorkFolder work_;
    const fs::path base_ = work_.Path();
    const fs::path path_ = base_ / "Norvik-E" / "VodeVadiva4000.json";
};

TEST_F(ModemOptionsTest, LoadingStartsFromTheDefaultsAndTakesWhatIsStored) {
    using Stored = std::variant<std::string, std::int32_t>;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, Stored>> values;
        // Edits a record that already holds the defaults, so a case states just the fields that
        // its stored values change.
        void (*expect)(TModemOptions& options);
    };
    // An out-of-range MODBUS number keeps its remainder by 256 with its sign: 300 gives 44, -300
    // gives -44 (not 212), and 256 gives 0. Time-outs that cannot be used, "abc" and "0", leave
    // the defaults in place.
    const Case cases[] = {
        {"no key", {}, [](TModemOptions&) {}},
        {"key without values", {{"Unrelated", 1}}, [](TModemOptions&) {}},
        {"time-out with a comma",
         {{"TO_Con", "1500,5"}},
         [](TModemOptions& o) { o.TO_Con = 1500.5L; }},
        {"packet time-out with a comma",
         {{"TO_First", "1500,5"}},
         [](TModemOptions& o) { o.TO_First = 1500.5L; }},
        {"unreadable time-outs", {{"TO_Con", "abc"}, {"TO_First", "0"}}, [](TModemOptions&) {}},
        {"MODBUS number above 255", {{"MbNum", 300}}, [](TModemOptions& o) { o.MbNum = 44; }},
        {"negative MODBUS number", {{"MbNum", -300}}, [](TModemOptions& o) { o.MbNum = -44; }},
        {"MODBUS number 256", {{"MbNum", 256}}, [](TModemOptions& o) { o.MbNum = 0; }},
        {"some values",
         {{"Phone", "8-800-555-35-35"}, {"Baud", 9600}, {"Port", "/dev/ttyUSB1"}},
         [](TModemOptions& o) {
             o.Phone = "8-800-555-35-35";
             o.Baud = 9600;
             o.Port = "/dev/ttyUSB1";
         }},
        {"empty texts",
         {{"Prefix", ""}, {"Connect", ""}, {"Errors", ""}, {"After", ""}},
         [](TModemOptions& o) { o.Prefix = o.Connect = o.Errors = o.After = ""; }},
    };
    for (const Case& c : cases) {
        // Without this, values saved by the previous case would still be in the file and hide a
        // missing default.
        RemoveTree(path_);
        {
            SettingsStore store(path_);
            // Gives the file some content under another key, so the "no key" case loads from a
            // file that exists but has nothing for the modem.
            store.WriteString(kProgramSettingsKey, "edIP_Text", "10.0.0.1");
            for (const auto& [name, value] : c.values) {
                if (const auto* text = std::get_if<std::string>(&value)) {
                    store.WriteString(kModemOptionsKey, name, *text);
                } else {
                    store.WriteInteger(kModemOptionsKey, name, std::get<std::int32_t>(value));
                }
            }
            store.Save();
        }
        TModemOptions expected = ModemOptionsDefaults();
        c.expect(expected);
        // A new store reads the file again, so the values compared have passed through the disk.
        EXPECT_EQ(LoadModemOptions(SettingsStore(path_)), expected) << c.what;
    }
}

TEST_F(ModemOptionsTest, AStoredValueOfTheWrongTypeStopsLoading) {
    for (const char* name : {"Port", "TO_Con"}) {
        // Never saved: the wrong type stays in this store, and the next name starts without it.
        SettingsStore store(path_);
        store.WriteInteger(kModemOptionsKey, name, 1);
        try {
            LoadModemOptions(store);
            ADD_FAILURE() << name << " loaded";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Format) << name;
        }
    }
    // The opposite mismatch: text under an integer option is refused even when it is all digits.
    SettingsStore store(path_);
    store.WriteString(kModemOptionsKey, "Baud", "9600");
    EXPECT_THROW(LoadModemOptions(store), Error);
}

TEST(ParseTimeout, ReadsDecimalTextsWithPointOrComma) {
    // No text in the table parses to 77, so a result of 77 can only be the fallback.
    constexpr long double kFallback = 77;
    struct Case {
        const char* text;
        long double expected;
    };
    // Both limits are inclusive: 1e30 and 1e-30 are read, 1e31 and 1e-31 fall back. A comma counts
    // as the decimal point, but a second separator of either kind spoils the text.
    const Case cases[] = {
        {"2.5", 2.5L},
        {"2,5", 2.5L},
        {",5", 0.5L},
        {"5.", 5},
        {" 2 ", 2},
        {"+3", 3},
        {"1e30", 1e30L},
        {"1e-30", 1e-30L},
        {"1500,5", 1500.5L},
        {"1,5E2", 150},
        {"", kFallback},
        {"  ", kFallback},
        {"1e31", kFallback},
        {"1e-31", kFallback},
        {"-1", kFallback},
        {"0", kFallback},
        {"abc", kFallback},
        {"1.2.3", kFallback},
        {"1,2.3", kFallback},
        {"1e", kFallback},
        {"inf", kFallback},
        {"nan", kFallback},
        {"0x10", kFallback},
        {"2 5", kFallback},
        {"1e99999", kFallback},
        {".", kFallback},
    };
    for (const Case& c : cases) {
        // The comparison is exact, hence the L suffixes: where long double is wider than double,
        // 1e-30 and 1e-30L are different values.
        EXPECT_EQ(ParseTimeout(c.text, kFallback), c.expected) << '"' << c.text << '"';
    }
}

TEST_F(ModemOptionsTest, SavedOptionsLoadAsTheSameRecord) {
    // Values that are easily damaged on the way: line breaks inside texts, Cyrillic letters, a
    // number above 127, and a third, which has no finite decimal form and so comes back equal only
    // if enough digits are stored.
    const TModemOptions options{
        .Prefix = "ATZ\r\nATE0\r\nATDP",
        .Connect = "CONNECT\r\nСВЯЗЬ",
        .Errors = "BUSY",
        .After = "^W+++^W\r\nATH0\r\nATZ",
        .Phone = "+7 (495) 123-45-67",
        .Port = "/dev/ttyUSB3",
        .Baud = 57600,
        .MbNum = 200,
        .TO_Con = 2.5L,
        .TO_First = 1.0L / 3,
    };
    SettingsStore store(path_);
    SaveModemOptions(store, options);
    // Reads from the path with no separate Save() here, so SaveModemOptions must itself have
    // written the file.
    const SettingsStore loaded(path_);
    EXPECT_EQ(LoadModemOptions(loaded), options);
    // Time-outs are stored as text with a point, although loading takes a comma as well.
    EXPECT_EQ(loaded.ReadString(kModemOptionsKey, "TO_Con"), "2.5");
    EXPECT_EQ(loaded.ValueType(kModemOptionsKey, "TO_First"), SettingsValueType::String);
    EXPECT_EQ(loaded.ValueType(kModemOptionsKey, "Baud"), SettingsValueType::Integer);
    EXPECT_EQ(loaded.ValueType(kModemOptionsKey, "MbNum"), SettingsValueType::Integer);
    EXPECT_EQ(TimeoutText(100), "100");
}

// The options are saved when the dialog is confirmed, and the session dials with them whether the
// save worked or not: a settings folder that cannot be made throws nothing, and what stands in the
// folder's place is left as it was.
TEST_F(ModemOptionsTest, ASaveThatFailsThrowsNothingAndTouchesNothing) {
    fs::create_directories(base_);
    const std::vector<std::uint8_t> kept = {'k', 'e', 'e', 'p'};
    WriteWholeFile(base_ / "Norvik-E", kept);  // a file where the folder should be
    // Opening a store whose parent is a regular file must not throw either, or the test ends here.
    SettingsStore store(path_);
    EXPECT_NO_THROW(SaveModemOptions(store, ModemOptionsDefaults()));
    EXPECT_TRUE(fs::is_regular_file(base_ / "Norvik-E"));
    EXPECT_EQ(ReadWholeFile(base_ / "Norvik-E"), kept);
}

}  // namespace
}  // namespace kviron
