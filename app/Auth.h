// The login dialog ("Авторизация"): the device administrator's login and password, asked when a
// firmware package meets a device that wants the operator's own credentials.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <string>

namespace kviron {

class TAuthDlg : public QDialog {
    Q_OBJECT

  public:
    explicit TAuthDlg(QWidget* parent = nullptr);

    QLineEdit* edtLogin;
    QLineEdit* edtPassw;
    QPushButton* btnOk;
    QPushButton* btnCancel;
};

// Shows the dialog modally; true with the typed texts when the operator pressed OK.
bool ExecuteAuthDialog(QWidget* parent, std::string& login, std::string& password);

}  // namespace kviron
