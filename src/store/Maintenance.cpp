#include "store/Maintenance.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QTemporaryFile>
#include <filesystem>

#include "core/LogSink.h"
#include "store/Database.h"

namespace maintenance {

namespace {

using Box = MaintenanceReporter::Box;

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// Puts `source` in place of `target` in one step (the old file stays until then).
bool replaceFile(const QString& source, const QString& target) {
    std::error_code ec;
    std::filesystem::rename(source.toStdString(), target.toStdString(), ec);
    return !ec;
}

void removeJournalFiles(const QString& base) {
    QFile::remove(base + QStringLiteral("-wal"));
    QFile::remove(base + QStringLiteral("-shm"));
}

}  // namespace

QString DatabasePath(const QString& folder) {
    return QDir(folder).filePath(QStringLiteral("base.mdb"));
}

QString StampedName(const QString& prefix) {
    return prefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd@HH-mm")) +
           QStringLiteral(".mdb");
}

bool OpenDatabase(Database& db, const QString& folder, QString* message) {
    const QString base = DatabasePath(folder);
    if (QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")) && !QFile::exists(base)) {
        for (const char* fallback : {"base.mb0", "base.mbk"}) {
            const QString f = QDir(folder).filePath(QLatin1String(fallback));
            if (!QFile::exists(base) && QFile::exists(f)) QFile::copy(f, base);
        }
    }
    QString error;
    if (db.open(base, &error)) return true;
    if (message) *message = QStringLiteral("Невозможно открыть базу данных ") + native(base);
    return false;
}

void BackupDatabase(Database& db, const QString& folder, MaintenanceReporter& report) {
    QDir(folder).mkpath(QStringLiteral("Backup"));
    const QString name =
        native(QDir(folder).filePath(StampedName(QStringLiteral("Backup/backup-"))));
    if (db.copyTo(QDir::fromNativeSeparators(name))) {
        report.messageBox(Box::Information, QStringLiteral("Информация"),
                          QStringLiteral("База данных сохранена в файл ") + name);
        report.logLine(QStringLiteral("Резервная копия базы данных сохранена в файл ") + name,
                       LogInfo);
    } else {
        report.messageBox(Box::Error, QStringLiteral("Ошибка"),
                          QStringLiteral("Не удалось сохранить резервную копию базы данных"));
        report.logLine(QStringLiteral("ОШИБКА: Не удалось сохранить резервную копию базы данных"),
                       LogError);
    }
}

bool RestoreDatabase(Database& db, const QString& folder, const QString& chosen,
                     MaintenanceReporter& report) {
    const QString base = DatabasePath(folder);
    QDir(folder).mkpath(QStringLiteral("Backup"));
    const QString failed = QStringLiteral("Не удалось восстановить базу данных");
    if (!Database::isDatabaseFile(chosen)) {
        report.messageBox(Box::Error, QStringLiteral("Ошибка"), failed);
        return true;
    }
    const QString safety =
        native(QDir(folder).filePath(StampedName(QStringLiteral("Backup/r_backup-"))));
    db.copyTo(QDir::fromNativeSeparators(safety));
    report.logLine(QStringLiteral("Резервная копия базы данных сохранена в файл ") + safety,
                   LogInfo);

    // The chosen file is copied beside base.mdb first and then renamed over it, so base.mdb is
    // whole at every moment, also when the copy fails half-way.
    QTemporaryFile staging(QDir(folder).filePath(QStringLiteral("mdbXXXXXX.tmp")));
    staging.setAutoRemove(true);
    bool copied = false;
    if (staging.open()) {
        QFile source(chosen);
        if (source.open(QIODevice::ReadOnly)) {
            copied = true;
            while (!source.atEnd() && copied) {
                const QByteArray chunk = source.read(1 << 20);
                copied = staging.write(chunk) == chunk.size();
            }
            copied = copied && staging.flush();
        }
        staging.close();
    }
    db.close();
    if (copied && replaceFile(staging.fileName(), base)) {
        staging.setAutoRemove(false);
        removeJournalFiles(base);
        report.messageBox(Box::Information, QStringLiteral("Информация"),
                          QStringLiteral("База данных успешно восстановлена"));
        report.logLine(QStringLiteral("База данных успешно восстановлена из резервной копии ") +
                           native(chosen),
                       LogSuccess);
    } else {
        report.messageBox(Box::Error, QStringLiteral("Ошибка"), failed);
    }
    if (!QFile::exists(base) || !db.open(base)) {
        report.messageBox(Box::Error, QStringLiteral("Ошибка"),
                          QStringLiteral("База данных повреждена - программа будет закрыта"));
        return false;
    }
    return true;
}

void CompactDatabaseFile(Database& db, const QString& folder, const QString& programTitle,
                         MaintenanceReporter& report) {
    const QString base = DatabasePath(folder);
    QString temp;
    {
        QTemporaryFile name(QDir(folder).filePath(QStringLiteral("mdbXXXXXX.tmp")));
        if (name.open()) temp = name.fileName();
    }  // removed again: the engine creates the file itself
    SqlError error;
    const bool written = !temp.isEmpty() && db.copyTo(temp, &error);
    if (!written) {
        QFile::remove(temp);
        report.messageBox(Box::Plain, programTitle,
                          error.message.isEmpty() ? QStringLiteral("cannot create a temporary file")
                                                  : error.message);
        report.logLine(QStringLiteral("Ошибка при сжатии базы данных"), LogPlain);
        return;
    }
    db.close();
    if (replaceFile(temp, base)) {
        removeJournalFiles(base);
        report.logLine(QStringLiteral("Сжатие базы данных успешно завершено"), LogPlain);
    } else {
        // base.mdb stays as it was; saying so beats a success line over an uncompacted file.
        QFile::remove(temp);
        report.logLine(QStringLiteral("Ошибка при сжатии базы данных"), LogPlain);
    }
    QString openError;
    if (!db.open(base, &openError)) report.messageBox(Box::Error, programTitle, openError);
}

}  // namespace maintenance
