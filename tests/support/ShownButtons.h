// The push buttons of a dialog as the operator sees them, for the window tests and the probe the
// real-display tests load into the program.
#pragma once

#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <algorithm>

namespace kviron::testing {

// The visible push buttons of `dialog` left to right (then top to bottom), each text without the
// marks of its keyboard accelerator ("&Да" shows as "Да").
inline QStringList ShownButtons(const QWidget& dialog) {
    QList<QPushButton*> buttons;
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        if (button->isVisibleTo(&dialog)) buttons << button;
    }
    const auto place = [&](const QPushButton* b) { return b->mapTo(&dialog, QPoint(0, 0)); };
    std::sort(buttons.begin(), buttons.end(), [&](const QPushButton* a, const QPushButton* b) {
        const QPoint pa = place(a), pb = place(b);
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    QStringList texts;
    for (const QPushButton* button : buttons) texts << QString(button->text()).remove('&');
    return texts;
}

}  // namespace kviron::testing
