/*
 * Locates the HTML manual and opens it in the desktop browser. An installed copy beside the binary
 * wins. Otherwise the manual built into the resources is copied to the cache folder, or to a
 * ulm12db folder in the temporary directory, and that copy is opened. Failures end in a warning
 * box.
 */
#include "app/Help.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

// The resources live in a static library; Q_INIT_RESOURCE must be used outside any namespace.
static void initHelpResources() {
    Q_INIT_RESOURCE(help);
}

namespace {

const QString kManualResource = QStringLiteral(":/help/manual.html");
const QString kManualName = QStringLiteral("manual.html");

QByteArray contentsOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The copy `make install` (or the package) puts under share/ulm12db/help beside bin/.
QString installedManual() {
    const QString file = QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral("../share/ulm12db/help/") + kManualName);
    return QFile::exists(file) ? QDir::cleanPath(file) : QString();
}

}  // namespace

namespace help {

QByteArray ManualHtml() {
    initHelpResources();
    return contentsOf(kManualResource);
}

QString ManualFile(QString* error) {
    if (const QString installed = installedManual(); !installed.isEmpty()) return installed;
    const QByteArray html = ManualHtml();
    QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (folder.isEmpty()) folder = QDir::temp().filePath(QStringLiteral("ulm12db"));
    folder = QDir(folder).filePath(QStringLiteral("help"));
    const QString file = QDir(folder).filePath(kManualName);
    // An identical cached copy is reused without writing; a different one is replaced.
    if (contentsOf(file) == html) return file;
    // QSaveFile writes to a temporary file and renames it at commit, so a failed write leaves any
    // earlier copy as it was.
    QSaveFile out(file);
    if (!QDir().mkpath(folder) || !out.open(QIODevice::WriteOnly) ||
        out.write(html) != html.size() || !out.commit()) {
        if (error)
            *error = QStringLiteral("Не удалось записать руководство в файл ") +
                     QDir::toNativeSeparators(file) + QStringLiteral(": ") + out.errorString();
        return QString();
    }
    return file;
}

bool openManual(QWidget* parent) {
    QString error;
    const QString file = ManualFile(&error);
    if (!file.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(file))) return true;
    // When the file is there but the browser does not open, the message gives its path so it can
    // be opened by hand. Otherwise ManualFile's error is shown.
    if (!file.isEmpty())
        error = QStringLiteral(
                    "Не удалось открыть руководство в браузере. Откройте файл "
                    "вручную:\n") +
                QDir::toNativeSeparators(file);
    QMessageBox::warning(parent, QStringLiteral("Справка"), error);
    return false;
}

}  // namespace help
