/*
 * Picks the program folder and keeps it in a file-level string that path() and file() read.
 * choose() only proposes and creates a folder; set() stores it. Until set() runs, g_path is empty
 * and file() returns the bare name.
 */
#include "core/ProgramFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace programfolder {
namespace {
QString g_path;

QString withSlash(QString folder) {
    // The folder is made absolute and cleaned, then given a slash, so that file() can simply
    // append a name.
    folder = QDir::cleanPath(QDir(folder).absolutePath());
    if (!folder.endsWith(u'/')) folder += u'/';
    return folder;
}

// A missing folder is not writable, so choose() moves on to the data folder.
bool writable(const QString& folder) {
    const QFileInfo info(folder);
    return info.isDir() && info.isWritable();
}
}  // namespace

QString choose(const QString& requested, const QString& programFileFolder) {
    QString folder;
    if (!requested.isEmpty()) {
        folder = requested;
    } else if (writable(programFileFolder)) {
        folder = programFileFolder;
    } else {
        QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
        if (dataHome.isEmpty()) dataHome = QDir::homePath() + QStringLiteral("/.local/share");
        folder = dataHome + QStringLiteral("/ulm12db");
    }
    QDir().mkpath(folder);
    return withSlash(folder);
}

void set(const QString& folder) {
    g_path = withSlash(folder);
}

const QString& path() {
    return g_path;
}

QString file(const QString& name) {
    return g_path + name;
}

QString settingsFileName() {
    return QStringLiteral("ulm12db.ini");
}

}  // namespace programfolder
