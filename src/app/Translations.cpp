/*
 * Installs Qt's Russian translation of its built-in texts, trying Qt's own translations folder
 * before the one beside the program file and stopping at the first folder that holds it.
 */
#include "app/Translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace translations {

bool InstallQtTranslations(QCoreApplication& app) {
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    const QStringList folders = {
        QLibraryInfo::path(QLibraryInfo::TranslationsPath),
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
    };
    // The translator lives as long as the application that uses it.
    auto* translator = new QTranslator(&app);
    for (const QString& folder : folders)
        if (translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"), folder))
            return QCoreApplication::installTranslator(translator);
    // No folder held it, so the unused translator is freed here rather than kept alive under app
    // until exit.
    delete translator;
    return false;
}

}  // namespace translations
