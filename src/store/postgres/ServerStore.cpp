#include "store/postgres/ServerStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>

#include "core/LogSink.h"

#include "store/Database.h"
#include "store/Maintenance.h"
#include "store/SqlDialect.h"

namespace serverstore {

QString SpoolPath(const QString& folder) {
    return QDir(folder).filePath(QStringLiteral("store-spool.txt"));
}

maintenance::OpenResult OpenStore(Database& db, const QString& folder,
                                  const DatabaseSettings& settings, LogSink& log) {
    if (settings.driver.compare(QStringLiteral("SQLite"), Qt::CaseInsensitive) == 0) {
        maintenance::OpenResult opened = maintenance::OpenDatabase(db, folder, log);
        // A locked or full file keeps its rows waiting beside it, as a server away does.
        if (opened.opened) db.setSpool(SpoolPath(folder));
        return opened;
    }
    maintenance::OpenResult result;
    if (!settings.isServer()) {
        // A mistyped driver must not quietly put the measurements into a local file.
        result.message = QStringLiteral("Неизвестный драйвер базы данных \"") + settings.driver +
                         QStringLiteral("\" в [Database] Driver: допустимы SQLite и PostgreSQL");
        return result;
    }
    QString reason;
    result.opened = db.openServer(settings, SpoolPath(folder), &reason);
    if (!result.opened)
        result.message = QStringLiteral("Невозможно подключиться к серверу базы данных ") +
                         settings.serverText() + QStringLiteral(": ") + reason.simplified();
    return result;
}

namespace {

using Box = MaintenanceReporter::Box;

QString stampedArchive(const QString& folder, const QString& prefix) {
    return QDir(folder).filePath(
        prefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd@HH-mm")) +
        QStringLiteral(".pgdump"));
}

// The server's client program `name`: on the search path, else in the server's own folders.
QString clientProgram(const QString& name) {
    QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty()) return found;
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
bool runClient(const DatabaseSettings& s, const QString& program, const QStringList& arguments,
               QString* message) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto set = [&](const char* key, const QString& value) {
        if (!value.isEmpty()) env.insert(QLatin1String(key), value);
    };
    set("PGHOST", s.host);
    set("PGPORT", QString::number(s.port));
    set("PGDATABASE", s.name);
    set("PGUSER", s.user);
    set("PGPASSWORD", s.password);
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    if (!p.waitForStarted() || !p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        if (message) *message = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        if (message && message->isEmpty()) *message = p.errorString();
        return false;
    }
    return true;
}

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
    QFile::remove(partial);
    // Written under a temporary name, so that a file with the backup's name is always whole.
    if (!runClient(db.server()->settings(), program,
                   {QStringLiteral("--format=custom"), QStringLiteral("--no-password"),
                    QStringLiteral("--file=") + partial},
                   message)) {
        QFile::remove(partial);
        return false;
    }
    if (!QFile::rename(partial, target)) {
        QFile::remove(partial);
        *message = QStringLiteral("не удалось переименовать ") + partial;
        return false;
    }
    return true;
}

}  // namespace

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
    const QString safety = stampedArchive(folder, QStringLiteral("Backup/r_backup-"));
    if (!dumpTo(db, safety, &message)) return refuse(message);
    report.logLine(QStringLiteral("Резервная копия базы данных сохранена в файл ") +
                       QDir::toNativeSeparators(safety),
                   LogInfo);
    // One transaction: a restore that fails half-way leaves the server as it was.
    if (!runClient(
            db.server()->settings(), program,
            {QStringLiteral("--clean"), QStringLiteral("--if-exists"), QStringLiteral("--no-owner"),
             QStringLiteral("--single-transaction"), QStringLiteral("--no-password"),
             QStringLiteral("--dbname=") + db.server()->settings().name, chosen},
            &message))
        return refuse(message);
    report.messageBox(Box::Information, QStringLiteral("Информация"),
                      QStringLiteral("База данных успешно восстановлена"));
    report.logLine(QStringLiteral("База данных успешно восстановлена из резервной копии ") +
                       QDir::toNativeSeparators(chosen),
                   LogSuccess);
    return true;
}

void Compact(Database& db, const QString& folder, const QString& programTitle,
             MaintenanceReporter& report) {
    if (!db.isShared()) return maintenance::CompactDatabaseFile(db, folder, programTitle, report);
    SqlError error;
    if (db.ExecuteStatement(QStringLiteral("VACUUM (ANALYZE)"), &error)) {
        report.logLine(QStringLiteral("Сжатие базы данных успешно завершено"), LogPlain);
        return;
    }
    report.messageBox(Box::Plain, programTitle, error.message);
    report.logLine(QStringLiteral("Ошибка при сжатии базы данных"), LogPlain);
}

namespace {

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
    if (!server.TableNames().contains(table, Qt::CaseSensitive) &&
        !server.ExecuteStatement(file.TableDefinition(table), &error))
        fail(error.message);
    auto source =
        file.prepare(QStringLiteral("SELECT * FROM ") + sqldialect::QuoteName(table), &error);
    if (!source) {
        fail(error.message);
        n.failed = 1;
        return n;
    }
    QStringList columns, parameters;
    for (int i = 0; i < source->columnCount(); ++i) {
        // A plain column name goes bare, so that it means on the server what it meant in the
        // definition (which names its columns bare as well).
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
        const QString column = source->columnName(i);
        columns << (plain.match(column).hasMatch() ? column : sqldialect::QuoteName(column));
        parameters << QStringLiteral(":c%1").arg(i);
    }
    std::unique_ptr<SqlCursor> insert;
    if (n.firstError.isEmpty())
        insert = server.prepare(QStringLiteral("INSERT INTO ") + sqldialect::QuoteName(table) +
                                    QStringLiteral(" (") + columns.join(u',') +
                                    QStringLiteral(") VALUES (") + parameters.join(u',') +
                                    QStringLiteral(")"),
                                &error);
    if (!insert) fail(error.message);
    std::vector<QByteArray> names;
    for (const QString& p : parameters) names.push_back(p.toUtf8());
    bool open = insert && server.begin();
    while (source->next()) {
        ++n.rows;
        if (!insert) {
            ++n.failed;
            continue;
        }
        for (int i = 0; i < int(names.size()); ++i) {
            const char* p = names[std::size_t(i)].constData();
            if (source->columnIsNull(i)) {
                insert->bindNull(p);
                continue;
            }
            bool number = false;
            const QString text = source->columnText(i);
            text.toDouble(&number);
            if (number)
                insert->bindDouble(p, source->columnDouble(i));
            else
                insert->bindText(p, text);
        }
        SqlError e;
        if (insert->run(&e)) {
            ++n.written;
        } else if (e.duplicateKey) {
            ++n.present;
        } else {
            ++n.failed;
            fail(e.message);
            if (e.storeAway) break;
        }
        if (n.rows % 10000 == 0 && open) {
            // Short transactions: a long copy keeps what it wrote if it breaks off.
            server.commit();
            open = server.begin();
        }
        if (n.rows % 100000 == 0)
            print(table + QStringLiteral(": ") + QString::number(n.rows) +
                  QStringLiteral(" строк..."));
    }
    if (!source->error().isEmpty()) fail(source->error());
    insert.reset();
    if (open && !server.commit()) {
        fail(QStringLiteral("commit failed"));
        n.failed = n.rows - n.present;
        n.written = 0;
    }
    return n;
}

}  // namespace

bool CopyStore(Database& file, Database& server, const std::function<void(const QString&)>& print) {
    bool complete = true;
    qint64 total = 0, written = 0, present = 0;
    for (const QString& table : file.TableNames()) {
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
        total += n.rows;
        written += n.written;
        present += n.present;
        if (server.isAway()) {
            print(QStringLiteral("Сервер базы данных ") + server.location() +
                  QStringLiteral(" недоступен, копирование прервано"));
            return false;
        }
    }
    print(QStringLiteral("Итого: строк в файле ") + QString::number(total) +
          QStringLiteral(", записано ") + QString::number(written) +
          QStringLiteral(", уже были на сервере ") + QString::number(present));
    return complete && written + present == total;
}

QString BackupFileFilter(const Database& db) {
    return db.isShared() ? QStringLiteral("Архивы сервера базы данных (*.pgdump)")
                         : QStringLiteral("Базы данных Access (*.mdb)");
}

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
