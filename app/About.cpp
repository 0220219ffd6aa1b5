#include "app/About.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/ProgramVersion.h"

namespace kviron {

namespace {

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

bool IsLiveWebAddress(const QString& text) {
    const QString upper = text.toUpper();
    return upper.startsWith("HTTP://") || upper.startsWith("WWW");
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName("AboutBox");
    setWindowTitle("О программе");
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    auto* grid = new QGridLayout(panel);

    ProgramIcon = new QLabel(panel);
    QIcon icon = QApplication::windowIcon();
    // Without an application icon the pixmap would be empty, so the style's computer icon stands
    // in.
    if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    ProgramIcon->setPixmap(icon.pixmap(32, 32));
    ProductName = new QLabel(Text(VersionString("FileDescription")), panel);
    ProductName->setAlignment(Qt::AlignCenter);
    ProductName->setWordWrap(true);
    Version = new QLabel("Версия " + Text(PayloadVersionText()), panel);
    Version->setAlignment(Qt::AlignRight);
    Copyright = new QLabel(Text(VersionString("LegalCopyright")), panel);
    auto* www = new QLabel("WWW", panel);
    const QString address = Text(VersionString("Comments")).trimmed();
    WebAddr = new QLabel(panel);
    if (IsLiveWebAddress(address)) {
        const QString target = address.toUpper().startsWith("WWW") ? "http://" + address : address;
        // Both the target and the shown text are escaped because the label parses them as HTML: a
        // bare "&" or quote could break the markup.
        WebAddr->setText("<a href=\"" + target.toHtmlEscaped() + "\" style=\"color:blue\">" +
                         address.toHtmlEscaped() + "</a>");
        WebAddr->setTextFormat(Qt::RichText);
        WebAddr->setCursor(Qt::PointingHandCursor);
        connect(WebAddr, &QLabel::linkActivated, this,
                [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
    } else {
        // Plain text is set explicitly because QLabel otherwise guesses the format and might
        // render tag-like text as markup.
        WebAddr->setTextFormat(Qt::PlainText);
        WebAddr->setText(address);
    }

    grid->addWidget(ProgramIcon, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(ProductName, 0, 1, 1, 2);
    grid->addWidget(Version, 1, 1, 1, 2);
    grid->addWidget(Copyright, 2, 0, 1, 3);
    grid->addWidget(www, 3, 0);
    grid->addWidget(WebAddr, 3, 1, 1, 2);
    grid->setColumnStretch(2, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panel);
    layout->addWidget(buttons, 0, Qt::AlignHCenter);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumWidth(320);
}

}  // namespace kviron
