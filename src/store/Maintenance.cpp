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

bool RunHere(Job& job, MaintenanceReporter& report) {
    if (job.begin(report)) {
        WorkControl control;
        job.work(control);
        job.end(report);
    }
    return job.programGoesOn();
}

namespace {

Database::KeepGoing keepGoingOf(const WorkControl& control) {
    return [&control] { return control.keepGoing(); };
}

// The open file store's own file, none for a closed store or a server.
QString openFile(const Database& db) {
    return db.isOpen() && !db.isShared() ? db.path() : QString();
}

const QString kClosed = QStringLiteral("Database is closed");

class BackupCommand : public Job {
public:
    BackupCommand(Database& db, const QString& folder) : m_db(db), m_folder(folder) {}

    bool begin(MaintenanceReporter&) override {
        QDir(m_folder).mkpath(QStringLiteral("Backup"));
        m_name = native(QDir(m_folder).filePath(StampedName(QStringLiteral("Backup/backup-"))));
        m_source = openFile(m_db);
        return true;
    }

    void work(WorkControl& control) override {
        // No hold: the copy is the state committed when it began, and the store goes on
        // writing the file beside it.
        m_written = !m_source.isEmpty() &&
                    Database::compactedCopy(m_source, QDir::fromNativeSeparators(m_name), nullptr,
                                            keepGoingOf(control));
        m_cancelled = !m_written && control.cancelled();
    }

    void end(MaintenanceReporter& report) override {
        if (m_cancelled) {
            report.logLine(QStringLiteral("Резервное копирование базы данных отменено"), LogPlain);
        } else if (m_written) {
            report.messageBox(Box::Information, QStringLiteral("Информация"),
                              QStringLiteral("База данных сохранена в файл ") + m_name);
            report.logLine(QStringLiteral("Резервная копия базы данных сохранена в файл ") + m_name,
                           LogInfo);
        } else {
            report.messageBox(Box::Error, QStringLiteral("Ошибка"),
                              QStringLiteral("Не удалось сохранить резервную копию базы данных"));
            report.logLine(
                QStringLiteral("ОШИБКА: Не удалось сохранить резервную копию базы данных"),
                LogError);
        }
    }

private:
    Database& m_db;
    const QString m_folder;
    QString m_name, m_source;
    bool m_written = false, m_cancelled = false;
};

bool sameFile(const QString& a, const QString& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a.toStdString(), b.toStdString(), ec) && !ec;
}

// The safety copy of the current database: a consistent copy of `open` (the store's file while
// it is open), else the file as it lies (with its write-ahead log, if any). True when there was
// nothing to keep.
bool makeSafetyCopy(const QString& open, const QString& base, const QString& safety, QString* error,
                    const Database::KeepGoing& keepGoing) {
    if (!open.isEmpty()) return Database::compactedCopy(open, safety, error, keepGoing);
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

// Holds the store when it goes: whatever the scope did on the store came before the hold.
class HoldWhenDone {
public:
    explicit HoldWhenDone(Database& db) : m_db(db) {}
    ~HoldWhenDone() { m_db.hold(); }
    HoldWhenDone(const HoldWhenDone&) = delete;
    HoldWhenDone& operator=(const HoldWhenDone&) = delete;

private:
    Database& m_db;
};

class RestoreCommand : public Job {
public:
    RestoreCommand(Database& db, const QString& folder, const QString& chosen)
        : m_db(db), m_folder(folder), m_chosen(chosen), m_base(DatabasePath(folder)) {}

    bool begin(MaintenanceReporter& report) override {
        // The database itself is no backup of itself: copying it over itself while it is open
        // would lose what its write-ahead log still holds.
        if (sameFile(m_chosen, m_base)) {
            fail(report, QStringLiteral("выбран сам файл базы данных"));
            return false;
        }
        m_open = openFile(m_db);
        // From here on nothing is written into base.mdb: the safety copy holds all that was
        // committed before, and what comes meanwhile goes into the restored file. (The copy
        // made here below, before the hold, has nothing run between it and the hold.)
        HoldWhenDone hold(m_db);
        if (!m_open.isEmpty() && !QFileInfo(m_open).isFile()) {
            // The open file is gone from its name (taken away by hand): only the store's own
            // connection still reaches it, so the safety copy is made on it, here and now.
            m_safetyDone = true;
            WorkControl here;
            if (!checkChosen(here)) return true;
            m_safety = safetyName();
            SqlError error;
            if (!m_db.copyTo(m_safety, &error)) {
                m_reason = error.message;
                m_outcome = SafetyFailed;
                return true;
            }
            m_safetyMade = true;
        }
        return true;
    }

    int steps() const override { return 4; }

    void work(WorkControl& control) override {
        const Database::KeepGoing keepGoing = keepGoingOf(control);
        auto step = [&](int n, const QString& text) {
            if (control.onStep) control.onStep(n, text);
        };
        auto stop = [&](Outcome failed) { m_outcome = control.cancelled() ? Cancelled : failed; };
        if (!m_safetyDone) {
            step(0, QStringLiteral("Проверка выбранного файла..."));
            if (!checkChosen(control)) return;
            step(1, QStringLiteral("Сохранение копии текущей базы данных..."));
            m_safety = safetyName();
            if (!makeSafetyCopy(m_open, m_base, m_safety, &m_reason, keepGoing))
                return stop(SafetyFailed);
            m_safetyMade = QFile::exists(m_safety);
        } else if (m_outcome != Pending) {
            return;
        }

        // A consistent copy of the chosen file beside base.mdb, checked, then renamed over it:
        // base.mdb is whole at every moment, also when the copy fails half-way.
        step(2, QStringLiteral("Копирование выбранного файла..."));
        m_staged = stagingName(m_folder);
        if (m_staged.isEmpty()) {
            m_reason = QStringLiteral("cannot create a temporary file");
            return stop(StagingFailed);
        }
        bool staged = Database::copyFile(m_chosen, m_staged, &m_reason, keepGoing);
        if (staged) {
            step(3, QStringLiteral("Проверка копии..."));
            staged = Database::isDatabaseFile(m_staged, &m_reason, keepGoing);
        }
        if (!staged) {
            QFile::remove(m_staged);
            return stop(StagingFailed);
        }
        m_outcome = Ready;
    }

    void end(MaintenanceReporter& report) override {
        switch (m_outcome) {
            case Pending:  // not reached: work() always ends with an outcome
            case Refused:
                fail(report, m_reason);
                break;
            case SafetyFailed:
                report.logLine(
                    QStringLiteral("ОШИБКА: Не удалось сохранить резервную копию базы данных "
                                   "в файл ") +
                        native(m_safety) + QStringLiteral(": ") + m_reason,
                    LogError);
                report.messageBox(Box::Error, QStringLiteral("Ошибка"), failedText());
                break;
            case StagingFailed:
                saidSafetyCopy(report);
                fail(report, m_reason);
                break;
            case Cancelled:
                saidSafetyCopy(report);
                report.logLine(QStringLiteral("Восстановление базы данных отменено"), LogPlain);
                break;
            case Ready:
                saidSafetyCopy(report);
                swap(report);
                break;
        }
        m_db.release();
    }

    bool programGoesOn() const override { return m_goesOn; }

private:
    enum Outcome { Pending, Refused, SafetyFailed, StagingFailed, Cancelled, Ready };

    bool checkChosen(const WorkControl& control) {
        if (Database::isDatabaseFile(m_chosen, &m_reason, keepGoingOf(control))) return true;
        m_outcome = control.cancelled() ? Cancelled : Refused;
        return false;
    }

    QString safetyName() const {
        QDir(m_folder).mkpath(QStringLiteral("Backup"));
        return QDir(m_folder).filePath(
            UniqueStampedName(m_folder, QStringLiteral("Backup/r_backup-")));
    }

    static QString failedText() { return QStringLiteral("Не удалось восстановить базу данных"); }

    void fail(MaintenanceReporter& report, const QString& why) {
        report.logLine(
            failedText() + QStringLiteral(" из ") + native(m_chosen) + QStringLiteral(": ") + why,
            LogError);
        report.messageBox(Box::Error, QStringLiteral("Ошибка"), failedText());
    }

    void saidSafetyCopy(MaintenanceReporter& report) {
        if (m_safetyMade)
            report.logLine(
                QStringLiteral("Резервная копия базы данных сохранена в файл ") + native(m_safety),
                LogInfo);
    }

    // The short part on the main thread: the store closes, the staged copy takes the name, the
    // store opens again.
    void swap(MaintenanceReporter& report) {
        m_db.close();
        removeJournalFiles(m_base);  // closed cleanly: what is left belongs to no committed data
        if (!replaceFile(m_staged, m_base)) {
            QFile::remove(m_staged);
            fail(report, QStringLiteral("cannot rename ") + native(m_staged));
        } else {
            report.messageBox(Box::Information, QStringLiteral("Информация"),
                              QStringLiteral("База данных успешно восстановлена"));
            report.logLine(QStringLiteral("База данных успешно восстановлена из резервной копии ") +
                               native(m_chosen),
                           LogSuccess);
        }
        QString damage;
        if (!QFile::exists(m_base) || !m_db.open(m_base, nullptr, &damage)) {
            report.messageBox(Box::Error, QStringLiteral("Ошибка"),
                              QStringLiteral("База данных повреждена - программа будет закрыта"));
            m_goesOn = false;
        }
    }

    Database& m_db;
    const QString m_folder, m_chosen, m_base;
    QString m_open, m_safety, m_staged, m_reason;
    Outcome m_outcome = Pending;
    bool m_safetyDone = false, m_safetyMade = false, m_goesOn = true;
};

class CompactCommand : public Job {
public:
    CompactCommand(Database& db, const QString& folder, const QString& programTitle)
        : m_db(db), m_base(DatabasePath(folder)), m_folder(folder), m_title(programTitle) {}

    bool begin(MaintenanceReporter& report) override {
        {
            QTemporaryFile name(QDir(m_folder).filePath(QStringLiteral("mdbXXXXXX.tmp")));
            if (name.open()) m_temp = name.fileName();
        }  // removed again: the engine creates the file itself
        m_source = openFile(m_db);
        if (m_temp.isEmpty() || m_source.isEmpty()) {
            failed(report,
                   m_temp.isEmpty() ? QStringLiteral("cannot create a temporary file") : kClosed);
            return false;
        }
        // Rows written after the copy began would be lost with the old file.
        m_db.hold();
        return true;
    }

    void work(WorkControl& control) override {
        m_written = Database::compactedCopy(m_source, m_temp, &m_error, keepGoingOf(control));
        m_cancelled = !m_written && control.cancelled();
    }

    void end(MaintenanceReporter& report) override {
        if (m_cancelled) {
            report.logLine(QStringLiteral("Сжатие базы данных отменено"), LogPlain);
        } else if (!m_written) {
            QFile::remove(m_temp);
            failed(report, m_error);
        } else {
            swap(report);
        }
        m_db.release();
    }

private:
    void failed(MaintenanceReporter& report, const QString& message) {
        report.messageBox(Box::Plain, m_title, message);
        report.logLine(QStringLiteral("Ошибка при сжатии базы данных"), LogPlain);
    }

    void swap(MaintenanceReporter& report) {
        m_db.close();
        if (replaceFile(m_temp, m_base)) {
            removeJournalFiles(m_base);
            report.logLine(QStringLiteral("Сжатие базы данных успешно завершено"), LogPlain);
        } else {
            // base.mdb stays as it was; saying so beats a success line over an uncompacted file.
            QFile::remove(m_temp);
            report.logLine(QStringLiteral("Ошибка при сжатии базы данных"), LogPlain);
        }
        QString openError;
        if (!m_db.open(m_base, &openError)) report.messageBox(Box::Error, m_title, openError);
    }

    Database& m_db;
    const QString m_base, m_folder, m_title;
    QString m_temp, m_source, m_error;
    bool m_written = false, m_cancelled = false;
};

}  // namespace

std::unique_ptr<Job> BackupJob(Database& db, const QString& folder) {
    return std::make_unique<BackupCommand>(db, folder);
}

void BackupDatabase(Database& db, const QString& folder, MaintenanceReporter& report) {
    RunHere(*BackupJob(db, folder), report);
}

std::unique_ptr<Job> RestoreJob(Database& db, const QString& folder, const QString& chosen) {
    return std::make_unique<RestoreCommand>(db, folder, chosen);
}

bool RestoreDatabase(Database& db, const QString& folder, const QString& chosen,
                     MaintenanceReporter& report) {
    return RunHere(*RestoreJob(db, folder, chosen), report);
}

std::unique_ptr<Job> CompactJob(Database& db, const QString& folder, const QString& programTitle) {
    return std::make_unique<CompactCommand>(db, folder, programTitle);
}

void CompactDatabaseFile(Database& db, const QString& folder, const QString& programTitle,
                         MaintenanceReporter& report) {
    RunHere(*CompactJob(db, folder, programTitle), report);
}

}  // namespace maintenance
