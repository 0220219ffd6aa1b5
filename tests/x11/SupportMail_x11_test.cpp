// The support mail on a real X server, with stand-in mail and link tools that record their calls:
// the question after a successful update and the report mail; after a cancel, the question, the
// mail client's failure and the fallback (the link opened, the archive's path on the clipboard as
// another program reads it); after the last failed restart, the information box of the fallback.
#include "tests/x11/RealDisplay.h"

using namespace kviron::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAttention = "Внимание!";

class SupportMailDisplay : public RealDisplay {
  protected:
    // The question box (title "Внимание!"), painted, answered Yes with Enter.
    void AnswerQuestionYes(const std::string& step) {
        const std::optional<Window> question = server_->WaitForWindow(kAttention, 20s);
        ASSERT_TRUE(question) << step << ": no question";
        ExpectPaintedDialog(*question, step);
        server_->Key("Return");
        EXPECT_TRUE(server_->WaitUntilGone(*question, 5s)) << step;
    }
    std::filesystem::path Archive() const {
        return work_ / "runtime" / "kviron-update" / "comlog.zip";
    }
};

TEST_F(SupportMailDisplay, ReportMailAfterASuccessfulUpdate) {
    mailToolExit_ = 0;
    const SimProcess& device = StartDevice({"--http", "0", "--version", "12.150"});
    StartUpdater({{"cbCOM_Text", "HTTP"}, {"edIP_Text", device.Printed("HTTP")}});
    server_->Key("Return");
    AnswerLogin("admin", "Secret-7");
    AnswerBox("success", 60s);
    AnswerQuestionYes("report-question");
    ASSERT_TRUE(WaitUntil([&] { return ToolCalls("xdg-email").size() == 1; }, 10s));
    const std::vector<std::string> call = ToolCalls("xdg-email")[0];
    ASSERT_GE(call.size(), 6u);
    EXPECT_EQ(call[2], "В службу поддержки КВИРОНа, акт о прошивке устройства.");
    EXPECT_EQ(call[4].rfind("Здравствуйте.\r\n\r\nОбновление прошивки устройства завершено", 0),
              0u);
    EXPECT_NE(call[4].find("Версия после обновления: "), std::string::npos);
    EXPECT_TRUE(ToolCalls("xdg-open").empty());
    EXPECT_EQ(CloseProgram(), 0);
}

TEST_F(SupportMailDisplay, AfterACancelTheFallbackPutsTheArchiveOnTheClipboard) {
    mailToolExit_ = 4;
    const SimProcess& device =
        StartDevice({"--http", "0", "--version", "12.150", "--answer-delay-ms", "5000"});
    StartUpdater({{"cbCOM_Text", "HTTP"}, {"edIP_Text", device.Printed("HTTP")}});
    server_->Key("Return");
    std::this_thread::sleep_for(1s);
    server_->Key("Escape");
    AnswerBox("cancelled", 10s);
    AnswerQuestionYes("error-question");
    ASSERT_TRUE(WaitUntil([&] { return ToolCalls("xdg-open").size() == 1; }, 10s));
    EXPECT_EQ(ToolCalls("xdg-email").size(), 1u);
    EXPECT_EQ(ToolCalls("xdg-open")[0][0].rfind("mailto:", 0), 0u);
    // After a cancel the fallback shows no box.
    EXPECT_FALSE(server_->WaitForWindow(kAttention, 1s));
    EXPECT_EQ(server_->ClipboardText(5s).value_or("(none)"), Archive().string() + "\r\n");
    EXPECT_EQ(CloseProgram(), 2);
}

TEST_F(SupportMailDisplay, AfterTheLastFailedRestartTheFallbackExplainsTheClipboard) {
    mailToolExit_ = 4;
    // Nobody listens on port 1: every session fails at once, 101 in all.
    StartUpdater({{"cbCOM_Text", "RawTCP Client"}, {"edIP_Text", "127.0.0.1:1"}});
    server_->Key("Return");
    AnswerBox("failure", 120s);
    AnswerQuestionYes("error-question");
    const std::optional<Window> info = server_->WaitForWindow(kAttention, 10s);
    ASSERT_TRUE(info) << "no information box";
    ExpectPaintedDialog(*info, "clipboard-info");
    server_->Key("Return");
    EXPECT_TRUE(server_->WaitUntilGone(*info, 5s));
    // Then the path goes to the clipboard and the link opens.
    ASSERT_TRUE(WaitUntil([&] { return ToolCalls("xdg-open").size() == 1; }, 10s));
    EXPECT_EQ(server_->ClipboardText(5s).value_or("(none)"), Archive().string() + "\r\n");
    EXPECT_EQ(CloseProgram(), 1);
}

}  // namespace
