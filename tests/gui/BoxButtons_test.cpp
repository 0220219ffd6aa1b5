// The buttons of every box the window shows read in Russian whatever the user's locale (ctest runs
// this test with LANG=C and LC_ALL=C.UTF-8): the standard buttons as Qt's own translation
// (qtbase_ru) names them, installed as the program installs it; the buttons the program names
// itself as it names them. A translation that cannot be loaded is said in the session log only.
#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "app/About.h"
#include "app/Auth.h"
#include "app/MdmDlg.h"
#include "app/QtOperator.h"
#include "app/QtTranslation.h"
#include "app/Unit1.h"
#include "platform/SettingsStore.h"
#include "session/SpyLog.h"
#include "tests/support/GuiFixture.h"
#include "tests/support/ShownButtons.h"

using namespace kviron;

namespace {

// Runs `show`, which opens a modal dialog; the dialog's buttons are taken once it is on screen,
// then it is rejected. Returns the buttons, or nothing when no dialog came within five seconds.
QStringList ButtonsOfModal(const std::function<void()>& show) {
    QStringList seen;
    bool taken = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (taken || dialog == nullptr || !dialog->isVisible()) return;
        taken = true;
        seen = testing::ShownButtons(*dialog);
        dialog->reject();
    });
    poll.start();
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    limit.start(5000);
    show();
    return seen;
}

// Standard error sent to a file while the object lives; Text() reads what was written.
class CapturedStderr {
  public:
    explicit CapturedStderr(const std::filesystem::path& file) : file_(file), saved_(::dup(2)) {
        std::fflush(stderr);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() { Restore(); }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    QString Text() {
        Restore();
        QFile in(QString::fromStdString(file_.string()));
        return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()) : "(unreadable)";
    }

  private:
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_;
};

}  // namespace

class BoxButtonsTest : public QObject {
    Q_OBJECT

    std::filesystem::path folder_;

  private slots:
    void initTestCase() { folder_ = testing::PrepareGuiProcess("kviron-box-buttons-test"); }
    void cleanupTestCase() { std::filesystem::remove_all(folder_); }

    // Runs first, before the translation is installed: the boxes keep Qt's English texts.
    void aTranslationThatCannotBeLoadedIsSaidInTheLogOnly() {
        const std::size_t before = LogLines().size();
        const QString missing = QString::fromStdString((folder_ / "no-translations").string());
        CapturedStderr terminal(folder_ / "stderr.txt");
        QVERIFY(!InstallQtTranslation(missing));
        QCOMPARE(terminal.Text(), QString());
        const std::vector<std::string> lines = LogLines();
        QCOMPARE(lines.size(), before + 1);
        QVERIFY2(lines.back().find("Перевод Qt не загружен из " + missing.toStdString() +
                                   "/qtbase_ru.qm: стандартные кнопки окон будут с английскими "
                                   "надписями") != std::string::npos,
                 lines.back().c_str());
        QtOperator ui;
        QCOMPARE(ButtonsOfModal([&] { ui.AskYesNo("Внимание!", "Вопрос"); }),
                 QStringList({"Yes", "No"}));
    }

    void everyBoxShowsRussianButtons() {
        QVERIFY(InstallQtTranslation());
        SettingsStore settings(folder_ / "boxes.json");
        QtOperator ui;
        TForm1 window(ui, settings, "kviron-update");
        ui.SetWindow(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        TModemOptionsDlg modem;
        modem.ShowOptions(ModemOptionsDefaults());
        struct Case {
            const char* box;
            std::function<void()> show;
            QStringList buttons;
        } const cases[] = {
            {"information", [&] { ui.ShowBox(BoxKind::Information, "", "Сведения"); }, {"OK"}},
            {"warning", [&] { ui.ShowBox(BoxKind::Warning, "", "Предупреждение"); }, {"OK"}},
            {"error", [&] { ui.ShowBox(BoxKind::Error, "", "Ошибка"); }, {"OK"}},
            {"error without owner",
             [&] { ui.ShowBox(BoxKind::Error, "Ошибка", "Ошибка", true); },
             {"OK"}},
            {"network-link warning",
             [&] { ui.AskAbortIgnore("Рекомендуется связь по сети"); },
             {"Пропустить", "Прервать"}},
            {"support-mail question",
             [&] { ui.AskYesNo("Внимание!", "Отправить сообщение в службу поддержки?"); },
             {"Да", "Нет"}},
            {"modem options refused",
             [&] {
                 modem.EdTO->setText("0");
                 modem.BitBtn1Click();
             },
             {"OK"}},
            // The buttons the program names itself keep their texts.
            {"modem options", [&] { modem.exec(); }, {"Поехали!", "Отмена"}},
            {"login", [&] { TAuthDlg(&window).exec(); }, {"OK", "Отмена"}},
            {"about", [&] { TAboutBox(&window).exec(); }, {"OK"}},
        };
        for (const Case& c : cases) {
            const QString shown = ButtonsOfModal(c.show).join(" | ");
            QVERIFY2(shown == c.buttons.join(" | "),
                     qPrintable(QString("%1: %2").arg(c.box, shown)));
        }
    }

    // The warning a build that is not the release shows at start: Yes closes the window.
    void buildWarningShowsRussianButtons() {
        testing::InstallPayload({{"package.tar", testing::Bytes("package")}}, "AUF",
                                testing::ReleaseVersion({13, 997, 0, 1}));
        SettingsStore settings(folder_ / "warning.json");
        QtOperator ui;
        TForm1 window(ui, settings, "kviron-update");
        ui.SetWindow(&window);
        const QStringList buttons = ButtonsOfModal([&] {
            window.show();
            QTest::qWait(300);
        });
        testing::InstallPayload({{"package.tar", testing::Bytes("package")}}, "AUF",
                                testing::ReleaseVersion());
        QCOMPARE(buttons, QStringList({"Да", "Нет"}));
    }
};

QTEST_MAIN(BoxButtonsTest)
#include "BoxButtons_test.moc"
