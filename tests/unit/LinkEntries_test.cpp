/*
 * Checks how the settings of a link get from the command line and the settings file into a
 * LinkEntries, and from there into the summary text and back to the file. Parsed options are laid
 * over fresh entries, or over modem options, and the tests compare both the resulting values and
 * the names marked as overridden. The command line read with ReadCommandLine and the log are
 * process-wide, so tests set them before the calls that depend on them. The storage test runs as
 * one sequence in which each step relies on what the step before it left in the store.
 */
#include "session/LinkEntries.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ProtectedData.h"
#include "platform/SettingsStore.h"
#include "platform/TempFolder.h"
#include "session/SpyLog.h"
#include "tests/support/PortPaths.h"

namespace kviron {
namespace {

// Gives each test its own folder for the log and the settings file. TearDown reads an empty
// command line, because an "auto" left over from one test would still be in force in the next.
class LinkEntriesTest : public ::testing::Test {
  protected:
    void SetUp() override { LogStart("kviron-update", work_.Path()); }
    void TearDown() override { ReadCommandLine({}); }

    const WorkFolder work_;
    // Must stay declared after work_: members are initialised in order of declaration, and this
    // path is built from work_.Path().
    SettingsStore store_{work_.Path() / "settings.json"};
};

// The same option lands in a different field depending on the channel: --modbus 4 on a serial port
// sets cbNum_Text, while --modbus 2 on "PGC Server" sets cbTCPNum_Text and cbNum_Text still reads
// "0".
TEST_F(LinkEntriesTest, OptionsGoToTheFieldsOfTheirKind) {
    struct Case {
        std::vector<std::string> options;
        std::map<std::string, std::string> fields;  // entries expected
        std::set<std::string, std::less<>> overridden;
    } const cases[] = {
        {{"--channel", "/dev/ttyUSB0", "--modbus", "4", "--baud", "115200"},
         {{"cbNum_Text", "4"}, {"cbBaud_Text", "115200"}, {"cbTCPNum_Text", "0"}},
         {"cbCOM_Text", "cbNum_Text", "cbBaud_Text"}},
        {{"--channel", "PGC Server", "--modbus", "2", "--phone", "77", "--port", "5020"},
         {{"cbTCPNum_Text", "2"}, {"edTelNum_Text", "77"}, {"cbNum_Text", "0"}},
         {"cbCOM_Text", "cbTCPNum_Text", "edTelNum_Text", "edPort_Text"}},
        // The PGC client's number and MODBUS number are not kept entries.
        {{"--channel", "PGC Client", "--modbus", "3", "--phone", "1001"},
         {{std::string(kPgcModbusEntry), "3"},
          {std::string(kPgcNumberEntry), "1001"},
          {"edTelNum_Text", ""}},
         {"cbCOM_Text"}},
    };
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.options);
        // Parsed into a local result, not through ReadCommandLine, so the process-wide command
        // line plays no part here.
        ParsedArguments parsed = ParseArguments(c.options);
        ASSERT_FALSE(parsed.error) << what;
        LinkEntries entries;
        ApplyLinkOptions(parsed.link, entries);
        for (const auto& [name, text] : c.fields) EXPECT_EQ(entries[name], text) << what << name;
        // The set is compared whole, so a field marked by mistake fails the case, whereas the loop
        // above looks only at the names the case lists.
        EXPECT_EQ(entries.overridden, c.overridden) << what;
    }
}

// Only the part between the colon and the "@" is masked: "relay:secret@proxy:3128" shows as
// "relay:***@proxy:3128", with login, host and port kept.
TEST_F(LinkEntriesTest, SummaryNamesTheLinkWithoutTheProxyPassword) {
    LinkEntries entries;
    EXPECT_EQ(LinkSummary(entries), "канал не выбран");
    entries.text["cbCOM_Text"] = "HTTPS";
    entries.text["edIP_Text"] = "10.0.0.9";
    entries.text["EdProxy_Text"] = "relay:secret@proxy:3128";
    EXPECT_EQ(LinkSummary(entries), "HTTPS, адрес 10.0.0.9, прокси relay:***@proxy:3128");
    entries.text["cbCOM_Text"] = "Модем";
    TModemOptions modem{};
    modem.Port = "/dev/ttyS1";
    modem.Phone = "1001";
    // The address and proxy entries are still set from the HTTPS step, yet a modem's summary
    // leaves them out and takes port and number from the options passed in.
    EXPECT_EQ(LinkSummary(entries, &modem), "Модем, порт /dev/ttyS1, номер 1001");
}

// A port path anywhere is a serial port whatever kind the window showed before; when the
// session starts, a path to something that is no terminal ends it with the path named.
TEST_F(LinkEntriesTest, AnyPortPathIsASerialPort) {
    const testing::PortPaths paths;
    for (const std::string& channel : {paths.pty, paths.link, paths.file, paths.missing,
                                       std::string("/dev/ttyUSB0"), std::string("COM3")}) {
        // The second argument is the kind shown before. Passing ckHttp proves that ckCom comes
        // from the channel text and not from that earlier kind.
        EXPECT_EQ(ChannelKindOf(channel, ckHttp), ckCom) << channel;
    }
    // A bare name without a folder is no port path, so the earlier kind stays. "HTTPS" on the next
    // line is recognised and replaces the earlier ckCom.
    EXPECT_EQ(ChannelKindOf("ttyV0", ckHttp), ckHttp);
    EXPECT_EQ(ChannelKindOf("HTTPS", ckCom), ckHttp);

    EXPECT_EQ(SerialChannelProblem(paths.link), std::nullopt);
    EXPECT_EQ(SerialChannelProblem(paths.missing), std::nullopt);  // the open tells
    EXPECT_EQ(SerialChannelProblem("COM3"), std::nullopt);
    EXPECT_EQ(SerialChannelProblem(paths.file),
              "Канал \"" + paths.file + "\" — не последовательный порт (не терминал)");

    LinkEntries entries;
    entries.text["cbCOM_Text"] = paths.link;
    entries.text["cbNum_Text"] = "1";
    // No speed was entered, so the 9600 in the summary is the start value of the entries.
    EXPECT_EQ(LinkSummary(entries), "порт " + paths.link + ", 9600 бод, MODBUS-номер 1");
}

// --modem-port and --phone replace the kept modem options only together with "auto", each
// independently of the other: with --phone 77 alone the port stays /dev/ttyS3, and with
// --modem-port alone the number stays 1001.
TEST_F(LinkEntriesTest, ModemPortAndNumberOfAnUnattendedRun) {
    struct Case {
        std::vector<std::string> arguments;
        const char* port;
        const char* phone;
        bool phoneUnused;  // the log notes --phone as unused for the modem
    } const cases[] = {
        {{"auto", "--channel", "Модем", "--modem-port", "/dev/ttyUSB1", "--phone", "5551234"},
         "/dev/ttyUSB1",
         "5551234",
         false},
        {{"auto", "--channel", "Модем", "--phone", "77"}, "/dev/ttyS3", "77", false},
        {{"auto", "--channel", "Модем", "--modem-port=/dev/pts/4"}, "/dev/pts/4", "1001", false},
        // The window's operator confirms the modem options in the dialog: no option replaces
        // them there.
        {{"--channel", "Модем", "--phone", "77"}, "/dev/ttyS3", "1001", true},
    };
    for (const Case& c : cases) {
        const std::string what = ::testing::PrintToString(c.arguments);
        // Started again for each case, because the search below goes through all the log's lines
        // for the note about --phone.
        LogStart("kviron-update", work_.Path());
        ReadCommandLine(c.arguments);
        ASSERT_FALSE(CommandLineError()) << what;
        TModemOptions modem = ModemOptionsDefaults();
        // Known values that differ from those the options give, so a result shows whether the
        // field was replaced or kept.
        modem.Port = "/dev/ttyS3";
        modem.Phone = "1001";
        const TModemOptions kept = modem;
        LinkEntries entries;
        ApplyLinkOptions(CommandLineLinkOptions(), entries);
        ApplyModemLinkOptions(CommandLineLinkOptions(), modem);
        EXPECT_EQ(modem.Port, c.port) << what;
        EXPECT_EQ(modem.Phone, c.phone) << what;
        // Everything else stays as kept.
        modem.Port = kept.Port;
        modem.Phone = kept.Phone;
        // Port and number were put back just above, so comparing the whole structure now checks
        // that no other modem option changed.
        EXPECT_EQ(modem, kept) << what;
        const std::vector<std::string> lines = LogLines();
        const bool unused = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Параметр --phone не используется для канала \"Модем\"") !=
                   std::string::npos;
        });
        EXPECT_EQ(unused, c.phoneUnused) << what;
    }
}

TEST_F(LinkEntriesTest, WritingSealsClearTextAndLeavesWhatIsStoredAsIs) {
    const std::string key(kProgramSettingsKey);
    // The start values on a machine that never kept any: no settings file is written.
    ASSERT_TRUE(WriteLinkEntries(store_, LinkEntries{}));
    store_.Save();
    // Save was called, yet no file appears: writing entries that equal the start values must leave
    // the store with nothing to save.
    EXPECT_FALSE(std::filesystem::exists(store_.Path()));

    store_.WriteString(key, "EdProxy_Text", "relay:secret@proxy:3128");  // left in clear text
    store_.WriteString(key, "edIP_Text", "10.0.0.9");
    store_.Save();
    LinkEntries entries;
    RestoreLinkEntries(store_, entries);
    EXPECT_EQ(entries["EdProxy_Text"], "relay:secret@proxy:3128");
    ASSERT_TRUE(WriteLinkEntries(store_, entries));
    store_.Save();
    // ReadString returns the text as stored, which shows whether it is sealed; ReadProtected below
    // returns the clear text again.
    const std::optional<std::string> sealed = store_.ReadString(key, "EdProxy_Text");
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(IsSealed(*sealed));
    EXPECT_EQ(store_.ReadProtected(key, "EdProxy_Text"), "relay:secret@proxy:3128");

    // Nothing changed: the sealed text stays the same text.
    ASSERT_TRUE(WriteLinkEntries(store_, entries));
    store_.Save();
    EXPECT_EQ(store_.ReadString(key, "EdProxy_Text"), sealed);

    // An unattended run with link options writes nothing.
    ReadCommandLine(std::vector<std::string>{"auto", "--address", "10.0.0.1"});
    entries.text["edIP_Text"] = "10.0.0.1";
    EXPECT_FALSE(WriteLinkEntries(store_, entries));
    EXPECT_EQ(store_.ReadString(key, "edIP_Text"), "10.0.0.9");
}

}  // namespace
}  // namespace kviron
