// The main window on Qt's offscreen platform: channel kinds, visibility, starts, restarts,
// cancel and close, automatic mode, the kept entries and the link options of the command line.
#include <sys/stat.h>

#include <QTest>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/QtOperator.h"
#include "app/Unit1.h"
#include "platform/Error.h"
#include "platform/SerialPorts.h"
#include "platform/SettingsStore.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "session/SpyLog.h"
#include "tests/support/GuiFixture.h"
#include "tests/support/PortPaths.h"

using namespace kviron;
using namespace std::chrono_literals;

namespace {

using testing::Window;

// Looks for a fragment, not a whole line, so callers can leave out whatever a log line carries
// before the part they check.
bool LogHas(const std::string& text) {
    for (const std::string& line : LogLines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Reads in binary mode so the "\r\n" line ends of a report reach the comparison unchanged. A
// missing file gives an empty string, the same as an empty one, so a test that cares about the
// difference has to ask for existence separately.
std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The file's inode: a settings file that was saved again (replaced atomically) has a new one.
ino_t InodeOf(const std::filesystem::path& file) {
    struct stat status {};
    // Returns 0 when the file can't be examined, so a file missing both before and after a run
    // compares as equal.
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Maps the names used in test tables to the live controls. Combo boxes and line edits are mixed,
// so the result is a plain QWidget and the caller casts it to read the text. A name not in the map
// makes at() throw.
QWidget* ControlNamed(TForm1& f, const QString& name) {
    const std::map<QString, QWidget*> controls = {
        {"cbCOM", f.cbCOM},       {"edIP", f.edIP},         {"EdProxy", f.EdProxy},
        {"cbBaud", f.cbBaud},     {"cbNum", f.cbNum},       {"cbTCPNum", f.cbTCPNum},
        {"edPort", f.edPort},     {"edTelNum", f.edTelNum}, {"edtPgcTelCli", f.edtPgcTelCli},
        {"cbbMbNum", f.cbbMbNum},
    };
    return controls.at(name);
}

// What an operator left in the window at the last interactive run.
const std::map<std::string, std::string> kKept = {
    {"cbCOM_Text", "HTTP"},   {"edIP_Text", "10.9.9.9:80"}, {"EdProxy_Text", "old:pw@px:1"},
    {"cbBaud_Text", "19200"}, {"cbNum_Text", "5"},          {"cbTCPNum_Text", "6"},
    {"edPort_Text", "4000"},  {"edTelNum_Text", "77"},
};

// Writes kKept as an earlier interactive run would have left it. It has to run before a Window is
// opened on the same file, since the window fills its fields from there.
void SeedKeptEntries(const std::filesystem::path& settingsFile) {
    SettingsStore seed(settingsFile);
    for (const auto& [name, value] : kKept) {
        // The proxy entry can hold a password, so it goes through the protected write;
        // KeptEntriesIn() must read the same name with the protected read.
        if (name == "EdProxy_Text") {
            seed.WriteProtected(kProgramSettingsKey, name, value);
        } else {
            seed.WriteString(kProgramSettingsKey, name, value);
        }
    }
    seed.Save();
}

// Reads the entries back through a new store, so the result shows what is in the file and not what
// a window still holds in memory. Only the names in kKept are looked up; further entries in the
// file go unnoticed.
std::map<std::string, std::string> KeptEntriesIn(const std::filesystem::path& settingsFile) {
    SettingsStore store(settingsFile);
    std::map<std::string, std::string> kept;
    for (const auto& [name, value] : kKept) {
        const auto stored = name == "EdProxy_Text" ? store.ReadProtected(kProgramSettingsKey, name)
                                                   : store.ReadString(kProgramSettingsKey, name);
        kept[name] = stored.value_or("<none>");
    }
    return kept;
}

}  // namespace

// Each test opens its windows on settings files of its own, but the command line, the link
// sessions, the log and the exit code are shared by the whole process. init() sets up the first
// three before each test function and makes no SetExitCode call, so a test that compares exit
// codes over several runs sets the code back itself. Qt Test runs the slots in the order they are
// declared.
class WindowTest : public QObject {
    Q_OBJECT

    std::filesystem::path folder_;
    // Counts up before use, so the files are settings-1.json, settings-2.json and so on, and no
    // two calls give the same path.
    int serial_ = 0;
    // Only makes up a path and creates nothing: a window opened on it behaves as on a first run
    // unless the test seeds the file beforehand.
    std::filesystem::path NewSettingsFile() {
        return folder_ / ("settings-" + std::to_string(++serial_) + ".json");
    }

  private slots:
    // Runs once before the first test; NewSettingsFile() depends on the folder set here.
    void initTestCase() { folder_ = testing::PrepareGuiProcess("kviron-window-test"); }
    void cleanupTestCase() { std::filesystem::remove_all(folder_); }
    // Runs before each test function, not before each case of a table inside one. Loops that need
    // other options or another exit code per case set them again themselves.
    void init() {
        const std::vector<std::string> none;
        ReadCommandLine(none);
        // Removes the handlers of the previous test. They often capture that test's local
        // variables by reference and must not be called once it has returned.
        SetLinkSessions({});
        // The name given here is the one firstRunShowsTheSerialPanel() expects in the log's
        // command line entry.
        LogStart("kviron-update");
    }
    // Waits up to ten seconds for session threads to finish, so that init() doesn't swap the
    // sessions and the log under one still running. The macro keeps processing events meanwhile,
    // which a session waiting for a main-thread step needs in order to end.
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(UpdateThread::RunningBodies(), 0, 10000); }

    void channelKinds() {
        Window w(NewSettingsFile());
        struct Case {
            const char* text;
            ChannelKind kind;
        } const cases[] = {
            {"HTTPS", ckHttp},
            {"COM12", ckCom},
            {"PGC Client", ckPgcClient},
            {"что-то своё", ckPgcClient},  // no rule matches: the kind stays
            {"/dev/ttyUSB0", ckCom},
            {"Модем", ckModem},
            {"RawTCP Server", ckRawTcpServer},
            {"HTTPx", ckHttp},
            {"/home/user/ttyV0", ckCom},  // a port by any absolute path
            {"RawTCP Client", ckRawTcpClient},
            {"PGC Server", ckPgcServer},
        };
        // The cases share one window, so their order matters. The unmatched text expects
        // ckPgcClient only because "PGC Client" came just before it. Other neighbours differ in
        // kind, so a kind merely left over from the previous case would be caught; keep that when
        // adding cases.
        for (const Case& c : cases) {
            w.form.cbCOM->setEditText(QString::fromUtf8(c.text));
            QCOMPARE(int(w.form.FChannelKind), int(c.kind));
        }
    }

    // With no settings file the channel text is empty, yet the kind is ckCom. The defaults 9600
    // and 0 fill both serial fields, which is why Start is visible at once.
    void firstRunShowsTheSerialPanel() {
        Window w(NewSettingsFile());
        QCOMPARE(w.form.cbCOM->currentText(), QString());
        QCOMPARE(int(w.form.FChannelKind), int(ckCom));
        QVERIFY(w.form.PanCOMparams->isVisible());
        QCOMPARE(w.form.cbBaud->currentText(), QString("9600"));
        QCOMPARE(w.form.cbNum->currentText(), QString("0"));
        QVERIFY(w.form.BtnConnect->isVisible());
        QCOMPARE(w.form.windowTitle(),
                 QString("Обновление встроенного ПО (firmware) УСПД КВИРОН-7 до версии 13.997"));
        // The log begins with the caption and the command line the program was started with.
        const std::vector<std::string> log = LogLines();
        QVERIFY(log.size() >= 3);
        QVERIFY2(log[1].ends_with(
                     "\ti\tОбновление встроенного ПО (firmware) УСПД КВИРОН-7 до версии 13.997"),
                 log[1].c_str());
        QVERIFY2(log[2].ends_with("\ti\tКомандная строка [kviron-update]"), log[2].c_str());
        // Opening a window alone must not change the exit code. The check counts on running before
        // the tests whose sessions set one.
        QCOMPARE(ExitCode(), int(kExitNothingDone));
        // The channel list: the serial ports in the order they are listed ("/dev/ttyS2" before
        // "/dev/ttyS10"), then the link kinds sorted without regard to case, Cyrillic after
        // Latin.
        QStringList items;
        for (int i = 0; i < w.form.cbCOM->count(); ++i) items << w.form.cbCOM->itemText(i);
        QStringList ports;
        // The ports are asked for again here instead of being written down, so the test fits any
        // machine. With no ports the list is empty and the link kinds start at index 0.
        for (const std::string& port : SerialPortChoices()) ports << QString::fromStdString(port);
        QCOMPARE(items.mid(0, ports.size()), ports);
        const QStringList kinds = items.mid(ports.size());
        QStringList sorted = kinds;
        // Sorts a copy with the rule the window should follow and compares, so the check is about
        // order only; the count and the contents are checked below.
        std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
        QCOMPARE(kinds, sorted);
        // Adding or removing a link kind means changing this number.
        QCOMPARE(kinds.size(), 7);
        QCOMPARE(kinds.last(), QString("Модем"));
        QVERIFY(kinds.contains("HTTPS") && kinds.contains("PGC Client"));
    }

    // Walks one window through the channel kinds, first with a needed field empty and then with it
    // filled, and checks the Start button, the prompt beside it and the panels each time. The
    // modem has no field to fill and is ready straight away.
    void panelsAndStartPerKind() {
        Window w(NewSettingsFile());
        TForm1& f = w.form;
        // The flags are filled by position, so their order here must match the rows below: first
        // whether Start shows, then the panels and fields from com to pgcTel.
        struct Case {
            const char* kind;
            std::function<void()> fill;
            bool start;
            bool com, ip, tcp, pgc, proxy, telNum, pgcTel;
        };
        // Both client kinds share the address panel with HTTP, and both servers share the TCP
        // panel. pnlPGC is expected for RawTCP Client as well as PGC Client, while edtPgcTelCli is
        // expected for PGC Client only.
        const Case cases[] = {
            {"COM3", [&] { f.cbBaud->setEditText(""); }, false, 1, 0, 0, 0, 0, 0, 0},
            {"COM3",
             [&] {
                 f.cbBaud->setEditText("9600");
                 f.cbNum->setEditText("");
             },
             false, 1, 0, 0, 0, 0, 0, 0},
            {"COM3", [&] { f.cbNum->setEditText("1"); }, true, 1, 0, 0, 0, 0, 0, 0},
            {"Модем", [] {}, true, 0, 0, 0, 0, 0, 0, 0},
            {"HTTP", [&] { f.edIP->setText(""); }, false, 0, 1, 0, 0, 1, 0, 0},
            {"HTTP", [&] { f.edIP->setText("10.0.0.2"); }, true, 0, 1, 0, 0, 1, 0, 0},
            {"RawTCP Server", [&] { f.edPort->setText(""); }, false, 0, 0, 1, 0, 0, 0, 0},
            {"RawTCP Server", [&] { f.edPort->setText("5000"); }, true, 0, 0, 1, 0, 0, 0, 0},
            {"PGC Server", [&] { f.edTelNum->setText(""); }, false, 0, 0, 1, 0, 0, 1, 0},
            {"PGC Server", [&] { f.edTelNum->setText("101"); }, true, 0, 0, 1, 0, 0, 1, 0},
            {"RawTCP Client", [&] { f.cbbMbNum->setEditText(""); }, false, 0, 1, 0, 1, 0, 0, 0},
            {"RawTCP Client", [&] { f.cbbMbNum->setEditText("3"); }, true, 0, 1, 0, 1, 0, 0, 0},
            {"PGC Client", [&] { f.edtPgcTelCli->setText(""); }, false, 0, 1, 0, 1, 0, 0, 1},
            {"PGC Client", [&] { f.edtPgcTelCli->setText("202"); }, true, 0, 1, 0, 1, 0, 0, 1},
        };
        for (const Case& c : cases) {
            // The kind is chosen before the field is changed, so the last change the window sees
            // is the field edit, and that alone must update Start.
            f.cbCOM->setEditText(QString::fromUtf8(c.kind));
            c.fill();
            // Names the row in a failure message, because QVERIFY2 reports the same source line
            // for every row.
            const QByteArray what = QByteArray(c.kind) + (c.start ? " ready" : " incomplete");
            QVERIFY2(f.BtnConnect->isVisible() == c.start, what);
            QVERIFY2(f.PFirstCaption->text() ==
                         (c.start ? QString() : QString("<---- Укажите параметры для связи")),
                     what);
            QVERIFY2(f.PanCOMparams->isVisible() == c.com, what);
            QVERIFY2(f.PanIPparams->isVisible() == c.ip, what);
            QVERIFY2(f.PanTCPparams->isVisible() == c.tcp, what);
            QVERIFY2(f.pnlPGC->isVisible() == c.pgc, what);
            // Qt counts a widget as visible only if its parents are too, so these checks hold for
            // a field hidden itself as well as for one inside a hidden panel.
            QVERIFY2(f.EdProxy->isVisible() == c.proxy, what);
            QVERIFY2(f.edTelNum->isVisible() == c.telNum, what);
            QVERIFY2(f.edtPgcTelCli->isVisible() == c.pgcTel, what);
        }
    }

    void failingSessionRunsOneHundredAndOneTimes() {
        // Atomic because the handler counts on the session thread while the test reads on the main
        // thread.
        std::atomic<int> runs{0};
        SetLinkSessions({.http = [&](UpdateThread&) {
            ++runs;
            // The line break is there on purpose: the message box must show it as given, while the
            // log must have the message on one line with a space in its place.
            throw Error(ErrorKind::Io, "Нет связи\r\nс устройством");
        }});
        Window w(NewSettingsFile());
        testing::BoxCloser closer;
        w.form.cbCOM->setEditText("HTTP");
        w.form.edIP->setText("127.0.0.1");
        QTest::keyClick(&w.form, Qt::Key_Return);  // Enter presses Start
        QVERIFY(testing::WaitUntil([&] { return !closer.texts.isEmpty(); }));
        // One start by the operator and a hundred automatic restarts after failures.
        QCOMPARE(runs.load(), 101);
        // Only the last failure is shown, then the error mail is offered (declined).
        QCOMPARE(closer.texts, (QStringList{"Нет связи\r\nс устройством",
                                            "Отправить сообщение об ошибке в службу поддержки?"}));
        QCOMPARE(ExitCode(), int(kExitFailed));
        QVERIFY(LogHas("\t*\tОшибка: Нет связи с устройством"));
        QVERIFY(!w.form.SessionRunning());
        QVERIFY(w.form.PFirst->isVisible());
        // After a failure the button offers another go, so its caption differs from the first
        // start.
        QCOMPARE(w.form.BtnConnect->text(), QString("Поехали снова"));
    }

    void cancelAndCloseDuringASession() {
        SetLinkSessions({.http = [](UpdateThread& s) {
            // Polls for the cancel every 5 ms, at most 2000 times. That is about ten seconds,
            // after which the session ends even if the cancel never arrives. The throw that
            // follows stands for a link call broken off in the middle.
            for (int i = 0; i < 2000 && !s.Terminated(); ++i) std::this_thread::sleep_for(5ms);
            throw Error(ErrorKind::Io, "interrupted");
        }});
        {
            Window w(NewSettingsFile());
            testing::BoxCloser closer;
            w.form.cbCOM->setEditText("HTTPS");
            w.form.edIP->setText("127.0.0.1");
            w.form.BtnConnect->click();
            QVERIFY(w.form.PGo->isVisible());
            QCOMPARE(w.form.LabOldVer->text(), QString(" Установка связи..."));
            QTest::keyClick(&w.form, Qt::Key_Escape);  // Esc presses Cancel
            QVERIFY(testing::WaitUntil([&] { return UpdateThread::RunningBodies() == 0; }));
            QCOMPARE(ExitCode(), int(kExitCancelled));
            // The operator reads that the procedure was cancelled, not the "interrupted" the
            // session threw on its way out.
            QCOMPARE(closer.texts,
                     (QStringList{"Процедура прервана пользователем",
                                  "Отправить сообщение об ошибке в службу поддержки?"}));
            QVERIFY(w.form.PFirst->isVisible() && w.form.BtnConnect->isEnabled());
        }
        // The first half left kExitCancelled behind. Without the reset, the second half's exit
        // code check would pass even if closing the window set nothing.
        SetExitCode(kExitNothingDone);
        {
            Window w(NewSettingsFile());
            testing::BoxCloser closer;
            w.form.cbCOM->setEditText("HTTPS");
            w.form.edIP->setText("127.0.0.1");
            w.form.BtnConnect->click();
            // Closes while the session is still polling, without Cancel first; closing must stop
            // the session by itself.
            w.form.close();
            QVERIFY(testing::WaitUntil([&] { return UpdateThread::RunningBodies() == 0; }));
            QCOMPARE(ExitCode(), int(kExitCancelled));
            QVERIFY(LogHas("\t*\tПроцедура прервана пользователем"));
        }
    }

    void numberFieldThatIsNoNumberStopsTheStart() {
        std::atomic<int> runs{0};
        SetLinkSessions({.packet = [&](UpdateThread&) { ++runs; }});
        Window w(NewSettingsFile());
        testing::BoxCloser closer;
        w.form.cbCOM->setEditText("COM3");
        // The last two characters are letters O, not zeros. The field isn't empty, so Start is
        // offered, and the entry is turned down only when it is read as a number after the click.
        w.form.cbBaud->setEditText("96OO");
        w.form.BtnConnect->click();
        QVERIFY(testing::WaitUntil([&] { return !closer.texts.isEmpty(); }));
        QVERIFY(closer.texts.first().contains("96OO"));
        // The start ends before any session is run, so the handler is never called.
        QCOMPARE(runs.load(), 0);
        QVERIFY(w.form.PFirst->isVisible());
        QVERIFY(w.form.Params->isEnabled());
        // The wrong entry stays in the field for the operator to correct.
        QCOMPARE(w.form.cbBaud->currentText(), QString("96OO"));
    }

    // A port path that leads to no terminal ends the start with the path named.
    void aPortPathToNoTerminalStopsTheStart() {
        std::atomic<int> runs{0};
        SetLinkSessions({.packet = [&](UpdateThread&) { ++runs; }});
        // Declared before the window, and so destroyed after it: the path stays valid for as long
        // as the window may use it.
        const testing::PortPaths paths;
        Window w(NewSettingsFile());
        testing::BoxCloser closer;
        // An absolute path counts as a serial port whatever it leads to, so the choice is accepted
        // here and the refusal comes only at the start.
        w.form.cbCOM->setEditText(QString::fromStdString(paths.file));
        w.form.cbNum->setEditText("1");
        w.form.BtnConnect->click();
        QVERIFY(testing::WaitUntil([&] { return !closer.texts.isEmpty(); }));
        QCOMPARE(closer.texts.first(),
                 QString::fromStdString("Канал \"" + paths.file +
                                        "\" — не последовательный порт (не терминал)"));
        QCOMPARE(runs.load(), 0);
        // A start refused this way counts as a failure although no session ran.
        QCOMPARE(ExitCode(), int(kExitFailed));
        QVERIFY(w.form.PFirst->isVisible() && w.form.BtnConnect->isEnabled());
    }

    // The report holds the caption, one line for each failed session (the last of 101 too: its
    // box adds nothing) and the success.
    void automaticModeStartsAndClosesByItself() {
        struct Case {
            const char* name;
            int failures;  // the sessions that fail before one succeeds
            int runs;
            ExitCodeValue exitCode;
            QString end;  // the report's lines after the failures
        };
        // In the first row runs 1 and 2 fail and run 3 succeeds. In the second, 1000 failures lie
        // well beyond the limit of 101 runs, so success is never reached and the report has no
        // closing line.
        const Case cases[] = {
            {"two failures, then the update", 2, 3, kExitUpdated, "Операция успешно завершена\r\n"},
            {"every session fails", 1000, 101, kExitFailed, ""},
        };
        for (const Case& c : cases) {
            const std::filesystem::path report = folder_ / "auto-report.txt";
            const std::vector<std::string> arguments = {"auto:" + report.string()};
            ReadCommandLine(arguments);
            // Clears the code left by the previous row, so each row proves its own result.
            SetExitCode(kExitNothingDone);
            const std::filesystem::path settingsFile = NewSettingsFile();
            {
                // The inner block ends the seeding store before the window opens the file. Channel
                // and address must be there, since nobody types them in automatic mode.
                SettingsStore seed(settingsFile);
                seed.WriteString(kProgramSettingsKey, "cbCOM_Text", "HTTP");
                seed.WriteString(kProgramSettingsKey, "edIP_Text", "127.0.0.1");
                seed.Save();
            }
            std::atomic<int> runs{0};
            SetLinkSessions({.http = [&](UpdateThread& s) {
                const int run = ++runs;
                // Numbering the failures lets the report show which runs it recorded and in what
                // order.
                if (run <= c.failures) throw Error(ErrorKind::Io, "сбой " + std::to_string(run));
                s.SessionSucceeded();
            }});
            // No BoxCloser here: the window has to go away with nobody to answer a message box.
            Window w(settingsFile);
            QVERIFY2(testing::WaitUntil([&] { return !w.form.isVisible(); }), c.name);
            QVERIFY2(testing::WaitUntil([&] { return UpdateThread::RunningBodies() == 0; }),
                     c.name);
            QCOMPARE(runs.load(), c.runs);
            QCOMPARE(ExitCode(), int(c.exitCode));
            QString expected = w.form.windowTitle() + "\r\n";
            // The smaller number gives the lines to expect: min(2, 3) is 2 for the first row and
            // min(1000, 101) is 101 for the second.
            for (int run = 1; run <= std::min(c.failures, c.runs); ++run)
                expected += QString("Ошибка: сбой %1\r\n").arg(run);
            // Compares the whole file. Both rows use the same path, so lines left from the first
            // row would fail the second.
            QCOMPARE(QString::fromStdString(ReadFile(report)), expected + c.end);
        }
    }

    void keptEntriesSurviveARestart() {
        const std::filesystem::path settingsFile = NewSettingsFile();
        {
            // The block closes and destroys the first window before the second one reads the file,
            // as a restart would.
            Window w(settingsFile);
            w.form.cbCOM->setEditText("PGC Client");
            w.form.edIP->setText("10.1.2.3:8080");
            w.form.EdProxy->setText("user:secret@proxy:3128");
            w.form.edPort->setText("5001");
            w.form.edTelNum->setText("77");
            w.form.cbTCPNum->setEditText("4");
            w.form.edtPgcTelCli->setText("999");
            w.form.cbbMbNum->setEditText("9");
            w.form.close();
        }
        QVERIFY(ReadFile(settingsFile).find("secret") == std::string::npos);  // sealed
        Window w(settingsFile);
        QCOMPARE(w.form.cbCOM->currentText(), QString("PGC Client"));
        QCOMPARE(w.form.edIP->text(), QString("10.1.2.3:8080"));
        QCOMPARE(w.form.EdProxy->text(), QString("user:secret@proxy:3128"));
        QCOMPARE(w.form.edPort->text(), QString("5001"));
        QCOMPARE(w.form.edTelNum->text(), QString("77"));
        QCOMPARE(w.form.cbTCPNum->currentText(), QString("4"));
        QCOMPARE(w.form.edtPgcTelCli->text(), QString());  // not kept
        // The MODBUS number of the client panel isn't kept either: it is back at its default 0,
        // not the 9 entered above.
        QCOMPARE(w.form.cbbMbNum->currentText(), QString("0"));
        // Only the channel text was stored; the kind has to follow from it when the window loads.
        QCOMPARE(int(w.form.FChannelKind), int(ckPgcClient));
    }

    void linkOptionsFillTheEntriesForThisRunOnly() {
        // Each case: the options, the entries they must show (control text by name), the kind.
        struct Case {
            std::vector<std::string> options;
            std::map<QString, QString> shown;
            ChannelKind kind;
        };
        // --phone and --modbus go to the fields of the chosen channel. With PGC Client, 1001 lands
        // in edtPgcTelCli and edTelNum keeps 77; with PGC Server, 2002 lands in edTelNum and
        // edtPgcTelCli stays empty. The fields not concerned are listed to show they keep the
        // seeded or default values. The second row also gives the channel in lower case and
        // expects the list's spelling.
        const Case cases[] = {
            {{"--channel", "PGC Client", "--address", "127.0.0.1:5002", "--phone", "1001",
              "--modbus=7"},
             {{"cbCOM", "PGC Client"},
              {"edIP", "127.0.0.1:5002"},
              {"edtPgcTelCli", "1001"},
              {"cbbMbNum", "7"},
              {"edTelNum", "77"},
              {"cbNum", "5"},
              {"cbTCPNum", "6"}},
             ckPgcClient},
            {{"--channel=pgc server", "--port", "4002", "--phone", "2002", "--modbus", "3"},
             {{"cbCOM", "PGC Server"},
              {"edPort", "4002"},
              {"edTelNum", "2002"},
              {"cbTCPNum", "3"},
              {"edtPgcTelCli", ""},
              {"cbbMbNum", "0"},
              {"cbNum", "5"}},
             ckPgcServer},
            {{"--channel", "/dev/ttyUSB0", "--baud", "115200", "--modbus", "2"},
             {{"cbCOM", "/dev/ttyUSB0"}, {"cbBaud", "115200"}, {"cbNum", "2"}, {"cbTCPNum", "6"}},
             ckCom},
            // Without --channel the kept channel counts; --proxy= empties the proxy.
            {{"--address", "127.0.0.1:8080", "--proxy="},
             {{"cbCOM", "HTTP"}, {"edIP", "127.0.0.1:8080"}, {"EdProxy", ""}},
             ckHttp},
            // The kept HTTP channel has no MODBUS number: no list takes it.
            {{"--modbus", "9"},
             {{"cbCOM", "HTTP"}, {"cbNum", "5"}, {"cbTCPNum", "6"}, {"cbbMbNum", "0"}},
             ckHttp},
        };
        for (const Case& c : cases) {
            QByteArray what;
            for (const std::string& option : c.options) what += " [" + option + "]";
            // Must come before the window is made, which takes the options over as it fills its
            // fields.
            ReadCommandLine(c.options);
            const std::filesystem::path settingsFile = NewSettingsFile();
            SeedKeptEntries(settingsFile);
            {
                Window w(settingsFile);
                for (const auto& [name, text] : c.shown) {
                    QWidget* control = ControlNamed(w.form, name);
                    const QString actual = qobject_cast<QComboBox*>(control)
                                               ? qobject_cast<QComboBox*>(control)->currentText()
                                               : qobject_cast<QLineEdit*>(control)->text();
                    QVERIFY2(actual == text, what + " " + name.toUtf8() + ": " + actual.toUtf8());
                }
                QVERIFY2(w.form.FChannelKind == c.kind, what);
                // The operator changes an entry no option set: that one is saved as always.
                w.form.edPort->setText(c.kind == ckPgcServer ? w.form.edPort->text() : "4444");
                w.form.close();
            }
            std::map<std::string, std::string> expected = kKept;
            // In the PGC Server row the port came from --port and wasn't edited, so the file must
            // keep 4000 there.
            if (c.kind != ckPgcServer) expected["edPort_Text"] = "4444";
            QVERIFY2(KeptEntriesIn(settingsFile) == expected, what);
        }
        // Comes from the last row, where the kept HTTP channel has no use for the number: the
        // option is reported in the log, not silently dropped.
        QVERIFY(LogHas("Параметр --modbus не используется для канала \"HTTP\""));
    }

    void unattendedRunWithLinkOptionsWritesNoSettings() {
        // Guards the text that the session thread writes and the main thread reads.
        std::mutex lock;
        std::string seen;
        SetLinkSessions({.http = [&](UpdateThread& s) {
            {
                const std::lock_guard<std::mutex> guard(lock);
                // Joins what the session was given into one text, so a single comparison covers
                // scheme, address, port and the split of the proxy option into user, password and
                // host. The proxy's port isn't part of it.
                seen = s.FScheme + " " + s.FHost + ":" + std::to_string(s.FHttpPort) + " " +
                       s.FProxyUser + ":" + s.FProxyPassword + "@" + s.FProxyHost;
            }
            s.SessionSucceeded();
        }});
        const std::filesystem::path report = folder_ / "options-report.txt";
        // With a seeded file the run must leave it untouched; without one it must not create it.
        for (const bool seeded : {true, false}) {
            const std::vector<std::string> arguments = {"auto:" + report.string(),
                                                        "--channel",
                                                        "HTTPS",
                                                        "--address",
                                                        "127.0.0.1:8443",
                                                        "--proxy",
                                                        "u:geheim@127.0.0.1:3128"};
            ReadCommandLine(arguments);
            SetExitCode(kExitNothingDone);
            const std::filesystem::path settingsFile = NewSettingsFile();
            if (seeded) SeedKeptEntries(settingsFile);
            const std::string before = ReadFile(settingsFile);
            const ino_t inode = InodeOf(settingsFile);
            {
                Window w(settingsFile);
                QVERIFY(testing::WaitUntil([&] { return !w.form.isVisible(); }));
                QVERIFY(testing::WaitUntil([&] { return UpdateThread::RunningBodies() == 0; }));
            }
            QCOMPARE(ExitCode(), int(kExitUpdated));
            {
                const std::lock_guard<std::mutex> guard(lock);
                QCOMPARE(QString::fromStdString(seen),
                         QString("HTTPS 127.0.0.1:8443 u:geheim@127.0.0.1"));
            }
            QCOMPARE(std::filesystem::exists(settingsFile), seeded);
            QVERIFY(ReadFile(settingsFile) == before);
            // Equal contents alone would not show a save that wrote the same values again; the
            // inode does.
            QCOMPARE(InodeOf(settingsFile), inode);
            QVERIFY(ReadFile(report).find("geheim") == std::string::npos);
            // The password must reach the session but appear masked in the log, with user and
            // proxy address still readable.
            QVERIFY(LogHas("--proxy \"u:***@127.0.0.1:3128\""));
        }
        for (const std::string& line : LogLines())
            QVERIFY(line.find("geheim") == std::string::npos);
    }

    void numberFromAnOptionIsCheckedLikeTheWindowField() {
        std::atomic<int> runs{0};
        SetLinkSessions({.packet = [&](UpdateThread&) { ++runs; }});
        const std::filesystem::path report = folder_ / "modbus-report.txt";
        // The kind takes its number from cbbMbNum, so "x" fills that field. It isn't empty, and
        // the start fails only on reading it as a number.
        const std::vector<std::string> arguments = {"auto:" + report.string(),
                                                    "--channel",
                                                    "RawTCP Client",
                                                    "--address",
                                                    "127.0.0.1:1",
                                                    "--modbus",
                                                    "x"};
        ReadCommandLine(arguments);
        Window w(NewSettingsFile());
        QVERIFY(testing::WaitUntil([&] { return !w.form.isVisible(); }));
        QCOMPARE(runs.load(), 0);
        QCOMPARE(ExitCode(), int(kExitFailed));
        QVERIFY(LogHas("\t*\tОшибка: 'x' не является целым числом"));
        // The report carries the bare message here, while the log has it after "Ошибка: ".
        // Failures inside a session have that prefix in the report too.
        QVERIFY(ReadFile(report).ends_with("\r\n'x' не является целым числом\r\n"));
    }

    void closingWhileTheSessionWaitsForAStepDoesNotHang() {
        SetLinkSessions({.http = [](UpdateThread& s) {
            // The total is 1048576 bytes and the loop counts from 2000 to at most 21999, so
            // progress changes with each step but never reaches the end.
            s.FTotalBytes = 1 << 20;
            for (int i = 0; i < 20000 && !s.Terminated(); ++i) {
                s.FFileBytesDone = 2000 + i;
                s.UpdateProgress();  // each step waits for the main thread
            }
        }});
        Window w(NewSettingsFile());
        testing::BoxCloser closer;
        w.form.cbCOM->setEditText("HTTP");
        w.form.edIP->setText("127.0.0.1");
        w.form.BtnConnect->click();
        // Processes events for 50 ms so that steps are really being exchanged when the window
        // closes. The session may then be waiting for a step that must be run or dropped, or its
        // thread would never end.
        QTest::qWait(50);
        w.form.close();
        QVERIFY(testing::WaitUntil([&] { return UpdateThread::RunningBodies() == 0; }));
        QCOMPARE(ExitCode(), int(kExitCancelled));
    }

    void signalCancelsTheSessionAndClosesTheWindow() {
        SetLinkSessions({.http = [](UpdateThread& s) {
            // Returns normally once told to stop, without throwing or reporting success, so the
            // cancelled result below can't come from an error.
            for (int i = 0; i < 2000 && !s.Terminated(); ++i) std::this_thread::sleep_for(5ms);
        }});
        Window w(NewSettingsFile());
        testing::BoxCloser closer;
        w.form.cbCOM->setEditText("HTTP");
        w.form.edIP->setText("127.0.0.1");
        w.form.BtnConnect->click();
        // Called directly on the main thread instead of raising a real signal. One call has to
        // both stop the session and close the window.
        w.form.StopOnSignal();
        QVERIFY(testing::WaitUntil([&] { return UpdateThread::RunningBodies() == 0; }));
        QVERIFY(!w.form.isVisible());
        QCOMPARE(ExitCode(), int(kExitCancelled));
    }
};

// Supplies main() with the QApplication that widgets need. The class has Q_OBJECT and is defined
// in a source file, so its generated .moc must be included after it.
QTEST_MAIN(WindowTest)
#include "Window_test.moc"
