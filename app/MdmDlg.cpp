/*
 * Lets the operator edit the modem options and hands them back checked. RunModemOptionsDialog
 * drives it: it loads the stored options, puts them into the fields with ShowOptions, runs the
 * dialog and, once that is accepted, collects them with TakeOptions and saves them. BitBtn1Click
 * stands between the button and acceptance, so TakeOptions there reads fields that have passed its
 * checks. Multi-line texts change their line ends on the way in and out.
 */
#include "app/MdmDlg.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include "package/strfunc.h"
#include "platform/SerialPorts.h"
#include "platform/SettingsStore.h"
#include "session/SpyLog.h"

namespace kviron {

namespace {

std::string Utf8(const QString& text) {
    return text.toUtf8().toStdString();
}
QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

// Multi-line texts keep CR LF between lines; the memo shows them one per line.
QString MemoText(const std::string& text) {
    // Together with StoredText this makes a round trip: "A\r\nB" is shown as "A\nB" and stored as
    // "A\r\nB" again.
    return Text(text).replace("\r\n", "\n");
}
std::string StoredText(const QPlainTextEdit* memo) {
    // toPlainText separates lines with a bare "\n", so each one gets its CR back here. Text taken
    // from the memo by another route would be stored without it.
    return Utf8(memo->toPlainText().replace("\n", "\r\n"));
}

// The field's decimal integer, or `fallback` when it is not one.
std::int32_t IntegerOr(const QString& text, std::int32_t fallback) {
    // "9600" gives 9600, while a text for which WholeNumber returns no value gives the fallback.
    // Callers pick a fallback that their own range check refuses when bad input must be noticed.
    return WholeNumber(Utf8(text)).value_or(fallback);
}

QPlainTextEdit* Memo(QWidget* parent, const char* hint) {
    auto* memo = new QPlainTextEdit(parent);
    memo->setToolTip(hint);
    // Tab moves on to the next field instead of entering a tab character into a line meant for the
    // modem.
    memo->setTabChangesFocus(true);
    memo->setFixedHeight(64);
    return memo;
}

}  // namespace

TModemOptionsDlg::TModemOptionsDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("ModemOptionsDlg");
    setWindowTitle("Настройки модема");
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    cbCOM = new QComboBox(this);
    cbCOM->setEditable(true);
    // A typed port is used as it stands but not added to the list when Enter is pressed; the other
    // two lists follow the same rule.
    cbCOM->setInsertPolicy(QComboBox::NoInsert);
    cbCOM->setToolTip("Укажите, к какому порту компьютера\r\nподсоединен нужный модем");
    cbBaud = new QComboBox(this);
    cbBaud->setEditable(true);
    cbBaud->setInsertPolicy(QComboBox::NoInsert);
    cbBaud->addItems(
        {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
    cbBaud->setToolTip("На этой скорости программа будет общаться с модемом");
    cbNum = new QComboBox(this);
    cbNum->setEditable(true);
    cbNum->setInsertPolicy(QComboBox::NoInsert);
    for (int i = 0; i <= 10; ++i) cbNum->addItem(QString::number(i));
    cbNum->setToolTip("Адрес КВИРОНа в MODBUS-сети");
    EdPhone = new QLineEdit(this);
    edPrefix = Memo(this,
                    "Эти строки будут по очереди выданы \r\nв модем перед попыткой соединения. "
                    "\r\nК последней строке будет добавлен \r\nсобственно номер телефона");
    EdConnect = Memo(this,
                     "Получение из модема любой из указанных\r\nздесь строк программой будет "
                     "воспринято \r\nкак сигнал об успешном соединении с КВИРОН");
    EdError = Memo(this,
                   "Получение из модема любой из указанных\r\nздесь строк программой будет "
                   "воспринято \r\nкак сигнал о неудаче соединения с КВИРОН\r\nи необходимости "
                   "повторить попытку с начала.");
    EdTO = new QLineEdit(this);
    EdTO->setToolTip(
        "Если после набора номера пройдет\r\nуказанное здесь время, а ни одна\r\nиз заданных "
        "строк так и будет принята,\r\nпопытка соединения будет признана \r\nнеудачной и будет "
        "повторена с начала");
    EdTO_First = new QLineEdit(this);
    EdTO_First->setToolTip(
        "Если за указанное здесь время после запроса не будет получен \r\nответ от КВИРОНа, "
        "программа пошлет запрос повторно");
    EdAfter = Memo(this, "Эти строки будут посланы в модем \r\nпо завершении сеанса связи");
    BitBtn1 = new QPushButton("Поехали!", this);
    BitBtn1->setDefault(true);
    BitBtn2 = new QPushButton("Отмена", this);

    auto* top = new QFormLayout();
    top->addRow("Порт", cbCOM);
    top->addRow("Скорость", cbBaud);
    top->addRow("MODBUS-номер", cbNum);
    top->addRow("Номер телефона", EdPhone);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(new QLabel("Перед набором номера послать в модем", this));
    layout->addWidget(edPrefix);
    layout->addWidget(new QLabel("После набора ожидать строку, содержащую", this));
    auto* strings = new QGridLayout();
    strings->addWidget(new QLabel("при успехе", this), 0, 0);
    strings->addWidget(new QLabel("при неудаче", this), 0, 1);
    strings->addWidget(EdConnect, 1, 0);
    strings->addWidget(EdError, 1, 1);
    strings->setColumnStretch(0, 1);
    strings->setColumnStretch(1, 1);
    layout->addLayout(strings);
    auto* waitRow = new QHBoxLayout();
    waitRow->addWidget(new QLabel("ожидать не более", this));
    waitRow->addWidget(EdTO);
    waitRow->addWidget(new QLabel("сек", this));
    layout->addLayout(waitRow);
    auto* packetRow = new QHBoxLayout();
    packetRow->addWidget(new QLabel("В соединении ждать ответа на каждый пакет не более", this));
    packetRow->addWidget(EdTO_First);
    packetRow->addWidget(new QLabel("мс", this));
    layout->addLayout(packetRow);
    layout->addWidget(new QLabel("Для разрыва соединения послать в модем", this));
    layout->addWidget(EdAfter);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(BitBtn1, &QPushButton::clicked, this, &TModemOptionsDlg::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
    // The filter goes on the two memos whose lines are sent to the modem. The success and failure
    // memos hold strings to be looked for in its replies, so Ctrl+W keeps its usual effect there.
    edPrefix->installEventFilter(this);
    EdAfter->installEventFilter(this);
}

// Ctrl+W in the prefix or hang-up lines enters the pause escape "^W" in place of the selection.
bool TModemOptionsDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == edPrefix || watched == EdAfter)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The modifiers are compared for equality, so Ctrl+Shift+W is not caught and goes on to
        // the memo.
        if (key->key() == Qt::Key_W && key->modifiers() == Qt::ControlModifier) {
            auto* memo = static_cast<QPlainTextEdit*>(watched);
            QTextCursor cursor = memo->textCursor();
            cursor.insertText("^W");
            // The memo hands out a copy of its cursor; setting it back puts the caret behind the
            // inserted escape.
            memo->setTextCursor(cursor);
            // Returning true ends the handling of the key here, so the memo does not act on the
            // same press as well.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Can be called again on the same dialog: the port list is rebuilt on each call and every field is
// overwritten.
void TModemOptionsDlg::ShowOptions(const TModemOptions& options) {
    cbCOM->clear();
    for (const std::string& port : SerialPortChoices()) cbCOM->addItem(Text(port));
    // Set after the list is filled, because adding the first item to an empty list selects it and
    // changes the text. A saved port that is not among the present ones is still shown.
    cbCOM->setEditText(Text(options.Port));
    edPrefix->setPlainText(MemoText(options.Prefix));
    EdConnect->setPlainText(MemoText(options.Connect));
    EdError->setPlainText(MemoText(options.Errors));
    EdAfter->setPlainText(MemoText(options.After));
    EdTO->setText(Text(TimeoutText(options.TO_Con)));
    EdPhone->setText(Text(options.Phone));
    cbBaud->setEditText(QString::number(options.Baud));
    cbNum->setEditText(QString::number(options.MbNum));
    EdTO_First->setText(Text(TimeoutText(options.TO_First)));
}

// Starts from the defaults, so a member of the options that no field sets here keeps its default
// value.
TModemOptions TModemOptionsDlg::TakeOptions() const {
    TModemOptions options = ModemOptionsDefaults();
    options.Prefix = StoredText(edPrefix);
    options.Connect = StoredText(EdConnect);
    options.Errors = StoredText(EdError);
    options.After = StoredText(EdAfter);
    options.Phone = Utf8(EdPhone->text());
    options.Port = Utf8(cbCOM->currentText());
    options.TO_Con = ParseTimeout(Utf8(EdTO->text()), 100);
    // After BitBtn1Click has accepted the dialog, the zero fallbacks for the speed and the number
    // are not reached: both texts have already been read as integers within range.
    options.Baud = IntegerOr(cbBaud->currentText(), 0);
    options.MbNum = IntegerOr(cbNum->currentText(), 0);
    options.TO_First = ParseTimeout(Utf8(EdTO_First->text()), 1000);
    return options;
}

void TModemOptionsDlg::BitBtn1Click() {
    // Logs and shows the message, then puts the focus on the field at fault. Its callers return
    // straight after it, so accept() is not reached and the dialog stays open.
    const auto refuse = [this](QWidget* field, const char* text) {
        LogLine(text, llError);
        QMessageBox::critical(this, windowTitle(), text);
        field->setFocus();
    };
    // The fallback of 0 fails the test itself. The negated form refuses whatever does not compare
    // greater than zero, which covers zero and negative values.
    if (!(ParseTimeout(Utf8(EdTO->text()), 0) > 0)) {
        return refuse(EdTO, "Недопустимое значение максимального времени ожидания");
    }
    if (!(ParseTimeout(Utf8(EdTO_First->text()), 0) > 0)) {
        return refuse(EdTO_First, "Недопустимое значение максимального времени ожидания");
    }
    // A text that is no integer becomes 0 and is refused with the same message as a zero or
    // negative speed.
    if (IntegerOr(cbBaud->currentText(), 0) <= 0) {
        return refuse(cbBaud, "Недопустимое значение скорости");
    }
    // The fallback is -1 because 0 is a permitted number: "0" and "255" pass, "256" is out of
    // range, and "abc" becomes -1 and is refused.
    const std::int32_t number = IntegerOr(cbNum->currentText(), -1);
    if (number < 0 || number > 255) return refuse(cbNum, "Недопустимый MODBUS-номер");
    accept();
}

// The caller's `options` is overwritten by the load before the dialog appears, so even a cancelled
// dialog changes it.
bool RunModemOptionsDialog(TModemOptions& options, SettingsStore& settings, QWidget* parent) {
    TModemOptionsDlg dialog(parent);
    try {
        options = LoadModemOptions(settings);
    } catch (const std::exception& error) {
        // A failed load does not stop the operator: the defaults appear in the dialog, where they
        // can be corrected before anything is dialled.
        LogLine(std::string("Не удалось прочитать настройки модема: ") + error.what(), llError);
        options = ModemOptionsDefaults();
    }
    dialog.ShowOptions(options);
    if (dialog.exec() != QDialog::Accepted) return false;
    options = dialog.TakeOptions();
    SaveModemOptions(settings, options);
    return true;
}

}  // namespace kviron
