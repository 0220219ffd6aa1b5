/*
 * Runs the main window: the operator picks a channel and fills in its parameters, and runner_
 * carries out the session. An edit of a parameter leads to ParamChange, which finds the channel
 * kind, shows the matching fields and offers the start button once they are filled.
 * BtnConnectClick, reached by button, Enter or timer, goes on to StartSession, which hands runner_
 * a snapshot of the entries. On first show the stored entries go in, then those of the command
 * line, then FormShow starts the timer or queues the warnings. Closing the window cancels a
 * running session and saves the entries.
 */
#include "app/Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <chrono>
#include <climits>
#include <cstdio>

#include "app/About.h"
#include "app/MdmDlg.h"
#include "package/strfunc.h"
#include "platform/Error.h"
#include "platform/ProgramVersion.h"
#include "platform/SerialPorts.h"
#include "platform/SettingsStore.h"
#include "session/Caption.h"
#include "session/CommandLine.h"
#include "session/ExitCode.h"
#include "session/LinkEntries.h"
#include "session/ModemOptions.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

std::string Utf8(const QString& text) {
    return text.toUtf8().toStdString();
}
QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The text of an edit or an editable list.
QString TextOf(QWidget* control) {
    // A control that is not a list must be a QLineEdit, because the cast below is not checked. The
    // controls in EntryControl's table are all of these two types.
    if (auto* list = qobject_cast<QComboBox*>(control)) return list->currentText();
    return static_cast<QLineEdit*>(control)->text();
}
void SetTextOf(QWidget* control, const QString& text) {
    if (auto* list = qobject_cast<QComboBox*>(control)) {
        list->setEditText(text);
    } else {
        static_cast<QLineEdit*>(control)->setText(text);
    }
}

// `last` is included: 10 gives the eleven items 0 to 10. They are only suggestions, since the list
// is editable and another number can be typed.
QComboBox* NumberList(QWidget* parent, const QString& text, int last) {
    auto* list = new QComboBox(parent);
    list->setEditable(true);
    list->setInsertPolicy(QComboBox::NoInsert);
    for (int i = 0; i <= last; ++i) list->addItem(QString::number(i));
    // Set last, because adding the first item to an empty list selects it and would replace the
    // text.
    list->setEditText(text);
    return list;
}

QFrame* Panel(QWidget* parent, QFrame::Shape shape = QFrame::NoFrame) {
    auto* panel = new QFrame(parent);
    panel->setFrameShape(shape);
    return panel;
}

}  // namespace

// The present serial ports come first, then the fixed channel names. BtnConnectClick compares the
// chosen text with "Модем" literally, so that name must be the same in both places.
QStringList ChannelList() {
    QStringList channels;
    for (const std::string& port : SerialPortChoices()) channels << Text(port);
    channels << "HTTP"
             << "HTTPS"
             << "PGC Client"
             << "PGC Server"
             << "RawTCP Client"
             << "RawTCP Server"
             << "Модем";
    return channels;
}

TForm1::TForm1(QtOperator& ui, SettingsStore& settings, const QString& commandLine)
    : ui_(ui), settings_(settings) {
    setObjectName("Form1");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // The controls come first: the lines below fill cbCOM, which does not exist before this call.
    BuildControls();

    const std::string caption = WindowCaption();
    setWindowTitle(Text(caption));
    QApplication::setApplicationDisplayName(Text(caption));
    ReportLine(caption);
    LogLine(caption);
    LogLine("Командная строка [" + Utf8(commandLine) + "]");

    cbCOM->addItems(ChannelList());
    // Filling the empty list has selected its first port. The selection and the text are cleared
    // so that no channel looks chosen before the operator or the stored entries name one.
    cbCOM->setCurrentIndex(-1);
    cbCOM->setEditText("");
    SetExitCode(kExitNothingDone);
}

TForm1::~TForm1() = default;

void TForm1::BuildControls() {
    Params = Panel(this, QFrame::StyledPanel);
    Params->setObjectName("Params");
    Params->setFrameShadow(QFrame::Sunken);
    auto* left = new QVBoxLayout(Params);
    Label4 = new QLabel("Параметры связи с УСПД", Params);
    QFont bold = Label4->font();
    bold.setBold(true);
    Label4->setFont(bold);
    left->addWidget(Label4);

    auto* kindRow = new QFormLayout();
    Label3 = new QLabel("Тип", Params);
    cbCOM = new QComboBox(Params);
    cbCOM->setObjectName("cbCOM");
    cbCOM->setEditable(true);
    cbCOM->setInsertPolicy(QComboBox::NoInsert);
    cbCOM->setMinimumContentsLength(14);
    kindRow->addRow(Label3, cbCOM);
    left->addLayout(kindRow);

    PanCOMparams = Panel(Params);
    auto* com = new QFormLayout(PanCOMparams);
    com->setContentsMargins(0, 0, 0, 0);
    Label2 = new QLabel("Скорость", PanCOMparams);
    cbBaud = new QComboBox(PanCOMparams);
    cbBaud->setEditable(true);
    cbBaud->setInsertPolicy(QComboBox::NoInsert);
    cbBaud->addItems(
        {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
    cbBaud->setEditText("9600");
    Label1 = new QLabel("MODBUS-номер", PanCOMparams);
    cbNum = NumberList(PanCOMparams, "0", 10);
    com->addRow(Label2, cbBaud);
    com->addRow(Label1, cbNum);
    left->addWidget(PanCOMparams);

    PanTCPparams = Panel(Params);
    auto* tcp = new QFormLayout(PanTCPparams);
    tcp->setContentsMargins(0, 0, 0, 0);
    Label8 = new QLabel("MODBUS-номер", PanTCPparams);
    cbTCPNum = NumberList(PanTCPparams, "0", 10);
    Label7 = new QLabel("Порт", PanTCPparams);
    edPort = new QLineEdit(PanTCPparams);
    Label9 = new QLabel("Номер", PanTCPparams);
    edTelNum = new QLineEdit(PanTCPparams);
    tcp->addRow(Label8, cbTCPNum);
    tcp->addRow(Label7, edPort);
    tcp->addRow(Label9, edTelNum);
    left->addWidget(PanTCPparams);

    PanIPparams = Panel(Params);
    auto* ip = new QFormLayout(PanIPparams);
    ip->setContentsMargins(0, 0, 0, 0);
    Label5 = new QLabel("IP", PanIPparams);
    edIP = new QLineEdit(PanIPparams);
    Label6 = new QLabel("Proxy", PanIPparams);
    EdProxy = new QLineEdit(PanIPparams);
    ip->addRow(Label5, edIP);
    ip->addRow(Label6, EdProxy);
    // This panel lies inside PanIPparams, so it can be seen only while that one is shown;
    // ParamChange turns on both for the raw TCP and PGC clients.
    pnlPGC = Panel(PanIPparams);
    auto* pgc = new QFormLayout(pnlPGC);
    pgc->setContentsMargins(0, 0, 0, 0);
    lblPgcTel = new QLabel("Номер", pnlPGC);
    edtPgcTelCli = new QLineEdit(pnlPGC);
    lblMbNum = new QLabel("MODBUS-номер", pnlPGC);
    cbbMbNum = NumberList(pnlPGC, "0", 10);
    pgc->addRow(lblPgcTel, edtPgcTelCli);
    pgc->addRow(lblMbNum, cbbMbNum);
    ip->addRow(pnlPGC);
    left->addWidget(PanIPparams);
    left->addStretch();
    // The parameter panels start hidden. ParamChange shows at most one of the three, and none for
    // the modem, whose options have their own dialog.
    PanCOMparams->hide();
    PanTCPparams->hide();
    PanIPparams->hide();

    Panel2 = Panel(this);
    auto* right = new QVBoxLayout(Panel2);
    right->setContentsMargins(0, 0, 0, 0);
    PFirst = Panel(Panel2, QFrame::StyledPanel);
    auto* first = new QVBoxLayout(PFirst);
    PFirstCaption = new QLabel("<---- Укажите параметры для связи", PFirst);
    PFirstCaption->setAlignment(Qt::AlignCenter);
    BtnConnect = new QPushButton("Поехали!", PFirst);
    BtnConnect->setObjectName("BtnConnect");
    BtnConnect->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    BtnConnect->setMinimumWidth(140);
    BtnConnect->hide();
    first->addStretch();
    first->addWidget(PFirstCaption);
    first->addWidget(BtnConnect, 0, Qt::AlignHCenter);
    first->addStretch();
    PGo = Panel(Panel2, QFrame::StyledPanel);
    auto* go = new QVBoxLayout(PGo);
    LabNewVer = new QLabel("Идет замена на", PGo);
    LabOldVer = new QLabel("Обнаружена версия ", PGo);
    LabOldVer->setWordWrap(true);
    ProgressBar1 = new QProgressBar(PGo);
    ProgressBar1->setTextVisible(false);
    BtnCancel = new QPushButton("Прервать", PGo);
    BtnCancel->setObjectName("BtnCancel");
    BtnCancel->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    go->addWidget(LabNewVer);
    go->addWidget(LabOldVer);
    go->addWidget(ProgressBar1);
    go->addStretch();
    auto* cancelRow = new QHBoxLayout();
    // The row's margin adds to that of the layout around it, so the button ends 6 pixels from the
    // panel's edge: with an outer margin of 9 this one is -3, and 9 - 3 = 6.
    cancelRow->setContentsMargins(0, 0, 6 - go->contentsMargins().right(), 0);
    cancelRow->addStretch();
    cancelRow->addWidget(BtnCancel);
    go->addLayout(cancelRow);
    PGo->hide();
    right->addWidget(PFirst);
    right->addWidget(PGo);
    Panel2->setMinimumWidth(260);

    auto* top = new QHBoxLayout(this);
    top->addWidget(Params);
    top->addWidget(Panel2, 1);
    // The window takes the size its layout asks for, so it grows and shrinks as panels are shown
    // and hidden, and the user cannot resize it.
    top->setSizeConstraint(QLayout::SetFixedSize);

    AutoTimer = new QTimer(this);
    // The timer repeats: once started it presses Start every 100 ms until AttemptStarting or
    // closeEvent stops it.
    AutoTimer->setInterval(100);
    connect(AutoTimer, &QTimer::timeout, this, &TForm1::BtnConnectClick);
    connect(BtnConnect, &QPushButton::clicked, this, &TForm1::BtnConnectClick);
    connect(BtnCancel, &QPushButton::clicked, this, &TForm1::BtnCancelClick);
    // Connected after the starting texts were set, so ParamChange does not run while the window is
    // half built. From here on, text set by the program triggers it just as typing does.
    for (QComboBox* list : {cbCOM, cbBaud, cbNum, cbTCPNum, cbbMbNum}) {
        connect(list, &QComboBox::editTextChanged, this, &TForm1::ParamChange);
    }
    for (QLineEdit* edit : {edPort, edTelNum, edIP, EdProxy, edtPgcTelCli}) {
        connect(edit, &QLineEdit::textChanged, this, &TForm1::ParamChange);
    }

    // Enter presses Start, Esc presses Cancel, F1 opens the about box; the window sees these keys
    // before its controls.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, this, [this] {
            // A shortcut does not look at the button, so its state is checked here: Enter does
            // nothing while the parameters are incomplete or the progress view is up.
            if (PFirst->isVisible() && BtnConnect->isVisible() && BtnConnect->isEnabled()) {
                BtnConnect->click();
            }
        });
    }
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] {
        if (PGo->isVisible() && BtnCancel->isVisible()) BtnCancel->click();
    });
    connect(new QShortcut(QKeySequence(Qt::Key_F1), this), &QShortcut::activated, this, [this] {
        TAboutBox about(this);
        about.exec();
    });
}

void TForm1::DetectChannelKind() {
    // The kind found last goes in along with the text, and the result replaces it. StartSession
    // and ParamChange call this before they read FChannelKind.
    FChannelKind = ChannelKindOf(Utf8(cbCOM->currentText()), FChannelKind);
}

// Sets the visibility of each field from the kind alone, so the order of earlier changes does not
// matter. A raw TCP client, for example, gets the address and the MODBUS number, while the proxy
// and the telephone number are hidden.
void TForm1::ParamChange() {
    DetectChannelKind();
    const ChannelKind kind = FChannelKind;
    PanCOMparams->setVisible(kind == ckCom);
    PanIPparams->setVisible(kind == ckHttp || kind == ckRawTcpClient || kind == ckPgcClient);
    PanTCPparams->setVisible(kind == ckRawTcpServer || kind == ckPgcServer);
    pnlPGC->setVisible(kind == ckRawTcpClient || kind == ckPgcClient);
    EdProxy->setVisible(kind == ckHttp);
    Label6->setVisible(kind == ckHttp);
    edTelNum->setVisible(kind == ckPgcServer);
    Label9->setVisible(kind == ckPgcServer);
    edtPgcTelCli->setVisible(kind == ckPgcClient);
    lblPgcTel->setVisible(kind == ckPgcClient);
    // Takes back the "Поехали снова" that AttemptStarting set: with changed parameters the next
    // start is no longer a repeat.
    BtnConnect->setText("Поехали!");

    // Only emptiness is checked here, not whether a text is a valid number or address.
    const auto present = [](const QString& text) { return !text.isEmpty(); };
    bool ready = false;
    switch (kind) {
        case ckCom:
            ready = present(cbBaud->currentText()) && present(cbNum->currentText());
            break;
        case ckModem:
            // Nothing needs to be filled in here, because the modem's options are asked for or
            // loaded after Start is pressed.
            ready = true;
            break;
        case ckHttp:
            // The proxy may stay empty and does not hold back the start.
            ready = present(edIP->text());
            break;
        case ckRawTcpServer:
            ready = present(edPort->text());
            break;
        case ckPgcServer:
            ready = present(edPort->text()) && present(edTelNum->text());
            break;
        case ckRawTcpClient:
            ready = present(edIP->text()) && present(cbbMbNum->currentText());
            break;
        case ckPgcClient:
            ready = present(edIP->text()) && present(edtPgcTelCli->text()) &&
                    present(cbbMbNum->currentText());
            break;
    }
    BtnConnect->setVisible(ready);
    PFirstCaption->setText(ready ? "" : "<---- Укажите параметры для связи");
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The event comes again whenever the window is shown anew. FormShow sets the flag, so entries
    // typed in the meantime are not overwritten by stored ones.
    if (FShown) return;
    RestoreEntries();
    // Applied after the stored entries, so that a value given on the command line wins over a
    // saved one.
    ApplyLinkOptions();
    FormShow();
}

void TForm1::FormShow() {
    // Called directly because setting a text equal to the present one sends no change signal, and
    // the panels could otherwise stay as they were built.
    ParamChange();
    FShown = true;
    if (AutoMode()) {
        // The time limit of an unattended run: cancelled as a stop by signal is.
        runner_.ArmDeadline();
        if (const std::optional<SessionRunner::Clock::time_point> deadline = runner_.Deadline()) {
            // Rounded up to whole milliseconds: with 10.3 ms left the timer is set to 11, whereas
            // cutting down to 10 could fire it before the deadline.
            QTimer::singleShot(std::chrono::ceil<std::chrono::milliseconds>(
                                   *deadline - SessionRunner::Clock::now()),
                               this, [this] { runner_.DeadlineReached(); });
        }
        AutoTimer->start();
        return;
    }
    // The warnings wait until the window is on screen.
    QTimer::singleShot(0, this, [this] {
        const QString product = Text(VersionString("ProductName"));
        const QString payload = Text(PayloadVersionText());
        const QString tail =
            "поскольку в ней отсутствуют многие возможности стандартной линейки КВИРОН-7.\r\n"
            "Так что если программа попала к Вам случайно и Вы не уверены в\r\n"
            "необходимости и возможности ее применения, то давайте на этом и закончим.";
        // The two build checks are independent, so a build that fails both tests shows two
        // warnings in turn.
        if (!IsStandardBuild()) {
            const QString text =
                "Эта программа позволяет обновить " + product + "\r\nдо версии " + payload +
                ". Эта специальная версия предназначена только\r\n"
                "для небольшого числа экземпляров КВИРОН-7 специальной комплектации.\r\n"
                "Ни в коем случае не следует ее применять к другим контроллерам,\r\n" +
                tail;
            // After Yes the window is already closing, so the second warning must not follow.
            if (ShowWarning(text)) return;
        }
        if (!IsNormalBuild()) {
            const QString text =
                "Эта программа позволяет установить в КВИРОН-7 " + product +
                ", отладочную версию " + payload + "\r\n" +
                "Эта специальная версия предназначена только для диагностики\r\n"
                "работы контроллера в тесном контакте со специалистами НОРВИК-СИСТЕМС.\r\n"
                "Ни в коем случае не следует ее применять без согласования с НОРВИК-СИСТЕМС,\r\n" +
                tail;
            ShowWarning(text);
        }
    });
}

// A warning box with Yes and No; Yes closes the window. Returns true when it did.
bool TForm1::ShowWarning(const QString& text) {
    LogLine(Utf8(text).c_str());
    QMessageBox box(QMessageBox::Warning, "Внимание!", text, QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setObjectName("BuildWarning");
    // The texts end by suggesting to stop here, so Yes means leaving; No, or dismissing the box,
    // carries on.
    if (box.exec() != QMessageBox::Yes) return false;
    close();
    return true;
}

// Only the modem needs options beyond the window's own fields. Attended, they come from the
// dialog; in automatic mode they are read from the settings without asking; other channels start
// at once.
void TForm1::BtnConnectClick() {
    if (cbCOM->currentText() != "Модем") {
        StartSession();
        return;
    }
    if (AutoMode()) {
        try {
            FModemOptions = LoadModemOptions(settings_);
        } catch (const std::exception& error) {
            // Unattended, a damaged stored value must not dial with guessed options.
            runner_.Fail(error.what());
            return;
        }
        StartSession();
        return;
    }
    // A cancelled dialog starts nothing, although FModemOptions then holds the options just
    // loaded.
    if (RunModemOptionsDialog(FModemOptions, settings_, this)) StartSession();
}

void TForm1::StartSession() {
    // Determined once more from the text, so that the kind and the entries in the setup belong
    // together.
    DetectChannelKind();
    SessionSetup setup;
    setup.kind = FChannelKind;
    setup.entries = CurrentEntries();
    setup.modem = FModemOptions;
    setup.reportCaption = Utf8(windowTitle());
    runner_.Start(std::move(setup));
}

// Switches from the start view to the progress view. The timer is stopped first so that its next
// tick does not ask for another start, and the parameters are locked while the attempt runs.
void TForm1::AttemptStarting(int) {
    AutoTimer->stop();
    Params->setEnabled(false);
    PFirst->hide();
    LabOldVer->setText(" Установка связи...");
    ProgressBar1->setValue(0);
    ProgressBar1->show();
    LabNewVer->setText(" ");
    BtnCancel->show();
    PGo->show();
    BtnConnect->setText("Поехали снова");
    BtnConnect->setEnabled(false);
}

void TForm1::ReturnToStart() {
    // ResetView brings back the start view but leaves the button that AttemptStarting disabled as
    // it is, hence the second step. In automatic mode ResetView also closes the window.
    ResetView();
    BtnConnect->setEnabled(true);
}

void TForm1::OfferMail(bool success) {
    if (success) {
        mail_.OfferSuccessMail();
    } else {
        mail_.OfferErrorMail();
    }
}

void TForm1::PrintError(std::string_view text) {
    // A string_view need not end in a zero byte, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

void TForm1::BtnCancelClick() {
    // The session is cancelled before any mail is offered and before the view changes; the cause
    // tells a stop by signal from the operator's own.
    runner_.Cancel(stoppingOnSignal_ ? StopCause::Signal : StopCause::Operator);
    // A stop by signal asks nothing.
    if (!stoppingOnSignal_) mail_.OfferErrorMail();
    ReturnToStart();
}

void TForm1::ResetView() {
    runner_.Release();
    Params->setEnabled(true);
    PGo->hide();
    // The hint to fill in the parameters is blanked, since they have been given by now; the next
    // ParamChange sets it again as needed.
    PFirstCaption->setText(" ");
    PFirst->show();
    ProgressBar1->hide();
    // An unattended run has nobody to press Start again, so returning to the start view ends the
    // program's window.
    if (AutoMode()) close();
}

void TForm1::ShowProgress(long long maximum, long long position) {
    // The bar counts in int, so larger totals are scaled to fit. A maximum of 4294967294 gives the
    // factor 0.5 and a bar maximum of 2147483647; position 2147483647 then shows as 1073741823.
    // Smaller totals keep the factor 1.
    progressScale_ = maximum > INT_MAX ? static_cast<double>(INT_MAX) / maximum : 1.0;
    ProgressBar1->setMaximum(static_cast<int>(maximum * progressScale_));
    ProgressBar1->setValue(static_cast<int>(position * progressScale_));
    ProgressBar1->show();
}

void TForm1::FillProgress() {
    ProgressBar1->setValue(ProgressBar1->maximum());
}

void TForm1::EndProgram() {
    // Set before close(), because closeEvent reads it to choose the cause of the cancellation.
    programEnding_ = true;
    if (!closing_) close();
}

void TForm1::StopOnSignal() {
    // Set first: BtnCancelClick and closeEvent both read it, the one to skip the mail offer and
    // both to report the cause.
    stoppingOnSignal_ = true;
    // A dialog the session waits for (the login dialog, a message) is closed as if dismissed, so
    // the stop does not wait for an operator who is not there.
    for (int open = 0; open < 16; ++open) {
        // Closing one dialog may uncover another below it, so the active one is asked for anew
        // each time. The limit of 16 keeps a dialog that refuses to close from holding the loop
        // forever.
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == this) break;
        modal->close();
    }
    if (runner_.Running()) BtnCancelClick();
    // In automatic mode the cancel above has already closed the window through ResetView, so it is
    // not closed twice.
    if (!closing_) close();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (runner_.Running()) {
        // The end of the program takes precedence over a signal, and a signal over the operator,
        // when more than one flag is set.
        runner_.Cancel(programEnding_      ? StopCause::ProgramEnd
                       : stoppingOnSignal_ ? StopCause::Signal
                                           : StopCause::Operator);
    }
    AutoTimer->stop();
    // Set before Finish and the saving, so that an EndProgram or StopOnSignal arriving meanwhile
    // does not close the window again.
    closing_ = true;
    runner_.Finish();
    SaveEntries();
    event->accept();
}

LinkEntries TForm1::CurrentEntries() const {
    LinkEntries entries;
    // A fresh LinkEntries brings the names, and EntryControl finds the control for each. A name
    // without a row in its table throws, so the two must be extended together.
    for (auto& [name, text] : entries.text) text = Utf8(TextOf(EntryControl(name)));
    entries.overridden = overriddenEntries_;
    return entries;
}

void TForm1::SetEntries(const LinkEntries& entries) {
    // Each text that differs from the present one sends a change signal, so ParamChange may run
    // several times with the entries only partly set.
    for (const auto& [name, text] : entries.text) SetTextOf(EntryControl(name), Text(text));
    overriddenEntries_ = entries.overridden;
}

void TForm1::RestoreEntries() {
    // The present texts go in first, so an entry that the restore leaves untouched keeps the value
    // from BuildControls.
    LinkEntries entries = CurrentEntries();
    RestoreLinkEntries(settings_, entries);
    SetEntries(entries);
    const std::string key(kProgramSettingsKey);
    // The entries are already in place here; if the position cannot be read, the window just stays
    // where it is.
    try {
        const auto left = settings_.ReadInteger(key, "Left");
        const auto top = settings_.ReadInteger(key, "Top");
        if (left && top) {
            const QPoint where(*left, *top);
            // Only a position on one of the present screens is taken back.
            if (QGuiApplication::screenAt(where + QPoint(20, 20)) != nullptr) move(where);
        }
    } catch (const std::exception&) {
    }
}

QWidget* TForm1::EntryControl(std::string_view name) const {
    const std::pair<std::string_view, QWidget*> controls[] = {
        {"edIP_Text", edIP},         {"EdProxy_Text", EdProxy},   {"cbCOM_Text", cbCOM},
        {"cbBaud_Text", cbBaud},     {"cbNum_Text", cbNum},       {"cbTCPNum_Text", cbTCPNum},
        {"edPort_Text", edPort},     {"edTelNum_Text", edTelNum}, {kPgcNumberEntry, edtPgcTelCli},
        {kPgcModbusEntry, cbbMbNum},
    };
    for (const auto& [entry, control] : controls) {
        if (entry == name) return control;
    }
    throw Error(ErrorKind::NotFound, "no link entry " + std::string(name));
}

void TForm1::ApplyLinkOptions() {
    LinkEntries entries = CurrentEntries();
    // The namespace must be written out: inside the class the plain name finds this method, which
    // takes no arguments, and hides the free function.
    kviron::ApplyLinkOptions(CommandLineLinkOptions(), entries);
    SetEntries(entries);
    // Needed even though ParamChange does the same, because unchanged texts send no signal.
    DetectChannelKind();
}

void TForm1::SaveEntries() {
    // Runs from closeEvent, so a failure is logged here and the window still closes; an exception
    // must not leave a Qt event handler.
    try {
        // When this returns false, the position is not written either and Save is not called.
        if (!WriteLinkEntries(settings_, CurrentEntries())) return;
        const std::string key(kProgramSettingsKey);
        // x() and y() include the window frame, as does move() in RestoreEntries, so the window
        // does not creep from run to run.
        settings_.WriteInteger(key, "Left", x());
        settings_.WriteInteger(key, "Top", y());
        settings_.Save();
    } catch (const std::exception& error) {
        LogLine(std::string("Не удалось сохранить параметры: ") + error.what(), llError);
    }
}

}  // namespace kviron
