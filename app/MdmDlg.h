// The modem options dialog ("Настройки модема"): the dial script, the success and failure
// strings, the hang-up lines, phone, port, baud rate, MODBUS number and the two time-outs.
// Shown when the operator starts a session over the modem; confirmed values are saved.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "session/ModemOptions.h"

namespace kviron {

class SettingsStore;

class TModemOptionsDlg : public QDialog {
    Q_OBJECT

  public:
    explicit TModemOptionsDlg(QWidget* parent = nullptr);

    void ShowOptions(const TModemOptions& options);
    TModemOptions TakeOptions() const;
    // The OK button: checks the fields in order; the first failure shows its message, moves the
    // focus to the field and keeps the dialog open.
    void BitBtn1Click();

    QComboBox* cbCOM;
    QComboBox* cbBaud;
    QComboBox* cbNum;
    QLineEdit* EdPhone;
    QPlainTextEdit* edPrefix;
    QPlainTextEdit* EdConnect;
    QPlainTextEdit* EdError;
    QLineEdit* EdTO;
    QLineEdit* EdTO_First;
    QPlainTextEdit* EdAfter;
    QPushButton* BitBtn1;
    QPushButton* BitBtn2;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Loads the saved options into `options`, shows the dialog; on OK takes and saves the values and
// returns true. Otherwise `options` keeps the loaded values and false is returned.
bool RunModemOptionsDialog(TModemOptions& options, SettingsStore& settings, QWidget* parent);

}  // namespace kviron
