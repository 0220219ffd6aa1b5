#include "app/Auth.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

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

    // The designed form: the labels at 16 pixels from the left and top edges, the two fields
    // 3 pixels apart, the buttons (73 x 25) 11 pixels below them, 31 pixels apart, in a client
    // area of about 231 x 117. The fields are wider than designed, for the wider desktop fonts.
    auto* fields = new QGridLayout();
    fields->setHorizontalSpacing(6);
    fields->setVerticalSpacing(3);
    fields->addWidget(new QLabel("Логин", this), 0, 0);
    fields->addWidget(edtLogin, 0, 1);
    fields->addWidget(new QLabel("Пароль", this), 1, 0);
    fields->addWidget(edtPassw, 1, 1);
    for (QLineEdit* edit : {edtLogin, edtPassw}) edit->setMinimumWidth(140);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    for (QPushButton* button : {btnOk, btnCancel}) button->setMinimumSize(73, 25);
    buttons->addWidget(btnOk);
    buttons->addSpacing(31);
    buttons->addWidget(btnCancel);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 20);
    layout->setSpacing(0);
    layout->addLayout(fields);
    layout->addSpacing(11);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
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
