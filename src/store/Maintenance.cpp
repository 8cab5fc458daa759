#include "store/Maintenance.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QTemporaryFile>
#include <filesystem>

#include "core/DurableFile.h"
#include "core/LogSink.h"
#include "import/AccessFile.h"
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

DatabaseFileKind ClassifyDatabaseFile(const QString& path) {
    QFile file(path);
    if (!file.exists()) return DatabaseFileKind::Missing;
    if (!file.open(QIODevice::ReadOnly)) return DatabaseFileKind::Other;
    const QByteArray head = file.read(32);
    if (head.isEmpty()) return DatabaseFileKind::Empty;
    if (head.startsWith(QByteArray("SQLite format 3\0", 16))) return DatabaseFileKind::SQLite;
    if (accessfile::isJetFile(path)) return DatabaseFileKind::Jet;
    return DatabaseFileKind::Other;
}

QString UniqueStampedName(const QString& folder, const QString& prefix) {
    const QString first = StampedName(prefix);
    QString name = first;
    for (int n = 2; QFile::exists(QDir(folder).filePath(name)); ++n)
        name = first.left(first.size() - 4) + u'-' + QString::number(n) + QStringLiteral(".mdb");
    return name;
}

namespace {

// Renames the write-ahead log files left beside a database that is gone, so that a new file of
// that name does not take them for its own and replay another database's pages into itself.
void setAsideJournalFiles(const QString& base, LogSink& log) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd@HH-mm"));
    for (const char* suffix : {"-wal", "-shm"}) {
        const QString file = base + QLatin1String(suffix);
        if (!QFile::exists(file)) continue;
        QString aside = file + u'-' + stamp;
        for (int n = 2; QFile::exists(aside); ++n)
            aside = file + u'-' + stamp + u'-' + QString::number(n);
        if (replaceFile(file, aside))
            log.AddLogLine(QStringLiteral("Файл ") + native(file) +
                               QStringLiteral(" от отсутствующей базы данных переименован в ") +
                               native(aside),
                           LogError);
    }
}

QString cannotOpen(const QString& base, const QString& reason) {
    return QStringLiteral("Невозможно открыть базу данных ") + native(base) +
           (reason.isEmpty() ? QString() : u'\n' + reason);
}

}  // namespace

OpenResult OpenDatabase(Database& db, const QString& folder, LogSink& log) {
    const QString base = DatabasePath(folder);
    OpenResult result;
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        result.message = cannotOpen(base, QStringLiteral("SQLite driver not available"));
        return result;
    }
    if (!QFile::exists(base)) {
        setAsideJournalFiles(base, log);
        QString copiedFrom;
        for (const char* fallback : {"base.mb0", "base.mbk"}) {
            const QString f = QDir(folder).filePath(QLatin1String(fallback));
            if (copiedFrom.isEmpty() && QFile::exists(f) && QFile::copy(f, base)) copiedFrom = f;
        }
        if (copiedFrom.isEmpty())
            log.AddLogLine(QStringLiteral("Файл базы данных ") + native(base) +
                               QStringLiteral(" не найден, создана новая пустая база данных"),
                           LogSuccess);
        else
            log.AddLogLine(QStringLiteral("Файл базы данных ") + native(base) +
                               QStringLiteral(" не найден, он восстановлен из ") +
                               native(copiedFrom),
                           LogSuccess);
    }
    if (QFileInfo(base).isDir()) {
        result.message = cannotOpen(base, QStringLiteral("На месте файла базы данных папка"));
        return result;
    }
    switch (ClassifyDatabaseFile(base)) {
        case DatabaseFileKind::Empty:
            // A crash or a full disk while the file was created leaves 0 bytes: nothing to lose,
            // and the engine makes a new database of it. A write-ahead log beside it may still
            // hold that database's first pages; the engine reads them, so the line would lie.
            if (QFileInfo(base + QStringLiteral("-wal")).size() == 0)
                log.AddLogLine(QStringLiteral("Файл базы данных ") + native(base) +
                                   QStringLiteral(" пуст, создана новая пустая база данных"),
                               LogSuccess);
            break;
        case DatabaseFileKind::Jet:
            result.message = cannotOpen(
                base, QStringLiteral("Это файл Microsoft Access, а не база данных программы"));
            return result;
        case DatabaseFileKind::Other:
            result.damaged = true;
            result.message = cannotOpen(base, QStringLiteral("Файл не является базой данных"));
            return result;
        case DatabaseFileKind::Missing:
        case DatabaseFileKind::SQLite:
            break;
    }
    QString error, damage;
    if (db.open(base, &error, &damage)) {
        result.opened = true;
        return result;
    }
    result.damaged = !damage.isEmpty();
    result.message = cannotOpen(
        base, result.damaged ? QStringLiteral("База данных повреждена: ") + damage : error);
    return result;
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

namespace {

bool sameFile(const QString& a, const QString& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a.toStdString(), b.toStdString(), ec) && !ec;
}

// The safety copy of the current database: a consistent copy while it is open, else the file
// as it lies (with its write-ahead log, if any). True when there was nothing to keep.
bool makeSafetyCopy(Database& db, const QString& base, const QString& safety, QString* error) {
    if (db.isOpen()) {
        SqlError e;
        if (db.copyTo(safety, &e)) return true;
        *error = e.message;
        return false;
    }
    if (!QFile::exists(base)) return true;
    QFile source(base);
    if (!source.copy(safety)) {
        *error = source.errorString();
        return false;
    }
    const QString wal = base + QStringLiteral("-wal");
    if (QFile::exists(wal) && !QFile::copy(wal, safety + QStringLiteral("-wal"))) {
        *error = QStringLiteral("cannot copy ") + native(wal);
        return false;
    }
    return true;
}

QString stagingName(const QString& folder) {
    QTemporaryFile name(QDir(folder).filePath(QStringLiteral("mdbXXXXXX.tmp")));
    return name.open() ? name.fileName() : QString();  // removed again when `name` goes
}

}  // namespace

bool RestoreDatabase(Database& db, const QString& folder, const QString& chosen,
                     MaintenanceReporter& report) {
    const QString base = DatabasePath(folder);
    const QString failed = QStringLiteral("Не удалось восстановить базу данных");
    auto fail = [&](const QString& why) {
        report.logLine(
            failed + QStringLiteral(" из ") + native(chosen) + QStringLiteral(": ") + why,
            LogError);
        report.messageBox(Box::Error, QStringLiteral("Ошибка"), failed);
        return true;
    };
    QString reason;
    // The database itself is no backup of itself: copying it over itself while it is open
    // would lose what its write-ahead log still holds.
    if (sameFile(chosen, base)) return fail(QStringLiteral("выбран сам файл базы данных"));
    if (!Database::isDatabaseFile(chosen, &reason)) return fail(reason);

    QDir(folder).mkpath(QStringLiteral("Backup"));
    const QString safety =
        QDir(folder).filePath(UniqueStampedName(folder, QStringLiteral("Backup/r_backup-")));
    if (!makeSafetyCopy(db, base, safety, &reason)) {
        report.logLine(QStringLiteral("ОШИБКА: Не удалось сохранить резервную копию базы данных "
                                      "в файл ") +
                           native(safety) + QStringLiteral(": ") + reason,
                       LogError);
        report.messageBox(Box::Error, QStringLiteral("Ошибка"), failed);
        return true;
    }
    if (QFile::exists(safety))
        report.logLine(
            QStringLiteral("Резервная копия базы данных сохранена в файл ") + native(safety),
            LogInfo);

    // A consistent copy of the chosen file beside base.mdb, checked, then renamed over it: base.mdb
    // is whole at every moment, also when the copy fails half-way.
    const QString staged = stagingName(folder);
    if (staged.isEmpty() || !Database::copyFile(chosen, staged, &reason) ||
        !Database::isDatabaseFile(staged, &reason)) {
        QFile::remove(staged);
        return fail(staged.isEmpty() ? QStringLiteral("cannot create a temporary file") : reason);
    }
    db.close();
    removeJournalFiles(base);  // closed cleanly: what is left belongs to no committed data
    if (!replaceFile(staged, base)) {
        QFile::remove(staged);
        fail(QStringLiteral("cannot rename ") + native(staged));
    } else {
        report.messageBox(Box::Information, QStringLiteral("Информация"),
                          QStringLiteral("База данных успешно восстановлена"));
        report.logLine(QStringLiteral("База данных успешно восстановлена из резервной копии ") +
                           native(chosen),
                       LogSuccess);
    }
    QString damage;
    if (!QFile::exists(base) || !db.open(base, nullptr, &damage)) {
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
