// The boxes on a real X server read in Russian whatever the locale (the program runs with LANG=C):
// the network-link warning and the support-mail question, each kept as a screenshot, with the
// texts of their buttons as a probe inside the program saw them on screen (probe/BoxProbe.cpp);
// and a window started without XDG_RUNTIME_DIR prints nothing on the terminal.
#include <pwd.h>
#include <sys/stat.h>

#include "tests/x11/RealDisplay.h"

using namespace kviron::testing;
using namespace std::chrono_literals;

namespace {

using Buttons = std::vector<std::string>;

class RussianBoxes : public RealDisplay {
  protected:
    // The program in the C locale, with the probe writing to probe_.
    void SetUp() override {
        probe_ = folder_ / (std::string(CurrentTest()) + ".boxes");
        std::filesystem::remove(probe_);
        environment_ = {{"LANG", "C"},
                        {"LC_ALL", "C.UTF-8"},
                        {"LANGUAGE", std::nullopt},
                        {"QT_PLUGIN_PATH", KVIRON_X11_PLUGINS},
                        {"QT_QPA_GENERIC_PLUGINS", "kvironboxprobe"},
                        {"KVIRON_BOX_PROBE", probe_.string()}};
    }

    static const char* CurrentTest() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // The buttons of the last dialog shown whose title contains `title`, as the probe wrote them.
    Buttons ProbedButtons(const std::string& title) const {
        std::ifstream in(probe_);
        Buttons found;
        for (std::string line; std::getline(in, line);) {
            Buttons fields;
            for (std::size_t start = 0;;) {
                const std::size_t tab = line.find('\t', start);
                fields.push_back(line.substr(start, tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            if (fields[0].find(title) != std::string::npos)
                found.assign(fields.begin() + 1, fields.end());
        }
        return found;
    }

    std::string Output() const {
        std::ifstream in(work_ / "kviron-update.out");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path probe_;
};

// A session over RawTCP Client to a 12.150 device: the network-link warning (answered Ignore),
// the success box, then the question about the support mail (answered No).
TEST_F(RussianBoxes, NetworkLinkWarningAndSupportMailQuestion) {
    const SimProcess& device =
        StartDevice({"--tcp-listen", "0", "--version", "12.150", "--address", "0"});
    StartUpdater({{"cbCOM_Text", "RawTCP Client"}, {"edIP_Text", device.Printed("TCP")}});
    server_->Key("Return");
    AnswerLogin("admin", "Secret-7");
    EXPECT_EQ(ProbedButtons(kLoginTitle), (Buttons{"OK", "Отмена"}));

    const Window warning = WaitForBox(60s);
    ASSERT_NE(warning, None);
    ExpectPaintedDialog(warning, "network-link-warning");
    EXPECT_EQ(ProbedButtons(kMainTitle), (Buttons{"Пропустить", "Прервать"}));
    server_->Key("Tab");  // from Abort, the default, to Ignore
    server_->Key("Return");
    EXPECT_TRUE(server_->WaitUntilGone(warning, 5s));
    AnswerBox("success", 60s);
    EXPECT_EQ(ProbedButtons(kMainTitle), (Buttons{"OK"}));

    const std::optional<Window> question = server_->WaitForWindow("Внимание!", 20s);
    ASSERT_TRUE(question) << "no question about the support mail";
    ExpectPaintedDialog(*question, "support-mail-question");
    EXPECT_EQ(ProbedButtons("Внимание!"), (Buttons{"Да", "Нет"}));
    server_->Key("Escape");
    EXPECT_TRUE(server_->WaitUntilGone(*question, 5s));
    EXPECT_EQ(CloseProgram(), 0);
    EXPECT_EQ(Output(), "");
}

// Without XDG_RUNTIME_DIR (a root shell, su) the program makes its own private runtime folder
// under TMPDIR, and Qt has nothing to say on the terminal from start to close.
TEST_F(RussianBoxes, AWindowWithoutRuntimeFolderPrintsNothing) {
    const std::filesystem::path tmp = folder_ / "tmp";
    std::filesystem::create_directories(tmp);
    environment_ = {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.string()}};
    StartUpdater({{"cbCOM_Text", "HTTP"}});
    Keep(server_->WaitUntilSettled(main_, 5s), "start");
    EXPECT_EQ(CloseProgram(), 3);  // nothing done
    EXPECT_EQ(Output(), "");
    const std::filesystem::path runtime =
        tmp / ("runtime-" + std::string(::getpwuid(::geteuid())->pw_name));
    struct stat st {};
    ASSERT_EQ(::lstat(runtime.c_str(), &st), 0) << runtime;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
