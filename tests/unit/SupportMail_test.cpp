// The support mail with stand-in xdg-email and xdg-open on PATH that record their arguments: the
// error mail with the zipped log, the report after a success, the questions, the fallback link and
// clipboard when the mail client fails, a missing mail tool, and nothing in automatic mode.
#include "support/SupportMail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Mail.h"
#include "platform/TempFolder.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SpyLog.h"
#include "session/UpdateThread.h"
#include "tests/support/FakeOperator.h"

namespace kviron {
namespace {

namespace fs = std::filesystem;

constexpr const char* kErrorQuestion = "Отправить сообщение об ошибке в службу поддержки?";
constexpr const char* kSuccessQuestion = "Отправить акт о прошивке устройства в службу поддержки?";
// Set as the session report before each test; a mail body is a greeting followed by this text.
constexpr const char* kReport = "Обновление до версии 13.997\r\nВерсия до обновления: 12.150.";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The calls a stand-in recorded: each argument ends with a NUL byte, each call with a 0x01 byte.
std::vector<std::vector<std::string>> Calls(const fs::path& record) {
    std::vector<std::vector<std::string>> calls;
    const std::string text = ReadText(record);
    std::vector<std::string> call;
    std::string arg;
    // An argument cannot contain a NUL, so line breaks inside a mail body come through intact. The
    // bytes a NUL b NUL 0x01 give one call with the arguments a and b; a call without its closing
    // 0x01 is not returned.
    for (const char c : text) {
        if (c == '\0') {
            call.push_back(arg);
            arg.clear();
        } else if (c == '\1') {
            calls.push_back(call);
            call.clear();
        } else {
            arg += c;
        }
    }
    return calls;
}

// Works byte by byte, so "%D0%AF" becomes the two UTF-8 bytes of one letter. A percent sign
// without two characters after it is copied as it is, and std::stoi throws when no hex digit
// follows.
std::string PercentDecode(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Together with the loop's own step this moves past all three characters of the
            // escape.
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

class SupportMailTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = fs::temp_directory_path() / ("kviron-support-mail-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "runtime");
        // Owner-only access is what the XDG rules demand of the folder named by XDG_RUNTIME_DIR.
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        for (const char* tool : {"xdg-email", "xdg-open"}) {
            const fs::path script = root_ / "bin" / tool;
            // The script appends to a file next to itself, named after it with ".calls" added, so
            // the two tools keep separate records. Its exit code comes from KVIRON_TEST_TOOL_EXIT
            // and is 0 when that is unset, which lets a test make the tool fail without rewriting
            // it.
            std::ofstream(script) << "#!/bin/sh\n"
                                     "for a in \"$@\"; do printf '%s\\000' \"$a\"; done >> \"$0.calls\"\n"
                                     "printf '\\001' >> \"$0.calls\"\n"
                                     "exit \"${KVIRON_TEST_TOOL_EXIT:-0}\"\n";
            fs::permissions(script, fs::perms::owner_all);
        }
        path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", ((root_ / "bin").string() + ":" + path_).c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::setenv("PATH", path_.c_str(), 1);
        // With an error code, remove_all reports a failed cleanup there instead of throwing a
        // filesystem error.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Log, command line, report and environment belong to the process and outlive a test object,
    // so they are set anew here. The exit code is not: each test sets it before its offers.
    void SetUp() override {
        HiResClock::Start();
        LogStart("");
        LogLine("Командная строка []");
        // Empty arguments undo the "auto" that another test may have read in.
        ReadCommandLine(std::vector<std::string>{});
        ::unsetenv("KVIRON_TEST_TOOL_EXIT");
        fs::remove(root_ / "bin" / "xdg-email.calls");
        fs::remove(root_ / "bin" / "xdg-open.calls");
        fs::remove(PrivateTempFolder() / "comlog.zip");
        SetSessionReport(kReport);
        ui_.yesAnswer = true;
    }
    std::vector<std::vector<std::string>> MailCalls() const {
        return Calls(root_ / "bin" / "xdg-email.calls");
    }
    std::vector<std::vector<std::string>> OpenCalls() const {
        return Calls(root_ / "bin" / "xdg-open.calls");
    }

    static inline fs::path root_;
    static inline std::string path_;
    // Must stay declared before mail_, which is constructed with a reference to it.
    testing::FakeOperator ui_;
    SupportMail mail_{ui_};
};

TEST_F(SupportMailTest, ErrorMailCarriesTheZippedLog) {
    SetExitCode(kExitFailed);
    mail_.OfferErrorMail();
    ASSERT_EQ(ui_.yesNoQuestions.size(), 1u);
    EXPECT_EQ(ui_.yesNoQuestions[0].first, "Внимание!");
    EXPECT_EQ(ui_.yesNoQuestions[0].second, kErrorQuestion);
    const std::string body =
        std::string("Здравствуйте.\r\n\r\nЕсть проблемы с автообновлением.\r\n\r\n") + kReport;
    const fs::path archive = PrivateTempFolder() / "comlog.zip";
    ASSERT_EQ(MailCalls().size(), 1u);
    // The address is the last argument, after the options; the attachment is passed as the
    // archive's full path.
    EXPECT_EQ(MailCalls()[0], (std::vector<std::string>{
                                  "--utf8", "--subject",
                                  "В службу поддержки КВИРОНа, проблемы с автообновлением.",
                                  "--body", body, "--attach", archive.string(), SupportAddress()}));
    EXPECT_TRUE(fs::is_regular_file(archive));
    // The greeting is written back into the session report, not just into the mail, which is why a
    // second offer greets twice.
    EXPECT_EQ(SessionReport(), body);
    EXPECT_EQ(mail_.mc.DisplayFileName, std::vector<std::string>{"comlog.zip"});
    EXPECT_TRUE(OpenCalls().empty());
    EXPECT_TRUE(ui_.boxes.empty());

    // A second offer in the same run greets once more.
    mail_.OfferErrorMail();
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(SessionReport().rfind("Здравствуйте.\r\n\r\nЕсть проблемы с автообновлением.\r\n\r\n"
                                    "Здравствуйте.",
                                    0),
              0u);
}

TEST_F(SupportMailTest, SuccessMailAfterAnUpdateOnly) {
    // A run that changed nothing does not even ask; the question comes only with kExitUpdated.
    SetExitCode(kExitNothingDone);
    mail_.OfferSuccessMail();
    EXPECT_TRUE(ui_.yesNoQuestions.empty());
    SetExitCode(kExitUpdated);
    mail_.OfferSuccessMail();
    ASSERT_EQ(ui_.yesNoQuestions.size(), 1u);
    EXPECT_EQ(ui_.yesNoQuestions[0].second, kSuccessQuestion);
    ASSERT_EQ(MailCalls().size(), 1u);
    // The list has no --attach: unlike the error mail, this one carries the report alone.
    EXPECT_EQ(MailCalls()[0],
              (std::vector<std::string>{
                  "--utf8", "--subject", "В службу поддержки КВИРОНа, акт о прошивке устройства.",
                  "--body",
                  std::string("Здравствуйте.\r\n\r\nОбновление прошивки устройства завершено "
                              "успешно.\r\n\r\n") +
                      kReport,
                  SupportAddress()}));
}

TEST_F(SupportMailTest, NothingWithoutYesOrInAutomaticMode) {
    ui_.yesAnswer = false;
    SetExitCode(kExitFailed);
    mail_.OfferErrorMail();
    // The operator was asked and declined. The count must still be 1 at the end, which shows that
    // automatic mode asks nothing even with yes as the prepared answer.
    EXPECT_EQ(ui_.yesNoQuestions.size(), 1u);
    ReadCommandLine(std::vector<std::string>{"auto"});
    ui_.yesAnswer = true;
    mail_.OfferErrorMail();
    SetExitCode(kExitUpdated);
    mail_.OfferSuccessMail();
    EXPECT_EQ(ui_.yesNoQuestions.size(), 1u);
    EXPECT_TRUE(MailCalls().empty());
    // Neither a refusal nor automatic mode may pack the log or add a greeting to the report.
    EXPECT_FALSE(fs::exists(PrivateTempFolder() / "comlog.zip"));
    EXPECT_EQ(SessionReport(), kReport);
}

// The mail client fails: the link with the report as its body opens, the attachment's path goes
// to the clipboard, and after a failure (exit code 1), not after a cancel (2), the box says so.
TEST_F(SupportMailTest, FallbackWhenTheMailClientFails) {
    for (const int code : {kExitFailed, kExitCancelled}) {
        SCOPED_TRACE(code);
        // Called by hand to start the second pass with empty records; without it the tools' calls
        // would add up and the counts of 1 below would fail. It also unsets the tool's exit code
        // and resets the report, so both are set after it. What the fake operator collected is
        // cleared separately.
        SetUp();
        ui_.boxes.clear();
        ui_.clipboard.clear();
        ::setenv("KVIRON_TEST_TOOL_EXIT", "4", 1);
        // Space, &, # and % have a meaning of their own in a link, so the report can come back
        // unchanged only if they were encoded.
        SetSessionReport(std::string(kReport) + "\r\nA & B # 100%");
        SetExitCode(code);
        mail_.OfferErrorMail();
        const fs::path archive = PrivateTempFolder() / "comlog.zip";
        EXPECT_EQ(ui_.clipboard, archive.string() + "\r\n");
        ASSERT_EQ(ui_.boxes.size(), code == kExitFailed ? 1u : 0u);
        if (code == kExitFailed) {
            EXPECT_EQ(ui_.boxes[0].caption, "Внимание!");
            EXPECT_EQ(ui_.boxes[0].text.rfind("Путь к файлу с данными находится в буфере обмена.\r",
                                              0),
                      0u);
        }
        ASSERT_EQ(OpenCalls().size(), 1u);
        ASSERT_EQ(OpenCalls()[0].size(), 1u);
        const std::string link = OpenCalls()[0][0];
        const std::string head = "mailto:" + SupportAddress() + "?subject=";
        ASSERT_EQ(link.rfind(head, 0), 0u) << link;
        // The search starts behind the head, so it covers the encoded subject and body: no raw
        // line break, space or # may be left in them.
        EXPECT_EQ(link.find_first_of("\r\n #", head.size()), std::string::npos) << link;
        const std::size_t body = link.find("&body=");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(PercentDecode(link.substr(head.size(), body - head.size())),
                  "В службу поддержки КВИРОНа");
        // The 6 skips "&body=". The report is read after the offer, so it already includes the
        // greeting.
        EXPECT_EQ(PercentDecode(link.substr(body + 6)), SessionReport());
    }
    ::unsetenv("KVIRON_TEST_TOOL_EXIT");
}

// No mail tool at all: as an operator's abort, with one log line; no link, no clipboard.
TEST_F(SupportMailTest, AMissingMailToolIsSilence) {
    fs::rename(root_ / "bin" / "xdg-email", root_ / "bin" / "xdg-email.off");
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    SetExitCode(kExitFailed);
    mail_.OfferErrorMail();
    ::setenv("PATH", path.c_str(), 1);
    // Put back before the checks, because the other tests share this folder.
    fs::rename(root_ / "bin" / "xdg-email.off", root_ / "bin" / "xdg-email");
    EXPECT_TRUE(OpenCalls().empty());
    EXPECT_TRUE(ui_.boxes.empty());
    EXPECT_EQ(ui_.clipboard, "");
    bool logged = false;
    for (const std::string& line : LogLines()) {
        logged = logged || line.find("Почтовая программа недоступна") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(PercentEncoding, EverythingButUnreservedBytes) {
    EXPECT_EQ(PercentEncode("a-Z_0.9~"), "a-Z_0.9~");
    EXPECT_EQ(PercentEncode("a b&c#d\r\n%"), "a%20b%26c%23d%0D%0A%25");
    // Encoding goes by bytes, not characters: this one letter is two bytes in UTF-8 and gives two
    // escapes, with upper-case hex digits.
    EXPECT_EQ(PercentEncode("Я"), "%D0%AF");
}

}  // namespace
}  // namespace kviron
