/*
 * Checks how the result of a run is named, turned into JSON and written to disk. The first tests
 * fill a RunResult by hand and look at its outcome word and its JSON text. The fixture tests work
 * on real files: one replaces files through WriteFileWhole, the other follows a whole run, where
 * the command line is read, the record is started, Note calls add to it and WriteRunResult saves
 * it. That record and the command line are shared by the whole process, so the fixture resets both
 * after each test.
 */
#include "session/RunResult.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/Error.h"
#include "platform/FileDescriptor.h"
#include "platform/Stream.h"
#include "platform/TempFolder.h"
#include "session/ExitCode.h"
#include "session/SpyLog.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& file) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(file);
    return std::string(bytes.begin(), bytes.end());
}

// The names in the folder, without the hidden temporary files a write may leave.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, and the tests compare against lists in alphabetical
    // order.
    std::sort(names.begin(), names.end());
    return names;
}

class RunResultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogStart("kviron-update", work_.Path());
        previous_ = fs::current_path();
        // The tests pass a relative result name such as "out.json", which resolves against the
        // current folder, so the run must take place inside the work folder.
        fs::current_path(work_.Path());
    }
    void TearDown() override {
        fs::current_path(previous_);
        // An empty command line and a new record keep the options and counts of this test from
        // reaching the next one.
        ReadCommandLine({});
        StartRunRecord();
    }

    const WorkFolder work_;
    fs::path previous_;
};

// The refused flag turns a failed run into "refused", but a cancelled run stays "cancelled" even
// with the flag set.
TEST(RunResult, OutcomeOfEachExitCode) {
    struct Case {
        int code;
        bool refused;
        const char* outcome;
    } const cases[] = {
        {kExitUpdated, false, "updated"},     {kExitFailed, false, "failed"},
        {kExitFailed, true, "refused"},       {kExitCancelled, false, "cancelled"},
        {kExitCancelled, true, "cancelled"},  {kExitNothingDone, false, "nothing_done"},
        {kExitCurrent, false, "current"},     {kExitWouldUpdate, false, "would_update"},
        {kExitCheckRefused, true, "refused"},
    };
    for (const Case& c : cases) {
        RunResult result;
        result.exitCode = c.code;
        result.refused = c.refused;
        EXPECT_EQ(OutcomeOf(result), c.outcome) << c.code << " " << c.refused;
        EXPECT_FALSE(ExitCodeMeaning(c.code).empty()) << c.code;
    }
}

TEST(RunResult, JsonHoldsEveryFieldInOrder) {
    RunResult result;
    result.exitCode = kExitWouldUpdate;
    result.check = true;
    result.link.channel = "HTTPS";
    result.link.address = "10.0.0.9";
    result.link.proxy = "relay:geheim@proxy:3128";
    result.link.modemPort = "/dev/ttyUSB1";
    result.payloadVersion = "13.997";
    result.versionBefore = "12.150";
    result.serial = "0012A4F3";
    result.filesSent = 2;
    result.bytesSent = 4096;
    result.seconds = 1.5;
    result.attempts = 3;
    // The byte 0xff cannot occur in UTF-8, so the writer has to replace it for the JSON to stay
    // parseable; the check below expects U+FFFD, the bytes EF BF BD, in its place.
    result.lastError = "Нет \"ответа\"\t\xff";  // quotes, a control character, a bad byte
    result.started = "2026-01-15T10:00:00.000Z";
    result.ended = "2026-01-15T10:00:01.500Z";
    const std::string text = RunResultJson(result);
    EXPECT_EQ(text.find("geheim"), std::string::npos);
    EXPECT_TRUE(text.ends_with("}\n"));
    // The ordered variant keeps keys as they stand in the text; plain nlohmann::json would sort
    // them, and the order check below would mean nothing.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "exit_code",       "meaning",        "outcome",       "check",
                        "channel",         "address",        "port",          "modbus",
                        "phone",           "baud",           "modem_port",    "proxy",
                        "payload_version", "version_before", "version_after", "serial",
                        "files_sent",      "bytes_sent",     "seconds",       "attempts",
                        "last_error",      "started",        "ended"}));
    // The number and the words are spelled out instead of taken from the constants, so a change to
    // what readers of the file see fails here.
    EXPECT_EQ(json["exit_code"], 5);
    EXPECT_EQ(json["meaning"], "проверка: нужно обновление");
    EXPECT_EQ(json["outcome"], "would_update");
    EXPECT_EQ(json["check"], true);
    EXPECT_EQ(json["channel"], "HTTPS");
    // An unset link field is written as an empty string, while an unset version is null, as
    // version_after shows below.
    EXPECT_EQ(json["port"], "");
    EXPECT_EQ(json["modem_port"], "/dev/ttyUSB1");
    // Only the password between the colon and the @ is masked; user, host and port stay readable.
    EXPECT_EQ(json["proxy"], "relay:***@proxy:3128");
    EXPECT_EQ(json["version_before"], "12.150");
    EXPECT_TRUE(json["version_after"].is_null());
    EXPECT_EQ(json["files_sent"], 2);
    EXPECT_EQ(json["bytes_sent"], 4096);
    EXPECT_EQ(json["seconds"], 1.5);
    EXPECT_EQ(json["attempts"], 3);
    EXPECT_EQ(json["last_error"], "Нет \"ответа\"\t\xef\xbf\xbd");
    EXPECT_EQ(json["started"], "2026-01-15T10:00:00.000Z");
}

TEST_F(RunResultTest, WholeFileReplacesWhatIsThereWithoutFollowingALink) {
    const fs::path target = work_.Path() / "elsewhere.txt";
    std::ofstream(target) << "not to be touched";
    const fs::path result = work_.Path() / "result.json";
    fs::create_symlink(target, result);
    WriteFileWhole(result, "{}\n");
    // The link itself is replaced by a regular file, which is why its old target keeps its text.
    EXPECT_FALSE(fs::is_symlink(result));
    EXPECT_EQ(Contents(result), "{}\n");
    EXPECT_EQ(Contents(target), "not to be touched");
    // Written again: the new content, and no temporary file beside it.
    WriteFileWhole(result, "{\"a\": 1}\n");
    EXPECT_EQ(Contents(result), "{\"a\": 1}\n");
    EXPECT_EQ(Names(work_.Path()), (std::vector<std::string>{"elsewhere.txt", "result.json"}));
    // stat follows links, but the result is known to be a regular file by now, so this is the mode
    // of the new file.
    struct stat st {};
    ASSERT_EQ(::stat(result.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A folder that does not exist: an error, nothing written.
    EXPECT_THROW(WriteFileWhole(work_.Path() / "missing" / "result.json", "{}"), Error);
    // A folder at the name: the rename fails, the temporary file is removed.
    fs::create_directories(work_.Path() / "taken" / "inside");
    EXPECT_THROW(WriteFileWhole(work_.Path() / "taken", "{}"), Error);
    // Neither failed write may leave a trace: no "missing" folder was created and no temporary
    // name was added.
    EXPECT_EQ(Names(work_.Path()),
              (std::vector<std::string>{"elsewhere.txt", "result.json", "taken"}));
}

TEST_F(RunResultTest, TheRunsRecordGoesIntoTheResultFile) {
    ::setenv("KVIRON_PROXY_PASSWORD", "geheim-7", 1);
    // The proxy is given with a user but no password, which comes from the environment variable
    // set just before.
    ReadCommandLine(std::vector<std::string>{"auto", "--result", "out.json", "--channel",
                                             "RawTCP Client", "--address", "10.0.0.5:5001",
                                             "--modbus", "1", "--proxy", "relay@proxy:3128"});
    // Stops the test here, since every later check depends on these options having been accepted.
    ASSERT_FALSE(CommandLineError());
    StartRunRecord();
    NoteAttempt();
    // Noted between two attempts, so the run ends as updated and still reports "first" as its last
    // error.
    NoteError("first");
    NoteAttempt();
    NoteDeviceFound("12.150", "");
    // Byte counts add up over the calls: 1000 and 24 give the 1024 expected below.
    NoteBytesSent(1000);
    NoteBytesSent(24);
    NoteFileSent();
    // Only the exit code is passed in; the link settings and the file name come from the command
    // line, the counts from the record.
    WriteRunResult(kExitUpdated);
    const std::string text = Contents(work_.Path() / "out.json");
    EXPECT_EQ(text.find("geheim-7"), std::string::npos);
    const nlohmann::json json = nlohmann::json::parse(text);
    EXPECT_EQ(json["outcome"], "updated");
    EXPECT_EQ(json["check"], false);
    EXPECT_EQ(json["channel"], "RawTCP Client");
    EXPECT_EQ(json["address"], "10.0.0.5:5001");
    EXPECT_EQ(json["modbus"], "1");
    // The mask appears although the option held no password, which shows that the one from the
    // environment was joined to the address.
    EXPECT_EQ(json["proxy"], "relay:***@proxy:3128");
    EXPECT_EQ(json["attempts"], 2);
    EXPECT_EQ(json["version_before"], "12.150");
    // Nothing in the test notes a version after the update; on success the payload version is
    // reported.
    EXPECT_EQ(json["version_after"], json["payload_version"]);
    // The empty serial passed to NoteDeviceFound becomes null, not an empty string.
    EXPECT_TRUE(json["serial"].is_null());
    EXPECT_EQ(json["files_sent"], 1);
    EXPECT_EQ(json["bytes_sent"], 1024);
    EXPECT_EQ(json["last_error"], "first");
    EXPECT_GE(json["seconds"].get<double>(), 0.0);
    // Times of this fixed-width form sort as text in the same order as in time, so comparing
    // strings is enough.
    EXPECT_LE(json["started"].get<std::string>(), json["ended"].get<std::string>());
    EXPECT_EQ(json["started"].get<std::string>().size(), 24u);  // 2026-01-15T10:00:00.000Z

    // A new run starts with an empty record; a refusal is the last error and the outcome.
    StartRunRecord();
    // One call supplies both the last error and the refused flag, which turns kExitFailed into
    // "refused" when the result is written.
    NoteRefusal("Обнаруженную версию 4 200 менять на 13.997 не следует");
    WriteRunResult(kExitFailed);
    const nlohmann::json refused = nlohmann::json::parse(Contents(work_.Path() / "out.json"));
    EXPECT_EQ(refused["outcome"], "refused");
    EXPECT_EQ(refused["attempts"], 0);
    // The payload version is reported as the version after the run only if the update succeeded.
    EXPECT_TRUE(refused["version_after"].is_null());
    EXPECT_EQ(refused["last_error"], "Обнаруженную версию 4 200 менять на 13.997 не следует");

    // Without "auto" the run writes no result.
    fs::remove(work_.Path() / "out.json");
    ReadCommandLine(std::vector<std::string>{"--result", "out.json"});
    WriteRunResult(kExitFailed);
    EXPECT_FALSE(fs::exists(work_.Path() / "out.json"));
}

}  // namespace
}  // namespace kviron
