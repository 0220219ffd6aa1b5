// The about box: product, payload version, copyright and the maker's web address, from the
// program's version data. Opened modally with F1 from the main window.
#pragma once

#include <QDialog>
#include <QLabel>

namespace kviron {

// True when a web address text is a live link: in upper case it begins with "HTTP://" or "WWW".
bool IsLiveWebAddress(const QString& text);

class TAboutBox : public QDialog {
    Q_OBJECT

  public:
    explicit TAboutBox(QWidget* parent = nullptr);

    QLabel* ProgramIcon;
    QLabel* ProductName;
    QLabel* Version;
    QLabel* Copyright;
    QLabel* WebAddr;
};

}  // namespace kviron
