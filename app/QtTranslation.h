// Qt's own Russian texts for what the toolkit draws by itself: the standard buttons of message
// boxes and button boxes (Да, Нет, Прервать, Пропустить, Отмена…), whatever the user's locale.
// Called on the main thread once the QApplication exists and before the first box is made.
#pragma once

#include <QString>

namespace kviron {

// The folder of Qt's translations (QLibraryInfo::TranslationsPath).
QString QtTranslationsFolder();

// Installs "qtbase_ru.qm" from `folder` as a translator owned by the application. When the file
// cannot be loaded the boxes keep Qt's English texts and the session log (not the terminal) gets
// one line naming the file. Returns whether the translation was installed.
bool InstallQtTranslation(const QString& folder = QtTranslationsFolder());

}  // namespace kviron
