// The main window: the operator chooses the link and its parameters on the left, presses Start
// on the right, watches the found version, the version being installed and the progress, and may
// cancel. Each start is one run of the session runner (session/SessionRunner), which the window
// serves as its front end: a failed session is restarted silently up to 100 times. In automatic
// mode the window starts the run by itself and closes when it ends.
//
// Kept entries: restored from the settings when the window is first shown and saved when it
// closes. The link options of the command line (CommandLineLinkOptions) fill their entries right
// after the restore, before the first ParamChange and the automatic start; they hold for this run
// only: an entry an option set keeps its stored value, and an unattended run that takes its link
// from options writes nothing to the settings at all (so runs at once never disturb each other).
//
// Everything here runs on the main thread.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/QtOperator.h"
#include "session/LinkEntries.h"
#include "session/ModemOptions.h"
#include "session/SessionRunner.h"
#include "session/UpdateThread.h"
#include "support/SupportMail.h"

namespace kviron {

class SettingsStore;

class TForm1 : public QWidget, private SessionFront {
    Q_OBJECT

  public:
    // FormCreate: caption, report and log lines, channel list, exit code 3. `settings` keeps the
    // entries between runs.
    TForm1(QtOperator& ui, SettingsStore& settings, const QString& commandLine);
    ~TForm1() override;

    // Session view steps (called through the operator interface).
    void ShowProgress(long long maximum, long long position);
    void FillProgress();
    void ResetView();
    // The program ends through its normal exit: the window closes without a cancel report.
    void EndProgram();
    // Cancel from outside (a signal): open dialogs are dismissed, a running session is cancelled
    // (logged, reported in automatic mode, no box), then the window closes.
    void StopOnSignal();

    // For the running session and tests.
    ChannelKind FChannelKind = ckCom;
    TModemOptions FModemOptions{};
    bool SessionRunning() const { return runner_.Running(); }

    // Controls (names as the operator's documentation knows them).
    QFrame* Params;
    QLabel *Label4, *Label3, *Label2, *Label1, *Label8, *Label7, *Label9, *Label5, *Label6;
    QComboBox* cbCOM;
    QFrame* PanCOMparams;
    QComboBox *cbBaud, *cbNum;
    QFrame* PanTCPparams;
    QComboBox* cbTCPNum;
    QLineEdit *edPort, *edTelNum;
    QFrame* PanIPparams;
    QLineEdit *edIP, *EdProxy;
    QFrame* pnlPGC;
    QLabel *lblPgcTel, *lblMbNum;
    QLineEdit* edtPgcTelCli;
    QComboBox* cbbMbNum;
    QFrame* Panel2;
    QFrame* PFirst;
    QLabel* PFirstCaption;
    QPushButton* BtnConnect;
    QFrame* PGo;
    QLabel *LabNewVer, *LabOldVer;
    QProgressBar* ProgressBar1;
    QPushButton* BtnCancel;
    QTimer* AutoTimer;

    void DetectChannelKind();
    void ParamChange();
    void BtnConnectClick();
    void StartSession();
    void BtnCancelClick();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void BuildControls();
    void FormShow();
    // The window as the runner's front end.
    void AttemptStarting(int attempt) override;
    void AttemptRetried(std::string_view, int) override {}
    void ReturnToStart() override;
    void OfferMail(bool success) override;
    void PrintError(std::string_view text) override;
    void StopAsSignal() override { StopOnSignal(); }
    void RestoreEntries();
    void ApplyLinkOptions();
    // The link entries as the fields hold them, and back into the fields.
    LinkEntries CurrentEntries() const;
    void SetEntries(const LinkEntries& entries);
    QWidget* EntryControl(std::string_view name) const;
    void SaveEntries();
    bool ShowWarning(const QString& text);

    QtOperator& ui_;
    SettingsStore& settings_;
    SupportMail mail_{ui_};  // the support mail offered after a session
    SessionRunner runner_{ui_, *this};
    bool FShown = false;
    bool closing_ = false;
    bool programEnding_ = false;
    bool stoppingOnSignal_ = false;  // SIGINT/SIGTERM: the window closes without asking anything
    double progressScale_ = 1.0;
    std::set<std::string, std::less<>>
        overriddenEntries_;  // kept entries set by link options (not saved)
};

// The channel list: the serial ports for choice (SerialPortChoices, in its order), then the link
// kinds in alphabetical order.
QStringList ChannelList();

}  // namespace kviron
