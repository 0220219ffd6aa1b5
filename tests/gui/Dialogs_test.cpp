// The modem options dialog, the about box and the build warnings on Qt's offscreen platform, and
// pictures of the window and each dialog for a person to look at (build/screenshots/).
#include <QPlainTextEdit>
#include <QTest>

#include "app/About.h"
#include "app/MdmDlg.h"
#include "app/QtOperator.h"
#include "app/Unit1.h"
#include "platform/SettingsStore.h"
#include "session/CommandLine.h"
#include "tests/support/GuiFixture.h"

using namespace kviron;

// Drives the real dialogs and the main window by setting their fields and calling or clicking
// their buttons, then compares the results, box texts, stored settings and captions. The slots
// share folder_, where each settings file has its own name, and the process-wide payload that
// supplies the version. Qt Test runs the slots in the order they are declared, so a slot that
// changes the payload has to put it back for those after it. Boxes and modal dialogs block their
// caller, so whatever answers them is set up before they open.
class DialogsTest : public QObject {
    Q_OBJECT

    std::filesystem::path folder_;

    // Saves outside folder_, so the pictures outlive cleanupTestCase. The widget is first resized
    // to fit its contents. A failed QVERIFY returns only from this helper: the test is marked
    // failed, but the calling slot goes on.
    void Screenshot(QWidget& widget, const char* name) {
        const std::filesystem::path dir = std::filesystem::path(KVIRON_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(dir);
        widget.adjustSize();
        QVERIFY(widget.grab().save(QString::fromStdString((dir / name).string())));
    }

  private slots:
    void initTestCase() { folder_ = testing::PrepareGuiProcess("kviron-dialogs-test"); }
    void cleanupTestCase() { std::filesystem::remove_all(folder_); }

    // Each refused row has exactly one bad field, so its message and focus can come only from that
    // field's check. The last row shows what passes: a comma or a point as decimal separator, and
    // 255 as a MODBUS number, where 256 is refused.
    void okButtonChecksFieldsInOrder() {
        TModemOptionsDlg dialog;
        dialog.ShowOptions(ModemOptionsDefaults());
        dialog.show();
        struct Case {
            const char* timeout;
            const char* packetTimeout;
            const char* baud;
            const char* number;
            const char* message;  // nullptr: accepted
            QWidget* focus;
        } const cases[] = {
            {"0", "1000", "115200", "1", "Недопустимое значение максимального времени ожидания",
             dialog.EdTO},
            {"abc", "1000", "115200", "1", "Недопустимое значение максимального времени ожидания",
             dialog.EdTO},
            {"100", "-5", "115200", "1", "Недопустимое значение максимального времени ожидания",
             dialog.EdTO_First},
            {"100", "1000", "0", "1", "Недопустимое значение скорости", dialog.cbBaud},
            {"100", "1000", "x", "1", "Недопустимое значение скорости", dialog.cbBaud},
            {"100", "1000", "9600", "256", "Недопустимый MODBUS-номер", dialog.cbNum},
            {"100", "1000", "9600", "-1", "Недопустимый MODBUS-номер", dialog.cbNum},
            {"2,5", "1500.5", "9600", "255", nullptr, nullptr},
        };
        for (const Case& c : cases) {
            // A refusal must leave this 0 in place; without the reset a result from an earlier row
            // could pass for this one's.
            dialog.setResult(0);
            dialog.EdTO->setText(c.timeout);
            dialog.EdTO_First->setText(c.packetTimeout);
            dialog.cbBaud->setEditText(c.baud);
            dialog.cbNum->setEditText(c.number);
            // Has to exist before the click, since a refusal opens a box that holds up
            // BitBtn1Click until it is closed.
            testing::BoxCloser closer;
            dialog.BitBtn1Click();
            if (c.message == nullptr) {
                QCOMPARE(dialog.result(), int(QDialog::Accepted));
                QVERIFY(closer.texts.isEmpty());
                continue;
            }
            QCOMPARE(closer.texts, QStringList{QString::fromUtf8(c.message)});
            QCOMPARE(dialog.result(), 0);
            QWidget* focused = dialog.focusWidget();
            // An editable combo box may hand the focus to its inner line edit, so a focused child
            // of the expected field counts as well.
            QVERIFY(focused == c.focus || c.focus->isAncestorOf(focused));
            dialog.show();
        }
        // The fields still hold the accepted last row, so "2,5" must come back as 2.5 and "1500.5"
        // as 1500.5.
        const TModemOptions taken = dialog.TakeOptions();
        QCOMPARE(double(taken.TO_Con), 2.5);
        QCOMPARE(double(taken.TO_First), 1500.5);
        QCOMPARE(taken.MbNum, 255);
    }

    // Ctrl+W has to put the two characters ^W in place of the selection. In "ATD" with "T"
    // selected this gives "A^WD", and the cursor moves from 1 to 1 + 2 = 3, just behind the
    // insertion.
    void ctrlWEntersThePauseEscape() {
        TModemOptionsDlg dialog;
        dialog.ShowOptions(ModemOptionsDefaults());
        dialog.show();
        for (QPlainTextEdit* memo : {dialog.edPrefix, dialog.EdAfter}) {
            memo->setPlainText("ATD");
            QTextCursor cursor = memo->textCursor();
            cursor.setPosition(1);
            cursor.setPosition(2, QTextCursor::KeepAnchor);  // "T" selected
            memo->setTextCursor(cursor);
            memo->setFocus();
            QTest::keyClick(memo, Qt::Key_W, Qt::ControlModifier);
            QCOMPARE(memo->toPlainText(), QString("A^WD"));
            QCOMPARE(memo->textCursor().position(), 3);
            QVERIFY(!memo->textCursor().hasSelection());
        }
    }

    void confirmedOptionsAreSavedAndCancelKeepsTheStore() {
        SettingsStore settings(folder_ / "modem.json");
        TModemOptions options;
        // Queued beforehand because RunModemOptionsDialog returns only once the dialog is closed;
        // the timer fires inside the dialog's own event loop.
        QTimer::singleShot(50, [] {
            auto* dialog = qobject_cast<TModemOptionsDlg*>(QApplication::activeModalWidget());
            QVERIFY(dialog != nullptr);
            dialog->EdPhone->setText("+7 900 000-00-00");
            dialog->BitBtn1->click();
        });
        QVERIFY(RunModemOptionsDialog(options, settings, nullptr));
        QCOMPARE(options.Phone, std::string("+7 900 000-00-00"));
        QCOMPARE(LoadModemOptions(settings).Phone, std::string("+7 900 000-00-00"));

        // The cancelled run types a different phone first, so finding the earlier one in the store
        // proves that the edit was dropped.
        QTimer::singleShot(50, [] {
            auto* dialog = qobject_cast<TModemOptionsDlg*>(QApplication::activeModalWidget());
            QVERIFY(dialog != nullptr);
            dialog->EdPhone->setText("changed");
            dialog->BitBtn2->click();
        });
        QVERIFY(!RunModemOptionsDialog(options, settings, nullptr));
        QCOMPARE(LoadModemOptions(settings).Phone, std::string("+7 900 000-00-00"));
    }

    void aboutBoxShowsVersionDataAndTheLinkRule() {
        struct Case {
            const char* text;
            bool live;
        } const cases[] = {
            {"www.norvik-systems.example", true},
            {"WWW.example", true},
            {"http://x.example", true},
            {"HTTP://X", true},
            {"https://x.example", false},
            {"x.example", false},
            {"", false},
        };
        for (const Case& c : cases) QCOMPARE(IsLiveWebAddress(c.text), c.live);
        TAboutBox about;
        QCOMPARE(about.windowTitle(), QString("О программе"));
        QCOMPARE(about.Version->text(), QString("Версия 13.997"));
        QCOMPARE(about.ProductName->text(),
                 QString("Обновление встроенного ПО (firmware) УСПД КВИРОН-7"));
        QCOMPARE(about.Copyright->text(), QString("© НОРВИК-СИСТЕМС"));
        QVERIFY(about.WebAddr->text().contains("href=\"http://www.norvik-systems.example\""));
    }

    void buildWarningsPerVersionMarks() {
        struct Case {
            std::array<std::uint16_t, 4> version;
            int warnings;
            bool captionHasDebug;
        } const cases[] = {
            {{13, 997, 0, 0}, 0, false},
            {{13, 997, 0, 1}, 1, false},
            {{13, 997, 1, 0}, 1, true},
            {{13, 997, 1, 1}, 2, true},
        };
        for (const Case& c : cases) {
            // Installed before the window is built, so that the window meets this row's version
            // from its start.
            testing::InstallPayload({{"package.tar", testing::Bytes("package")}}, "AUF",
                                    testing::ReleaseVersion(c.version));
            SettingsStore settings(folder_ / "warnings.json");
            QtOperator ui;
            testing::BoxCloser closer(QMessageBox::No);
            TForm1 window(ui, settings, "kviron-update");
            ui.SetWindow(&window);
            window.show();
            // Runs the event loop long enough for the boxes to appear and be answered; the row
            // expecting none also needs this wait to mean anything.
            QTest::qWait(300);
            QCOMPARE(closer.texts.size(), c.warnings);
            QCOMPARE(window.windowTitle().contains("(отладка)"), c.captionHasDebug);
            QCOMPARE(window.windowTitle().endsWith("(спец.)"),
                     c.version[3] != 0 && !c.captionHasDebug);
            // With both warnings due, the special-build one must come first.
            if (c.version[3] != 0)
                QVERIFY(closer.texts.first().startsWith("Эта программа позволяет обновить"));
            QVERIFY(window.isVisible());  // "No" keeps the window
        }
        // Puts the default version back, since the payload outlives this slot and the next one
        // builds a window too.
        testing::InstallPayload({{"package.tar", testing::Bytes("package")}}, "AUF",
                                testing::ReleaseVersion());
    }

    // Nothing is compared with a stored picture; the slot fails only if an image cannot be saved.
    // No session runs: the second picture's state is made by swapping the panels and filling the
    // labels and progress by hand.
    void screenshots() {
        SettingsStore settings(folder_ / "shots.json");
        QtOperator ui;
        TForm1 window(ui, settings, "kviron-update");
        ui.SetWindow(&window);
        window.show();
        window.cbCOM->setEditText("HTTPS");
        window.edIP->setText("192.168.0.10");
        Screenshot(window, "window-start.png");
        window.PFirst->hide();
        window.PGo->show();
        window.LabNewVer->setText("Идет замена на 13.997");
        window.LabOldVer->setText("Обнаружена версия 12.150");
        window.ShowProgress(100, 40);
        Screenshot(window, "window-session.png");
        TModemOptionsDlg modem;
        modem.ShowOptions(ModemOptionsDefaults());
        modem.show();
        Screenshot(modem, "modem-options.png");
        TAboutBox about;
        about.show();
        Screenshot(about, "about.png");
    }
};

// Supplies main() with the application object the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_MAIN(DialogsTest)
#include "Dialogs_test.moc"
