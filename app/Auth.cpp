#include "app/Auth.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

namespace kviron {

TAuthDlg::TAuthDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("AuthDlg");
    setWindowTitle("Авторизация");
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    edtLogin = new QLineEdit(this);
    edtPassw = new QLineEdit(this);
    edtPassw->setEchoMode(QLineEdit::Password);
    btnOk = new QPushButton("OK", this);
    btnOk->setDefault(true);
    btnCancel = new QPushButton("Отмена", this);
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel("Логин", this), 0, 0);
    grid->addWidget(edtLogin, 0, 1);
    grid->addWidget(new QLabel("Пароль", this), 1, 0);
    grid->addWidget(edtPassw, 1, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    grid->addLayout(buttons, 2, 0, 1, 2);
    grid->setSizeConstraint(QLayout::SetFixedSize);
    setTabOrder(edtLogin, edtPassw);
    setTabOrder(edtPassw, btnOk);
    setTabOrder(btnOk, btnCancel);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool ExecuteAuthDialog(QWidget* parent, std::string& login, std::string& password) {
    TAuthDlg dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    login = dialog.edtLogin->text().toStdString();
    password = dialog.edtPassw->text().toStdString();
    return true;
}

}  // namespace kviron
