/*
 * Opens whichever store the settings name and carries out the server's side of the maintenance
 * commands and of copying a file store to the server. A backup is a pg_dump archive written under
 * a ".part" name and then renamed. A restore first checks the archive with pg_restore --list, then
 * makes a safety dump, then restores in one transaction while a watcher cancels lock waits that
 * run too long; compaction is VACUUM (ANALYZE) on a connection of its own. The job classes wrap
 * these: backup and restore run whole in begin() on the main thread, compaction runs in work().
 * CopyStore copies table by table in batches, skips summary tables and builds the server's
 * summaries after each _T table. The lock wait limit g_lockWaitMs, set by SetLockWaitLimit, is
 * shared by the dump's arguments, the give-up message and restore's cancel query.
 */
#include "store/postgres/ServerStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <optional>

#include "core/LogSink.h"

#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Maintenance.h"
#include "store/SqlDialect.h"
#include "store/postgres/PgDialect.h"

namespace serverstore {

// The same spool file name serves both stores, so rows left waiting by a file store and by a
// server store sit in one place.
QString SpoolPath(const QString& folder) {
    return QDir(folder).filePath(QStringLiteral("store-spool.txt"));
}

maintenance::OpenResult OpenStore(Database& db, const QString& folder,
                                  const DatabaseSettings& settings, LogSink& log) {
    // The driver name is compared without regard to case, so "sqlite" picks the file as well; the
    // spool is attached only once the file has opened.
    if (settings.driver.compare(QStringLiteral("SQLite"), Qt::CaseInsensitive) == 0) {
        maintenance::OpenResult opened = maintenance::OpenDatabase(db, folder, log);
        // A locked or full file keeps its rows waiting beside it, as a server away does.
        if (opened.opened) db.setSpool(SpoolPath(folder));
        return opened;
    }
    // On this path the result carries at most a refusal message; whether it opened is set only by
    // the server branch below.
    maintenance::OpenResult result;
    if (!settings.isServer()) {
        // A mistyped driver must not quietly put the measurements into a local file.
        result.message = QStringLiteral("Неизвестный драйвер базы данных \"") + settings.driver +
                         QStringLiteral("\" в [Database] Driver: допустимы SQLite и PostgreSQL");
        return result;
    }
    QString reason;
    // The server connection gets the spool path too, so rows can wait in the file while the server
    // is away; the reason is simplified so that the message stays on one line.
    result.opened = db.openServer(settings, SpoolPath(folder), &reason);
    if (!result.opened)
        result.message = QStringLiteral("Невозможно подключиться к серверу базы данных ") +
                         settings.serverText() + QStringLiteral(": ") + reason.simplified();
    return result;
}

namespace {

using Box = MaintenanceReporter::Box;

// Milliseconds a backup or restore may wait for a table lock. It is read by pg_dump's
// --lock-wait-timeout, by lockGiveUpText and by restore's cancel query, and it changes only
// through SetLockWaitLimit, which keeps it at 1 or more.
int g_lockWaitMs = 60000;

// Builds folder/prefix + local time to the minute + ".pgdump", for example
// Backup/backup-<day>@14-05.pgdump. Two calls in the same minute give the same name, and dumpTo
// then refuses the second because the file exists.
QString stampedArchive(const QString& folder, const QString& prefix) {
    return QDir(folder).filePath(
        prefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd@HH-mm")) +
        QStringLiteral(".pgdump"));
}

// A stamped archive name that no file has yet: a second one in the same minute gets "-2", so
// that a retried restore can make its safety archive again.
QString freeStampedArchive(const QString& folder, const QString& prefix) {
    const QString first = stampedArchive(folder, prefix);
    QString name = first;
    // chopped(7) strips ".pgdump" (seven characters), so x.pgdump becomes x-2.pgdump, then
    // x-3.pgdump, until a name is free.
    for (int n = 2; QFile::exists(name); ++n)
        name = first.chopped(7) + u'-' + QString::number(n) + QStringLiteral(".pgdump");
    return name;
}

QString lockGiveUpText() {
    return QStringLiteral("таблицы заняты другим подключением дольше %1 с, операция отменена")
        .arg((g_lockWaitMs + 999) / 1000);
}

// libpq's connection string holding only the database's name, so that a name holding "=" is
// a name and not read as a connection string itself.
QString databaseKeyword(const QString& name) {
    QString quoted = name;
    // Backslashes are doubled before quotes are escaped, so the backslash added for a quote is not
    // doubled again; a'b becomes dbname='a\'b'.
    quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
    return QStringLiteral("dbname='") + quoted + u'\'';
}

// The server's client program `name`: on the search path, else in the server's own folders.
QString clientProgram(const QString& name) {
    QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty()) return found;
    // Sorted by numeric value, newest first, so that findExecutable, which searches the folders in
    // order, takes the newest client: 9, 16, 14 become 16, 14, 9 (a text sort would put 9 first).
    // A name that is not a number counts as 0 and goes last.
    QStringList versions =
        QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    QStringList folders;
    for (const QString& v : versions)
        folders << QStringLiteral("/usr/lib/postgresql/") + v + QStringLiteral("/bin");
    return QStandardPaths::findExecutable(name, folders);
}

QString missingProgramText(const QString& name) {
    return QStringLiteral("Не найдена программа ") + name +
           QStringLiteral(" (клиентские программы PostgreSQL); установите их на этом компьютере");
}

// Runs a client program against the configured server; the password goes through the
// environment, never on the command line. False with the program's own message on failure.
// The main thread's events go on meanwhile (timers, sockets: polling, keep-alives), but not the
// user's input, so that a second maintenance command cannot start inside the first. `watch`, when
// given, is called every half second while the program runs.
bool runClient(const DatabaseSettings& s, const QString& program, const QStringList& arguments,
               QString* message, const std::function<void()>& watch = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Empty settings are left out, so the value inherited from the system environment, or the
    // client's own default, applies instead.
    auto set = [&](const char* key, const QString& value) {
        if (!value.isEmpty()) env.insert(QLatin1String(key), value);
    };
    set("PGHOST", s.host);
    set("PGPORT", QString::number(s.port));
    set("PGDATABASE", s.name);
    set("PGUSER", s.user);
    set("PGPASSWORD", s.password);
    // The application name tags these sessions, so that Restore's cancel query can find the
    // program's own waiting connections among the others.
    env.insert(QStringLiteral("PGAPPNAME"), QStringLiteral("ulm12db-maintenance"));
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    // If the start fails, no waiting is done and the failure branch below reports the process's
    // error string.
    bool started = p.waitForStarted();
    // With an application object, a local event loop waits for the process; without one,
    // waitForFinished(-1) blocks with no time limit.
    if (started && QCoreApplication::instance()) {
        QEventLoop loop;
        QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer watcher;
        if (watch) {
            QObject::connect(&watcher, &QTimer::timeout, watch);
            watcher.start(500);
        }
        // The state check keeps exec() from waiting for a finished signal that has already been
        // emitted or will never come.
        if (p.state() != QProcess::NotRunning) loop.exec(QEventLoop::ExcludeUserInputEvents);
    } else if (started) {
        p.waitForFinished(-1);
    }
    // Fails when the process did not start, is still running, crashed, or exited non-zero. The
    // program's own stderr is preferred as the message, with QProcess's error string used when
    // stderr is empty.
    if (!started || p.state() != QProcess::NotRunning || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        if (message) *message = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        if (message && message->isEmpty()) *message = p.errorString();
        return false;
    }
    return true;
}

// Dumps the server named by the store's settings to `target`. It never overwrites a file, and
// `target` exists afterwards only when the whole dump succeeded.
bool dumpTo(Database& db, const QString& target, QString* message) {
    const QString program = clientProgram(QStringLiteral("pg_dump"));
    if (program.isEmpty()) {
        *message = missingProgramText(QStringLiteral("pg_dump"));
        return false;
    }
    if (QFile::exists(target)) {
        *message = QStringLiteral("файл уже существует: ") + QDir::toNativeSeparators(target);
        return false;
    }
    const QString partial = target + QStringLiteral(".part");
    // Clears a ".part" left by an earlier run that broke off, so pg_dump starts on a fresh file.
    QFile::remove(partial);
    // Written under a temporary name, so that a file with the backup's name is always whole.
    // A table locked by another connection is waited for only so long.
    if (!runClient(db.server()->settings(), program,
                   {QStringLiteral("--format=custom"), QStringLiteral("--no-password"),
                    QStringLiteral("--lock-wait-timeout=%1").arg(g_lockWaitMs),
                    QStringLiteral("--file=") + partial},
                   message)) {
        // pg_dump's stderr is checked by substring for its lock and timeout wording; a match is
        // replaced by the give-up text, with the original message kept in parentheses.
        if (message->contains(QLatin1String("could not obtain lock")) ||
            message->contains(QLatin1String("lock timeout")) ||
            message->contains(QLatin1String("statement timeout")))
            *message = lockGiveUpText() + QStringLiteral(" (") + message->simplified() + u')';
        QFile::remove(partial);
        return false;
    }
    // QFile::rename does not replace an existing file, so a target created meanwhile makes this
    // fail instead of being overwritten.
    if (!QFile::rename(partial, target)) {
        QFile::remove(partial);
        *message = QStringLiteral("не удалось переименовать ") + partial;
        return false;
    }
    return true;
}

}  // namespace

// For a file store this hands over to the file's own backup. On the server, a second backup in the
// same minute fails because the stamped name already exists.
void Backup(Database& db, const QString& folder, MaintenanceReporter& report) {
    if (!db.isShared()) return maintenance::BackupDatabase(db, folder, report);
    QDir(folder).mkpath(QStringLiteral("Backup"));
    const QString name = stampedArchive(folder, QStringLiteral("Backup/backup-"));
    QString message;
    if (dumpTo(db, name, &message)) {
        const QString shown = QDir::toNativeSeparators(name);
        report.messageBox(Box::Information, QStringLiteral("Информация"),
                          QStringLiteral("База данных сохранена в файл ") + shown);
        report.logLine(QStringLiteral("Резервная копия базы данных сохранена в файл ") + shown,
                       LogInfo);
        return;
    }
    report.messageBox(
        Box::Error, QStringLiteral("Ошибка"),
        QStringLiteral("Не удалось сохранить резервную копию базы данных:\n") + message);
    report.logLine(QStringLiteral("ОШИБКА: Не удалось сохранить резервную копию базы данных: ") +
                       message.simplified(),
                   LogError);
}

// On the server this returns true on every path, including refusals, so the program always goes on
// (WholeOnMainThread passes it to programGoesOn); only the file store's own restore can return
// false.
bool Restore(Database& db, const QString& folder, const QString& chosen,
             MaintenanceReporter& report) {
    if (!db.isShared()) return maintenance::RestoreDatabase(db, folder, chosen, report);
    const QString failed = QStringLiteral("Не удалось восстановить базу данных");
    auto refuse = [&](const QString& why) {
        report.messageBox(Box::Error, QStringLiteral("Ошибка"),
                          failed + QStringLiteral(":\n") + why);
        report.logLine(
            QStringLiteral("ОШИБКА: ") + failed + QStringLiteral(": ") + why.simplified(),
            LogError);
        return true;  // the server keeps what it held
    };
    const QString program = clientProgram(QStringLiteral("pg_restore"));
    if (program.isEmpty()) return refuse(missingProgramText(QStringLiteral("pg_restore")));
    QString message;
    // A file that is no archive of the server is refused before anything changes.
    if (!runClient(db.server()->settings(), program, {QStringLiteral("--list"), chosen}, &message))
        return refuse(message);
    QDir(folder).mkpath(QStringLiteral("Backup"));
    // A free name is used, so a restore retried in the same minute can still make its safety
    // archive; if that dump fails, the restore stops before any change.
    const QString safety = freeStampedArchive(folder, QStringLiteral("Backup/r_backup-"));
    if (!dumpTo(db, safety, &message)) return refuse(message);
    report.logLine(QStringLiteral("Резервная копия базы данных сохранена в файл ") +
                       QDir::toNativeSeparators(safety),
                   LogInfo);
    // One transaction: a restore that fails half-way leaves the server as it was. The tables
    // belong to the stations' group where there is one, as the tables the program creates.
    QStringList arguments = {QStringLiteral("--clean"), QStringLiteral("--if-exists"),
                             QStringLiteral("--no-owner"), QStringLiteral("--single-transaction"),
                             QStringLiteral("--no-password")};
    // With --no-owner, --role makes the restored tables belong to the session role, the stations'
    // group, instead of the login.
    if (!db.server()->sessionRole().isEmpty())
        arguments << QStringLiteral("--role=") + db.server()->sessionRole();
    // The database name goes as a quoted connection string; host, port, user and password reach
    // pg_restore through the environment set in runClient.
    arguments << QStringLiteral("--dbname") << databaseKeyword(db.server()->settings().name)
              << chosen;
    // pg_restore waits for its locks without limit (its archive sets lock_timeout to 0): a wait
    // longer than the limit is cancelled from the program's own connection.
    bool gaveUp = false;
    const QString role = db.server()->sessionRole();
    // Called every half second while pg_restore runs, on the store's own connection. It cancels
    // backends of this program's sessions under the same login whose lock has been waiting longer
    // than the limit; any cancel that succeeds sets gaveUp.
    const auto cancelLongWait = [&] {
        // A session acting as the stations' group may cancel only its login's own statements.
        if (!role.isEmpty()) db.ExecuteStatement(QStringLiteral("RESET ROLE"));
        auto c =
            db.prepare(QStringLiteral("SELECT pg_cancel_backend(l.pid) FROM pg_locks l JOIN "
                                      "pg_stat_activity a ON a.pid = l.pid WHERE NOT l.granted AND "
                                      "a.application_name = 'ulm12db-maintenance' AND a.usename = "
                                      "session_user AND l.waitstart < clock_timestamp() - "
                                      "make_interval(secs => %1)")
                           .arg(g_lockWaitMs / 1000.0));
        while (c && c->next()) gaveUp = gaveUp || c->columnInt(0) != 0;
        // The query object is released before SET ROLE, so its statement is finished when the role
        // changes back.
        c.reset();
        if (!role.isEmpty())
            db.ExecuteStatement(QStringLiteral("SET ROLE ") + role);  // a plain name of ours
    };
    // When the watcher cancelled a wait, the give-up text replaces pg_restore's message about the
    // cancelled statement.
    if (!runClient(db.server()->settings(), program, arguments, &message, cancelLongWait))
        return refuse(gaveUp ? lockGiveUpText() : message);
    report.messageBox(Box::Information, QStringLiteral("Информация"),
                      QStringLiteral("База данных успешно восстановлена"));
    report.logLine(QStringLiteral("База данных успешно восстановлена из резервной копии ") +
                       QDir::toNativeSeparators(chosen),
                   LogSuccess);
    return true;
}

// Runs the same job that CompactJob returns, at once through RunHere, so direct and job-based
// compaction share one path.
void Compact(Database& db, const QString& folder, const QString& programTitle,
             MaintenanceReporter& report) {
    maintenance::RunHere(*CompactJob(db, folder, programTitle), report);
}

namespace {

// A command of the server run whole in begin(), on the main thread: its client programs are
// child processes, and the main thread's events go on while they run.
class WholeOnMainThread : public maintenance::Job {
public:
    explicit WholeOnMainThread(std::function<bool(MaintenanceReporter&)> run)
        : m_run(std::move(run)) {}
    // The whole command runs here and its result is kept for programGoesOn. Unlike
    // ServerCompaction, whose begin returns true and whose real step is in work, this begin
    // returns false.
    bool begin(MaintenanceReporter& report) override {
        m_goesOn = m_run(report);
        return false;
    }
    void work(maintenance::WorkControl&) override {}
    void end(MaintenanceReporter&) override {}
    bool cancellable() const override { return false; }
    bool programGoesOn() const override { return m_goesOn; }

private:
    std::function<bool(MaintenanceReporter&)> m_run;
    // Stays true until begin has run.
    bool m_goesOn = true;
};

// VACUUM (ANALYZE) of a big database takes long: it runs on a connection of its own, while the
// store's connection goes on serving polling.
class ServerCompaction : public maintenance::Job {
public:
    // The settings are copied, so work() opens its own connection without touching the store's
    // connection.
    ServerCompaction(const DatabaseSettings& settings, const QString& programTitle)
        : m_settings(settings), m_title(programTitle) {}
    bool begin(MaintenanceReporter&) override { return true; }
    void work(maintenance::WorkControl&) override {
        // The local connection closes when work returns. It is given an empty spool path, so it
        // has no spool file.
        Database own;
        SqlError error;
        if (!own.openServer(m_settings, QString(), &error.message)) {
            m_error = error.message;
            return;
        }
        m_done = own.ExecuteStatement(QStringLiteral("VACUUM (ANALYZE)"), &error);
        // The message is kept whether or not VACUUM succeeded; end() shows it only when m_done is
        // false, whether it came from the open or from VACUUM.
        m_error = error.message;
    }
    void end(MaintenanceReporter& report) override {
        if (m_done) {
            report.logLine(QStringLiteral("Сжатие базы данных успешно завершено"), LogPlain);
            return;
        }
        report.messageBox(Box::Plain, m_title, m_error);
        report.logLine(QStringLiteral("Ошибка при сжатии базы данных"), LogPlain);
    }
    bool cancellable() const override { return false; }

private:
    const DatabaseSettings m_settings;
    const QString m_title;
    QString m_error;
    bool m_done = false;
};

}  // namespace

// `db` is captured by reference and must outlive the job; `folder` is copied. The lambda returns
// true, so a backup, even a failed one, never stops the program.
std::unique_ptr<maintenance::Job> BackupJob(Database& db, const QString& folder) {
    if (!db.isShared()) return maintenance::BackupJob(db, folder);
    return std::make_unique<WholeOnMainThread>([&db, folder](MaintenanceReporter& report) {
        Backup(db, folder, report);
        return true;
    });
}

std::unique_ptr<maintenance::Job> RestoreJob(Database& db, const QString& folder,
                                             const QString& chosen) {
    if (!db.isShared()) return maintenance::RestoreJob(db, folder, chosen);
    return std::make_unique<WholeOnMainThread>([&db, folder, chosen](MaintenanceReporter& report) {
        return Restore(db, folder, chosen, report);
    });
}

std::unique_ptr<maintenance::Job> CompactJob(Database& db, const QString& folder,
                                             const QString& programTitle) {
    if (!db.isShared()) return maintenance::CompactJob(db, folder, programTitle);
    return std::make_unique<ServerCompaction>(db.server()->settings(), programTitle);
}

namespace {

// rows counts rows read from the file; written counts new rows stored; present counts rows skipped
// because their key was already on the server; firstError keeps only the first message.
struct CopyCounts {
    qint64 rows = 0, written = 0, present = 0, failed = 0;
    QString firstError;
};

CopyCounts copyTable(Database& file, Database& server, const QString& table,
                     const std::function<void(const QString&)>& print) {
    CopyCounts n;
    SqlError error;
    auto fail = [&](const QString& message) {
        if (n.firstError.isEmpty()) n.firstError = message;
    };
    // The table counts as made when the server has no table of exactly this name; the file's own
    // definition is then run on the server. If that fails, no writer is made below, so every row
    // read counts as failed.
    const bool made = !server.TableNames().contains(table, Qt::CaseSensitive);
    if (made && !server.ExecuteStatement(file.TableDefinition(table), &error)) fail(error.message);
    auto source =
        file.prepare(QStringLiteral("SELECT * FROM ") + sqldialect::QuoteName(table), &error);
    // Without a source query, failed is set to 1 with no rows counted, so that CopyStore still
    // sees the table as incomplete.
    if (!source) {
        fail(error.message);
        n.failed = 1;
        return n;
    }
    QStringList columns;
    for (int i = 0; i < source->columnCount(); ++i) {
        // A plain column name goes bare, so that it means on the server what it meant in the
        // definition (which names its columns bare as well).
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
        const QString column = source->columnName(i);
        columns << (plain.match(column).hasMatch() ? column : pgdialect::QuoteIdentifier(column));
    }
    // The writer exists only while no error has been recorded. Without it, rows are still read and
    // counted, but only as failed.
    std::optional<pgstore::CopyWriter> writer;
    if (n.firstError.isEmpty()) {
        writer.emplace(*server.server(), table, columns);
        writer->setEmptyTable(made);
        if (!writer->error().message.isEmpty()) {
            fail(writer->error().message);
            writer.reset();
        }
    }
    // Rows go to the server in batches, each stored whole in a transaction of its own, so that
    // a long copy keeps what it wrote if it breaks off.
    constexpr qint64 kBatchRows = 20000;
    bool away = false;
    // The batch size is taken before flushing, so a failed batch counts all its rows as failed. An
    // error marked storeAway stops the reading loop.
    auto flush = [&] {
        const qint64 rows = writer->rows();
        const pgstore::CopyWriter::Outcome out = writer->flush();
        n.written += out.written;
        n.present += out.present;
        if (!out.error.message.isEmpty()) {
            n.failed += rows;
            fail(out.error.message);
            away = away || out.error.storeAway;
        }
    };
    while (!away && source->next()) {
        ++n.rows;
        if (!writer) {
            ++n.failed;
            continue;
        }
        // Values are added in the column order used for the writer's column list: NULL, text as
        // text, anything else as a double.
        for (int i = 0; i < int(columns.size()); ++i) {
            if (source->columnIsNull(i))
                writer->addNull();
            else if (source->columnIsText(i))  // a text stays the text it is ('007', '1e3')
                writer->addText(source->columnText(i));
            else
                writer->addDouble(source->columnDouble(i));
        }
        writer->endRow();
        if (writer->rows() >= kBatchRows) flush();
        // Progress is reported every 100000 rows read, for example after 100000, then after
        // 200000.
        if (n.rows % 100000 == 0)
            print(table + QStringLiteral(": ") + QString::number(n.rows) +
                  QStringLiteral(" строк..."));
    }
    // Flushes the last partial batch, except after the server went away.
    if (writer && !away) flush();
    if (!source->error().isEmpty()) fail(source->error());
    // failed is recomputed from the counts, overriding the running tally. For example, 50000 rows
    // with one failed batch of 20000, 28000 written and 2000 present give failed = 20000.
    n.failed = n.rows - n.written - n.present;
    return n;
}

}  // namespace

namespace {

// A summary table is the build table (compared without case), or any X_S whose X_T the file also
// has (compared with case): 12_S counts only when 12_T exists.
bool isSummaryTable(Database& file, const QString& table) {
    if (table.compare(summaries::BuildTable(), Qt::CaseInsensitive) == 0) return true;
    return table.endsWith(QLatin1String("_S")) &&
           file.TableNames().contains(table.chopped(2) + QStringLiteral("_T"), Qt::CaseSensitive);
}

// Builds the server's hourly summaries of meter `n`. A build that finds them already complete
// prints nothing; a failure prints its reason and returns false.
bool buildSummaries(Database& server, const QString& n,
                    const std::function<void(const QString&)>& print) {
    const summaries::BuildResult built = summaries::Build(server, n);
    if (!built.ok) {
        print(n + QStringLiteral("_S: часовые сводки не построены: ") + built.error);
        return false;
    }
    if (!built.alreadyComplete)
        print(n + QStringLiteral("_S: часовые сводки построены, строк ") +
              QString::number(built.rows) + QStringLiteral(", часов ") +
              QString::number(built.hours));
    return true;
}

}  // namespace

bool CopyStore(Database& file, Database& server, const std::function<void(const QString&)>& print) {
    bool complete = true;
    qint64 total = 0, written = 0, present = 0;
    for (const QString& table : file.TableNames()) {
        // The server keeps its own summaries (its trigger, a build below); the file's would
        // count the copied rows twice.
        if (isSummaryTable(file, table)) continue;
        const CopyCounts n = copyTable(file, server, table, print);
        QString line = table + QStringLiteral(": строк в файле ") + QString::number(n.rows) +
                       QStringLiteral(", записано ") + QString::number(n.written) +
                       QStringLiteral(", уже были на сервере ") + QString::number(n.present);
        if (!n.firstError.isEmpty() || n.failed > 0) {
            complete = false;
            line += QStringLiteral(", не записано ") +
                    QString::number(n.rows - n.written - n.present) + QStringLiteral(": ") +
                    n.firstError;
        }
        print(line);
        // Summaries are built only for a _T table copied without error. A failed build makes the
        // result false, but copying continues with the next table.
        if (table.endsWith(QLatin1String("_T")) && n.firstError.isEmpty())
            complete = buildSummaries(server, table.chopped(2), print) && complete;
        total += n.rows;
        written += n.written;
        present += n.present;
        // The server's state is checked after each table; once it is away, the remaining tables
        // are not tried and the total line is not printed.
        if (server.isAway()) {
            print(QStringLiteral("Сервер базы данных ") + server.location() +
                  QStringLiteral(" недоступен, копирование прервано"));
            return false;
        }
    }
    print(QStringLiteral("Итого: строк в файле ") + QString::number(total) +
          QStringLiteral(", записано ") + QString::number(written) +
          QStringLiteral(", уже были на сервере ") + QString::number(present));
    // Needs both no table error and every row read accounted for, as either written or already
    // present.
    return complete && written + present == total;
}

void SetLockWaitLimit(int ms) {
    // Values below 1, such as 0 or -5, become 1 ms.
    g_lockWaitMs = std::max(1, ms);
}

QString RestoreQuestion(const Database& db) {
    if (!db.isShared()) return QString();
    return QStringLiteral("Восстановление заменит таблицы всех станций на сервере ") +
           db.location() +
           QStringLiteral(
               " таблицами выбранной копии; строки, записанные любой станцией после "
               "её создания, будут потеряны. Продолжить?");
}

QString BackupFileFilter(const Database& db) {
    return db.isShared() ? QStringLiteral("Архивы сервера базы данных (*.pgdump)")
                         : QStringLiteral("Базы данных Access (*.mdb)");
}

bool PrepareServer(Database& db, const QStringList& logins, QString* error) {
    pgstore::Backend* server = db.server();
    if (!server) {
        if (error) *error = QStringLiteral("the store is no database server");
        return false;
    }
    const QString group = QLatin1String(pgstore::Backend::kStationsRole);
    QStringList statements = {
        QStringLiteral("BEGIN"),
        QStringLiteral("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') "
                       "THEN CREATE ROLE %1 NOLOGIN; END IF; END$$")
            .arg(group),
        QStringLiteral("DO $$BEGIN EXECUTE format('GRANT CONNECT, TEMPORARY ON DATABASE %I TO "
                       "%1', current_database()); END$$")
            .arg(group),
        QStringLiteral("GRANT USAGE, CREATE ON SCHEMA public TO %1").arg(group),
        // Tables made before, by whichever login, become the group's.
        QStringLiteral("DO $$DECLARE t regclass; BEGIN FOR t IN SELECT c.oid FROM pg_class c "
                       "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' "
                       "AND c.relkind IN ('r', 'p') LOOP EXECUTE format('ALTER TABLE %s OWNER TO "
                       "%1', t); END LOOP; END$$")
            .arg(group),
        QStringLiteral("ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT ALL ON TABLES TO %1")
            .arg(group),
    };
    for (const QString& login : logins) {
        const QString role = pgdialect::QuoteIdentifier(login);
        // arg(group, role) fills %1 with the group and %2 with the quoted login: the login becomes
        // a member, and tables it creates later give the group all privileges.
        statements << QStringLiteral("GRANT %1 TO %2").arg(group, role)
                   << QStringLiteral(
                          "ALTER DEFAULT PRIVILEGES FOR ROLE %2 IN SCHEMA public GRANT "
                          "ALL ON TABLES TO %1")
                          .arg(group, role);
    }
    statements << QStringLiteral("COMMIT");
    for (const QString& statement : statements) {
        SqlError e;
        if (!server->executeServerText(statement, &e)) {
            server->executeServerText(QStringLiteral("ROLLBACK"), nullptr);
            if (error) *error = e.message;
            return false;
        }
    }
    return true;
}

// Collects the prefixes of table names of at least three characters ending in _T, _H or _D, once
// each. For example, 12_T, 12_H and 7_D give "12" and "7", sorted as text, so "12" comes before
// "7".
QStringList StoredDeviceNumbers(Database& db) {
    QStringList numbers;
    if (!db.isShared()) return numbers;
    for (const QString& table : db.TableNames()) {
        if (table.size() < 3) continue;
        const QString suffix = table.right(2);
        if (suffix != QLatin1String("_T") && suffix != QLatin1String("_H") &&
            suffix != QLatin1String("_D"))
            continue;
        const QString n = table.chopped(2);
        if (!n.isEmpty() && !numbers.contains(n)) numbers << n;
    }
    numbers.sort();
    return numbers;
}

}  // namespace serverstore
