// The window driving a whole HTTP update of a simulated device (kviron-sim on loopback) the way
// the operator does it: HTTP, the device's address, Start, the login dialog of a firmware
// package, the versions and the progress, the success message and the start view again.
#include <QTest>
#include <QTimer>

#include "app/Auth.h"
#include "http/Credentials.h"
#include "http/HttpSession.h"
#include "platform/Stream.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/SessionFiles.h"
#include "tests/sim/SimProcess.h"
#include "tests/support/GuiFixture.h"
#include "tests/support/SimTranscript.h"

using namespace kviron;

namespace {

// Types `text` into `widget` key by key; unlike QTest::keyClicks, also letters outside Latin-1.
void TypeText(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Answers the login dialog whenever it is shown: types the pair and presses OK.
class LoginAnswerer : public QObject {
  public:
    LoginAnswerer(QString login, QString password)
        : login_(std::move(login)), password_(std::move(password)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Answer(); });
        timer_.start();
    }
    int shown = 0;

  private:
    void Answer() {
        auto* dialog = qobject_cast<TAuthDlg*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        ++shown;
        TypeText(dialog->edtLogin, login_);
        TypeText(dialog->edtPassw, password_);
        QTest::mouseClick(dialog->btnOk, Qt::LeftButton);
    }
    QString login_, password_;
    QTimer timer_;
};

// The device's web requests as "req=" value and login: "version:service".
QStringList RequestsWithUsers(const sim::testing::SimProcess& device) {
    QStringList requests;
    for (const testing::WebRequest& r : testing::WebRequests(device.Transcript())) {
        requests << QString::fromStdString(r.Name() + ":" + r.user);
    }
    return requests;
}

}  // namespace

class HttpWindowTest : public QObject {
    Q_OBJECT

    std::filesystem::path folder_;
    std::size_t packageSize_ = 0;

  private slots:
    void initTestCase() {
        folder_ = testing::PrepareGuiProcess("kviron-http-window-test");
        const std::vector<std::uint8_t> package = ReadWholeFile(KVIRON_DEMO_PACKAGE);
        packageSize_ = package.size();
        testing::InstallPayload({{"package.tar|" + testing::Md5Text(package), package}}, "AUF",
                                testing::ReleaseVersion());
        ReadCommandLine(std::vector<std::string>{});
        // As the program installs it: the installation's settings give the credential table.
        SetLinkSessions({.http = [](UpdateThread& session) { RunHttpSession(session); }});
        WriteCredentialSet(UserSettings(), 0,
                           {.MinVersion = kDeliveredCredentialRanges[0].MinVersion,
                            .MaxVersion = kDeliveredCredentialRanges[0].MaxVersion,
                            .Login = "service",
                            .Password = "служба"});
        UserSettings().Save();
    }
    void cleanupTestCase() {
        SetLinkSessions({});
        ReleaseFilesToSend();
        std::filesystem::remove_all(folder_);
    }

    void firmwareUpdateWithTheLoginDialog() {
        sim::testing::SimProcess device({"--http", "0", "--version", "12.150", "--credential",
                                         "service:служба", "--credential", "admin:секрет"});
        QVERIFY(device.Ready());
        testing::Window w(folder_ / "settings.json");
        testing::BoxCloser closer;
        LoginAnswerer login("admin", "секрет");
        TForm1& f = w.form;

        f.cbCOM->setEditText("HTTP");
        f.edIP->clear();
        TypeText(f.edIP, QString("127.0.0.1:%1").arg(device.Port("HTTP")));
        QVERIFY(f.BtnConnect->isVisible());
        QTest::mouseClick(f.BtnConnect, Qt::LeftButton);
        // The session ends when its end handler has given Start back.
        QVERIFY(testing::WaitUntil([&] {
            return !closer.texts.isEmpty() && f.BtnConnect->isEnabled() &&
                   UpdateThread::RunningBodies() == 0;
        }));

        QCOMPARE(login.shown, 1);
        // The success, then the offer of the report mail (declined).
        QCOMPARE(closer.texts, (QStringList{"Операция успешно завершена",
                                            "Отправить акт о прошивке устройства в службу "
                                            "поддержки?"}));
        QCOMPARE(f.LabOldVer->text(), QString("Обнаружена версия 12 150"));
        QCOMPARE(f.LabNewVer->text(), QString("Идет замена на 13.997"));
        QVERIFY(f.ProgressBar1->maximum() > int(packageSize_));
        QCOMPARE(f.ProgressBar1->value(), f.ProgressBar1->maximum());
        QCOMPARE(ExitCode(), int(kExitUpdated));
        // The start view again.
        QVERIFY(f.PFirst->isVisible());
        QVERIFY(!f.PGo->isVisible());
        QVERIFY(f.Params->isEnabled());
        // The version request carried the table's first set; everything after the dialog the
        // typed pair, which the device accepted.
        QCOMPARE(RequestsWithUsers(device), (QStringList{"version:service", "dev_info:admin",
                                                         "ident:admin", "putfile:admin"}));
    }

    // SIGTERM while the session waits for the login dialog: the dialog is dismissed, the session
    // ends without touching the device, and the window closes.
    void stopSignalWhileTheLoginDialogIsOpen() {
        sim::testing::SimProcess device({"--http", "0", "--version", "12.150", "--credential",
                                         "service:служба"});
        QVERIFY(device.Ready());
        testing::Window w(folder_ / "settings.json");
        TForm1& f = w.form;
        f.cbCOM->setEditText("HTTP");
        f.edIP->clear();
        TypeText(f.edIP, QString("127.0.0.1:%1").arg(device.Port("HTTP")));
        // The dialog runs inside the session's main-thread step, so the stop comes from a timer
        // while it is open, as the signal would.
        bool stopped = false;
        QTimer stopper;
        stopper.setInterval(10);
        QObject::connect(&stopper, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<TAuthDlg*>(QApplication::activeModalWidget());
            if (stopped || dialog == nullptr || !dialog->isVisible()) return;
            stopped = true;
            f.StopOnSignal();
        });
        stopper.start();
        QTest::mouseClick(f.BtnConnect, Qt::LeftButton);
        QVERIFY(testing::WaitUntil([&] {
            return stopped && QApplication::activeModalWidget() == nullptr && !f.isVisible() &&
                   UpdateThread::RunningBodies() == 0;
        }));
        QCOMPARE(ExitCode(), int(kExitCancelled));
        QCOMPARE(RequestsWithUsers(device), QStringList{"version:service"});
    }
};

QTEST_MAIN(HttpWindowTest)
#include "HttpWindow_test.moc"
