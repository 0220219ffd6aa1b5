/*
 * Loads Qt's Russian texts from a folder and installs them in the application, logging the file's
 * path when that fails.
 */
#include "app/QtTranslation.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#include "session/SpyLog.h"

namespace kviron {

QString QtTranslationsFolder() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

bool InstallQtTranslation(const QString& folder) {
    auto* translator = new QTranslator(QCoreApplication::instance());
    // The translator is installed only after a successful load; a failure of either step leads to
    // the clean-up below.
    if (translator->load(QStringLiteral("qtbase_ru"), folder) &&
        QCoreApplication::installTranslator(translator)) {
        return true;
    }
    // The application owns the translator, so without this an unused one would stay until the
    // program ends.
    delete translator;
    const QString file = QDir(folder).filePath(QStringLiteral("qtbase_ru.qm"));
    LogLine("Перевод Qt не загружен из " + file.toStdString() +
                ": стандартные кнопки окон будут с английскими надписями",
            llError);
    return false;
}

}  // namespace kviron
