#include "store/Database.h"

#include <algorithm>

#include <sqlite3.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QUuid>
#include <utility>

#include "core/LogSink.h"
#include "core/OleDate.h"
#include "store/Schema.h"
#include "store/SpoolReplay.h"
#include "store/SqlDialect.h"

namespace {

// DateValue('dd.MM.yyyy') and TimeValue('HH:mm:ss'): the date-time as days since 30 December 1899
// and the time of day as a fraction, so DateValue(d)+TimeValue(t) is the stored date-time to the
// second. A text that does not parse is an error, as in the desktop engine.
void dateValue(sqlite3_context* ctx, int, sqlite3_value** args) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    double v = 0;
    if (!text || !oledate::parseDate(QString::fromUtf8(text), &v)) {
        sqlite3_result_error(ctx, "Data type mismatch in criteria expression (DateValue).", -1);
        return;
    }
    sqlite3_result_double(ctx, v);
}

void timeValue(sqlite3_context* ctx, int, sqlite3_value** args) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    double v = 0;
    if (!text || !oledate::parseTime(QString::fromUtf8(text), &v)) {
        sqlite3_result_error(ctx, "Data type mismatch in criteria expression (TimeValue).", -1);
        return;
    }
    sqlite3_result_double(ctx, v);
}

QString messageOf(sqlite3* db) {
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// How a statement on the file failed: a file that is locked, read-only, full or cannot be read
// refuses it for a reason of its own, and so does a missing table; a key already stored is the
// row's own.
SqlError failureOf(sqlite3* db, int code) {
    SqlError e;
    e.message = db ? messageOf(db) : QStringLiteral("Database is closed");
    e.duplicateKey = code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE;
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL:
        case SQLITE_PERM:
            e.storeRefused = true;
            break;
        default:
            e.tableMissing = e.message.startsWith(QLatin1String("no such table"));
            e.storeRefused = e.tableMissing;
    }
    return e;
}

// The engine's quick check: the structure of every page, without the slower index comparison.
// False with the first problem it names.
bool quickCheck(sqlite3* db, QString* problem) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr) != SQLITE_OK) {
        *problem = messageOf(db);
        return false;
    }
    QString first;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        first = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    else
        first = messageOf(db);
    sqlite3_finalize(st);
    if (first == QLatin1String("ok")) return true;
    *problem = first;
    return false;
}

void registerFunctions(sqlite3* db) {
    sqlite3_create_function_v2(db, "DateValue", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               dateValue, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "TimeValue", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               timeValue, nullptr, nullptr, nullptr);
}

int askKeepGoing(void* keepGoing) {
    return (*static_cast<const Database::KeepGoing*>(keepGoing))() ? 0 : 1;
}

// The engine asks `keepGoing` every few thousand of its steps; a false interrupts the statement.
void watchWith(sqlite3* db, const Database::KeepGoing& keepGoing) {
    if (keepGoing)
        sqlite3_progress_handler(db, 20000, askKeepGoing,
                                 const_cast<Database::KeepGoing*>(&keepGoing));
}

}  // namespace

Database::Database()
    : m_connectionName(QStringLiteral("ADOConnection-") + QUuid::createUuid().toString()),
      m_mainThread(std::make_unique<QObject>()) {}

Database::~Database() {
    close();
}

bool Database::open(const QString& path, QString* error, QString* damage) {
    close();
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        if (error) *error = QStringLiteral("SQLite driver not available");
        return false;
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(path);
        if (!db.open()) {
            if (error) *error = db.lastError().text();
            QSqlDatabase::removeDatabase(m_connectionName);
            return false;
        }
        m_db = *static_cast<sqlite3* const*>(db.driver()->handle().data());
    }
    m_path = path;
    registerFunctions(m_db);
    sqlite3_busy_timeout(m_db, 5000);
    // The first statement is where a file that is no database shows itself. WAL keeps every
    // committed turn whole through a crash of the program.
    SqlError e;
    if (damage) {
        damage->clear();
        if (!quickCheck(m_db, damage)) {
            if (error) *error = *damage;
            close();
            return false;
        }
    }
    if (!ExecuteStatement(QStringLiteral("PRAGMA journal_mode=WAL"), &e) ||
        !ExecuteStatement(QStringLiteral("PRAGMA synchronous=NORMAL"), &e) ||
        !ExecuteStatement(QStringLiteral("SELECT count(*) FROM sqlite_master"), &e)) {
        if (error) *error = e.message;
        close();
        return false;
    }
    if (m_held) applyHold();  // the new file of a restore or compaction, before the hold ends
    if (m_collecting) startReplay();  // reopened after a restore, say
    return true;
}

void Database::close() {
    m_replay.reset();      // its connection goes with the store's
    m_rowInserts.clear();  // a statement left unfinalised would keep the file open
    m_down = false;
    m_server.reset();
    if (!m_db) return;
    m_db = nullptr;
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

void Database::fail(SqlError* error, int code) const {
    if (!error) return;
    *error = failureOf(m_db, code);
    if (m_held && (code & 0xFF) == SQLITE_READONLY)
        error->message = QStringLiteral(
            "Запись в базу данных отложена: файл базы данных "
            "сжимается или восстанавливается");
}

void Database::hold() {
    if (m_held) return;
    m_held = true;
    // Ended (and waited for) before anything copies the file: what it wrote is in the copy.
    m_replay.reset();
    applyHold();
}

void Database::applyHold() {
    // The engine refuses every write of this connection, whoever makes it and however it was
    // prepared, as a read-only file (a store fault); reading goes on.
    if (m_db) sqlite3_exec(m_db, "PRAGMA query_only=ON", nullptr, nullptr, nullptr);
}

void Database::release() {
    if (!m_held) return;
    m_held = false;
    m_afterHold = m_spool && m_spool->pending();
    if (m_db) sqlite3_exec(m_db, "PRAGMA query_only=OFF", nullptr, nullptr, nullptr);
    if (m_collecting) startReplay();  // what was held goes into the file now
}

bool Database::checkCreate(const QString& statement, SqlError* error) {
    // The desktop engine compares table names without regard to letter case in every alphabet;
    // SQLite does so for Latin letters only.
    const QString created = sqldialect::CreatedTableName(statement);
    if (created.isEmpty()) return true;
    for (const QString& existing : TableNames())
        if (existing.compare(created, Qt::CaseInsensitive) == 0) {
            if (error) *error = {QStringLiteral("table %1 already exists").arg(existing), false};
            return false;
        }
    return true;
}

bool Database::ExecuteStatement(const QString& statement, SqlError* error) {
    if (m_server) return m_server->execute(statement, error);
    if (!m_db) {
        if (error) *error = {QStringLiteral("Database is closed"), false};
        return false;
    }
    if (statement.trimmed().isEmpty()) {
        if (error)
            *error = {QStringLiteral("Command text was not set for the command object."), false};
        return false;
    }
    if (sqldialect::SplitStatements(statement).size() > 1) {
        if (error) *error = {QStringLiteral("Characters found after end of SQL statement."), false};
        return false;
    }
    if (!checkCreate(statement, error)) return false;
    const QByteArray sql = sqldialect::Translate(statement).toUtf8();
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        fail(error, rc);
        return false;
    }
    if (!st) {  // only a comment or blanks
        if (error)
            *error = {QStringLiteral("Command text was not set for the command object."), false};
        return false;
    }

    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        fail(error, sqlite3_extended_errcode(m_db));
        sqlite3_finalize(st);
        return false;
    }
    sqlite3_finalize(st);
    return true;
}

QStringList Database::TableNames(SqlError* error) {
    if (m_server) return m_server->tableNames(error);
    QStringList names;
    auto cursor =
        prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table','view') "
                               "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"),
                error);
    if (!cursor) return names;
    while (cursor->next()) names << cursor->columnText(0);
    return names;
}

bool Database::hasTable(const QString& name, SqlError* error) {
    // The catalog folds the case of Latin letters only; other names are compared here.
    const bool latin =
        std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 128; });
    if (!latin) {
        const QStringList names = TableNames(error);
        return std::any_of(names.begin(), names.end(), [&](const QString& t) {
            return t.compare(name, Qt::CaseInsensitive) == 0;
        });
    }
    auto cursor = prepare(
        m_server ? QStringLiteral("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
                                  "c.relnamespace WHERE n.nspname = current_schema() AND c.relkind "
                                  "IN ('r','v','p','m') AND lower(c.relname) = lower(:Name)")
                 // The engine's schema in memory, not a scan of sqlite_master (whose rows hold
                 // every table's and trigger's text).
                 : QStringLiteral("SELECT 1 FROM pragma_table_info(:Name) LIMIT 1"),
        error);
    if (!cursor) return false;
    cursor->bindText(":Name", name);
    if (cursor->next()) return true;
    if (error && !cursor->error().isEmpty()) *error = {cursor->error(), false};
    return false;
}

std::unique_ptr<SqlCursor> Database::prepare(const QString& statement, SqlError* error) {
    if (m_server) {
        auto onServer = m_server->prepare(statement, error);
        return onServer ? std::make_unique<SqlCursor>(std::move(onServer)) : nullptr;
    }
    if (!m_db) {
        if (error) *error = {QStringLiteral("Database is closed"), false};
        return nullptr;
    }
    const QByteArray sql = sqldialect::Translate(statement).toUtf8();
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK || !st) {
        fail(error, rc);
        if (error && !st && rc == SQLITE_OK)
            error->message = QStringLiteral("Command text was not set for the command object.");
        return nullptr;
    }
    return std::make_unique<SqlCursor>(st);
}

bool Database::begin() {
    if (m_server) return m_server->begin();
    return ExecuteStatement(QStringLiteral("BEGIN"));
}
bool Database::commit() {
    if (m_server) return m_server->commit();
    return ExecuteStatement(QStringLiteral("COMMIT"));
}
void Database::rollback() {
    if (m_server) return m_server->rollback();
    if (m_db && !sqlite3_get_autocommit(m_db)) ExecuteStatement(QStringLiteral("ROLLBACK"));
}

bool Database::copyTo(const QString& target, SqlError* error) {
    if (m_server) {
        if (error) *error = {QStringLiteral("the store is on a server, not in a file"), false};
        return false;
    }
    if (QFile::exists(target)) {
        if (error) *error = {QStringLiteral("output file already exists"), false};
        return false;
    }
    QString quoted = target;
    quoted.replace(u'\'', QStringLiteral("''"));
    return ExecuteStatement(QStringLiteral("VACUUM INTO '") + quoted + u'\'', error);
}

bool Database::transactionOpen() const {
    if (m_server) return m_server->transactionOpen();
    return m_db && !sqlite3_get_autocommit(m_db);
}

void Database::abandonTransaction() {
    if (m_server) return m_server->abandonTransaction();
    rollback();
}

bool Database::ExecuteScript(const QString& text, SqlError* error) {
    if (!isOpen()) {
        if (error) *error = {QStringLiteral("Database is closed"), false};
        return false;
    }
    // The server runs every statement of a text itself and knows its own quoting (function
    // bodies between dollar signs, say); the file engine is given one statement at a time.
    const QStringList statements = m_server ? QStringList{text} : sqldialect::SplitStatements(text);
    if (statements.isEmpty()) return ExecuteStatement(text, error);
    const bool wasAutocommit = !transactionOpen();
    for (const QString& statement : statements)
        if (!ExecuteStatement(statement, error)) {
            if (wasAutocommit) abandonTransaction();
            return false;
        }
    if (wasAutocommit && transactionOpen()) {
        // The poll thread's storage steps run on this connection: an open transaction would
        // swallow them and lose them at the end of the run.
        abandonTransaction();
        if (error)
            *error = {QStringLiteral("A transaction may not stay open; it was rolled back."),
                      false};
        return false;
    }
    return true;
}

namespace {

// Opens a file read-only for checking or copying; null with the reason when it does not open as
// a database of this engine.
sqlite3* openReadOnly(const QString& path, QString* error) {
    const QFileInfo info(path);
    if (!info.isFile()) {
        if (error) *error = QStringLiteral("not a file");
        return nullptr;
    }
    if (info.size() == 0) {
        if (error) *error = QStringLiteral("the file is empty");
        return nullptr;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        if (error) *error = db ? messageOf(db) : QStringLiteral("cannot open");
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// The source of a copy, opened read-only; null with the reason when it does not open or when the
// copy's file is there already.
sqlite3* openCopySource(const QString& source, const QString& target, QString* error) {
    if (QFile::exists(target)) {
        if (error) *error = QStringLiteral("output file already exists");
        return nullptr;
    }
    return openReadOnly(source, error);
}

}  // namespace

bool Database::isDatabaseFile(const QString& path, QString* error, const KeepGoing& keepGoing) {
    sqlite3* db = openReadOnly(path, error);
    if (!db) return false;
    watchWith(db, keepGoing);
    QString problem;
    const bool ok = quickCheck(db, &problem);
    if (!ok && error) *error = problem;
    sqlite3_close(db);
    return ok;
}

bool Database::copyFile(const QString& source, const QString& target, QString* error,
                        const KeepGoing& keepGoing) {
    sqlite3* from = openCopySource(source, target, error);
    if (!from) return false;
    sqlite3* to = nullptr;
    bool ok = sqlite3_open_v2(target.toUtf8().constData(), &to,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
        // In slices when it may be stopped: the source is no file this program writes, so the
        // copy never has to begin again.
        int rc = SQLITE_OK;
        bool stopped = false;
        while (backup && rc == SQLITE_OK && !stopped) {
            rc = sqlite3_backup_step(backup, keepGoing ? 1024 : -1);
            stopped = rc == SQLITE_OK && keepGoing && !keepGoing();
        }
        ok = backup && rc == SQLITE_DONE;
        sqlite3_backup_finish(backup);
        if (!ok && error)
            *error = stopped ? QString::fromUtf8(sqlite3_errstr(SQLITE_INTERRUPT)) : messageOf(to);
        // The copy is one file: a later rename takes all of it.
        ok = ok &&
             sqlite3_exec(to, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
    } else if (error) {
        *error = to ? messageOf(to) : QStringLiteral("cannot create the copy");
    }
    sqlite3_close(to);
    sqlite3_close(from);
    if (!ok) {
        QFile::remove(target);
        QFile::remove(target + QStringLiteral("-journal"));
    }
    return ok;
}

bool Database::compactedCopy(const QString& source, const QString& target, QString* error,
                             const KeepGoing& keepGoing) {
    sqlite3* from = openCopySource(source, target, error);
    if (!from) return false;
    // Indexes on the program's own functions are rebuilt by the copy.
    registerFunctions(from);
    sqlite3_busy_timeout(from, 5000);
    watchWith(from, keepGoing);
    QString quoted = target;
    quoted.replace(u'\'', QStringLiteral("''"));
    const QByteArray sql = (QStringLiteral("VACUUM INTO '") + quoted + u'\'').toUtf8();
    const bool ok = sqlite3_exec(from, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok && error) *error = messageOf(from);
    sqlite3_close(from);
    if (!ok) {
        QFile::remove(target);
        QFile::remove(target + QStringLiteral("-journal"));
    }
    return ok;
}

SqlCursor::SqlCursor(sqlite3_stmt* statement) : m_statement(statement) {}
SqlCursor::SqlCursor(std::unique_ptr<pgstore::Cursor> onServer)
    : m_server(std::move(onServer)), m_statement(nullptr) {}
SqlCursor::~SqlCursor() {
    sqlite3_finalize(m_statement);
}

bool SqlCursor::bindDouble(const char* name, double value) {
    if (m_server) return m_server->bindDouble(name, value);
    const int index = sqlite3_bind_parameter_index(m_statement, name);
    return index > 0 && sqlite3_bind_double(m_statement, index, value) == SQLITE_OK;
}

bool SqlCursor::bindInt(const char* name, std::int64_t value) {
    if (m_server) return m_server->bindInt(name, value);
    const int index = sqlite3_bind_parameter_index(m_statement, name);
    return index > 0 && sqlite3_bind_int64(m_statement, index, value) == SQLITE_OK;
}

bool SqlCursor::bindText(const char* name, const QString& value) {
    if (m_server) return m_server->bindText(name, value);
    const int index = sqlite3_bind_parameter_index(m_statement, name);
    const QByteArray bytes = value.toUtf8();
    return index > 0 && sqlite3_bind_text(m_statement, index, bytes.constData(), int(bytes.size()),
                                          SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SqlCursor::bindNull(const char* name) {
    if (m_server) return m_server->bindNull(name);
    const int index = sqlite3_bind_parameter_index(m_statement, name);
    return index > 0 && sqlite3_bind_null(m_statement, index) == SQLITE_OK;
}

int SqlCursor::parameterIndex(const char* name) const {
    if (m_server) return m_server->parameterIndex(name) + 1;
    return sqlite3_bind_parameter_index(m_statement, name);
}

bool SqlCursor::bindDoubleAt(int index, double value) {
    if (m_server) return m_server->bindDoubleAt(index - 1, value);
    return index > 0 && sqlite3_bind_double(m_statement, index, value) == SQLITE_OK;
}

bool SqlCursor::bindNullAt(int index) {
    if (m_server) return m_server->bindNullAt(index - 1);
    return index > 0 && sqlite3_bind_null(m_statement, index) == SQLITE_OK;
}

bool SqlCursor::bindTextAt(int index, const QString& value) {
    if (m_server) return m_server->bindTextAt(index - 1, value);
    const QByteArray bytes = value.toUtf8();
    return index > 0 && sqlite3_bind_text(m_statement, index, bytes.constData(), int(bytes.size()),
                                          SQLITE_TRANSIENT) == SQLITE_OK;
}

QString SqlCursor::columnName(int column) const {
    if (m_server) return m_server->columnName(column);
    return QString::fromUtf8(sqlite3_column_name(m_statement, column));
}

QString Database::TableDefinition(const QString& table) {
    if (m_server || !m_db) return QString();
    sqlite3_stmt* st = nullptr;
    QString definition;
    if (sqlite3_prepare_v2(m_db, "SELECT sql FROM sqlite_master WHERE name = ?1", -1, &st,
                           nullptr) == SQLITE_OK) {
        const QByteArray name = table.toUtf8();
        sqlite3_bind_text(st, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            definition =
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    return definition;
}

void SqlCursor::queue() {
    if (m_server) return m_server->queue();
    SqlError e;
    if (!run(&e) && e.message.isEmpty()) e.message = QStringLiteral("failed");
    m_queued.push_back(e);
}

std::vector<SqlError> SqlCursor::settle() {
    if (m_server) return m_server->settle();
    return std::exchange(m_queued, {});
}

bool SqlCursor::run(SqlError* error) {
    if (m_server) return m_server->run(error);
    int rc;
    while ((rc = sqlite3_step(m_statement)) == SQLITE_ROW) {
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok && error) {
        sqlite3* db = sqlite3_db_handle(m_statement);
        *error = failureOf(db, sqlite3_extended_errcode(db));
    }
    sqlite3_reset(m_statement);
    return ok;
}

bool SqlCursor::next() {
    if (m_server) return m_server->next();
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE)
        m_error = QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(m_statement)));
    return false;
}

double SqlCursor::columnDouble(int column) const {
    if (m_server) return m_server->columnDouble(column);
    return sqlite3_column_double(m_statement, column);
}
std::int64_t SqlCursor::columnInt(int column) const {
    if (m_server) return m_server->columnInt(column);
    return sqlite3_column_int64(m_statement, column);
}
QString SqlCursor::columnText(int column) const {
    if (m_server) return m_server->columnText(column);
    return QString::fromUtf8(
        reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column)));
}
bool SqlCursor::columnIsNull(int column) const {
    if (m_server) return m_server->columnIsNull(column);
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}
bool SqlCursor::columnIsText(int column) const {
    if (m_server) return m_server->columnIsText(column);
    return sqlite3_column_type(m_statement, column) == SQLITE_TEXT;
}
int SqlCursor::columnCount() const {
    if (m_server) return m_server->columnCount();
    return sqlite3_column_count(m_statement);
}
int SqlCursor::columnIndex(const QString& name) const {
    if (m_server) return m_server->columnIndex(name);
    for (int i = 0; i < columnCount(); ++i)
        if (name.compare(QString::fromUtf8(sqlite3_column_name(m_statement, i)),
                         Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

bool Database::openServer(const DatabaseSettings& settings, const QString& spoolPath,
                          QString* error) {
    close();
    auto server = std::make_unique<pgstore::Backend>(settings);
    if (!server->connect(error)) return false;
    m_server = std::move(server);
    m_server->setRetryInterval(m_retryMs);
    m_server->setStateHandler([this](bool available, const QString& text) {
        if (available)
            serverBack();
        else
            markDown(text);
    });
    m_path.clear();
    if (!spoolPath.isEmpty()) setSpool(spoolPath);
    if (m_collecting) startReplay();
    return true;
}

void Database::setAvailabilityHandler(
    std::function<void(bool available, const QString& text)> handler) {
    m_availability = std::move(handler);
}

QString Database::location() const {
    return m_server ? m_server->serverText() : m_path;
}

// ---------------------------------------------------------------------------------------------
// The outage spool.

void Database::setSpool(const QString& path) {
    if (m_spool && m_spool->path() == path) return;
    m_replay.reset();
    m_spool = path.isEmpty() ? nullptr : std::make_unique<spool::File>(path);
    if (m_collecting) startReplay();
}

void Database::setRetryInterval(int ms) {
    m_retryMs = ms;
    if (m_server) m_server->setRetryInterval(ms);
}

void Database::post(std::function<void()> call) {
    QMetaObject::invokeMethod(m_mainThread.get(), std::move(call), Qt::QueuedConnection);
}

void Database::markDown(const QString& reason) {
    if (m_down) return;
    m_down = true;
    if (m_availability) m_availability(false, reason);
}

void Database::markUp(const QString& text) {
    if (!m_down) return;
    m_down = false;
    if (m_availability) m_availability(true, text);
}

void Database::serverBack() {
    // Rows waiting in the spool are the replay's: the store is back for good once they are in.
    if (m_replay && m_spool && m_spool->pending()) {
        m_replay->wake();
        return;
    }
    markUp(QStringLiteral("очередь пуста"));
}

void Database::collectWith(LogSink& log) {
    // The first log stays for the whole run: the replay says things long after the call, and a
    // later caller may pass a wrapper that lives only for its turn.
    if (!m_log) m_log = &log;
    if (m_collecting) return;
    m_collecting = true;
    startReplay();
}

void Database::startReplay() {
    if (!m_spool || m_replay || !isOpen() || m_held) return;
    SpoolReplay::Opener open;
    if (m_server) {
        const DatabaseSettings settings = m_server->settings();
        open = [settings](Database& db, QString* error) {
            return db.openServer(settings, QString(), error);
        };
    } else {
        const QString path = m_path;
        open = [path](Database& db, QString* error) { return db.open(path, error); };
    }
    SpoolReplay::Events events;
    const QString spoolPath = QDir::toNativeSeparators(m_spool->path());
    const QString setAsidePath = QDir::toNativeSeparators(m_spool->setAsidePath());
    events.waiting = [this](const QString& reason) {
        post([this, reason] {
            markDown(reason);
            // Each new reason once: a server back read-only or without rights says why the
            // rows still wait.
            if (m_log)
                m_log->AddLogLine(QStringLiteral("Строки очереди базы данных ждут записи: ") +
                                      reason.simplified(),
                                  LogInfo);
        });
    };
    events.drained = [this](qint64 written, qint64 present) {
        post([this, written, present] {
            QString text = QStringLiteral("записано строк из очереди: %1").arg(written);
            if (present) text += QStringLiteral(", уже были в базе данных: %1").arg(present);
            // Rows held by a maintenance command were never late: nothing to tell.
            const bool held = std::exchange(m_afterHold, false);
            if (m_down)
                markUp(text);
            else if (m_log && written + present > 0 && !held)
                m_log->AddLogLine(QStringLiteral("Очередь базы данных записана: ") + text,
                                  LogPlain);
        });
    };
    events.setAside = [this, spoolPath, setAsidePath](const QString& why) {
        post([this, spoolPath, setAsidePath, why] {
            if (m_log)
                m_log->AddLogLine(QStringLiteral("Строка очереди ") + spoolPath +
                                      QStringLiteral(" не записана в базу данных (") + why +
                                      QStringLiteral("), она перенесена в ") + setAsidePath,
                                  LogError);
        });
    };
    m_replay =
        std::make_unique<SpoolReplay>(*m_spool, std::move(open), std::move(events), m_retryMs);
}

namespace {
QString createStatementFor(const spool::Row& row) {
    if (row.table == QLatin1String("_T")) return schema::CreateCurrentTable(row.device);
    if (row.table == QLatin1String("_H")) return schema::CreateHourlyTable(row.device);
    return schema::CreateDailyTable(row.device);
}
}  // namespace

SqlCursor* Database::rowInsert(const spool::Row& row, SqlError* error) {
    const auto key = std::make_pair(row.device, row.table);
    auto it = m_rowInserts.find(key);
    if (it != m_rowInserts.end()) return it->second.get();
    auto cursor = prepare(spool::InsertStatement(row.device, row.table), error);
    if (!cursor) return nullptr;
    return (m_rowInserts[key] = std::move(cursor)).get();
}

bool Database::insertRow(const spool::Row& row, SqlError* error) {
    const auto key = std::make_pair(row.device, row.table);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SqlCursor* insert = rowInsert(row, error);
        if (insert) {
            insert->bindDoubleAt(insert->parameterIndex(":Stamp"), spool::StampValue(row));
            for (int c = 0; c < row.values.size(); ++c)
                insert->bindDoubleAt(
                    insert->parameterIndex(QStringLiteral(":c%1").arg(c).toLatin1().constData()),
                    row.values[c].toDouble());
            if (insert->run(error)) return true;
            if (error->duplicateKey) return false;
            // A statement of a connection that was lost, or of a table dropped since, is made
            // again for the next row.
            m_rowInserts.erase(key);
        }
        if (attempt > 0 || !error->tableMissing) return false;
        // A server that came back empty, or a table dropped by hand: made again, then the row. A
        // meter without a number has no tables: its row is refused for itself.
        SqlError created;
        if (row.device.isEmpty() ||
            (!ExecuteStatement(createStatementFor(row), &created) && !created.storeFault())) {
            error->storeRefused = error->tableMissing = false;
            return false;
        }
    }
    return false;
}

Database::RowResult Database::storeRow(const spool::Row& row, SqlError* error) {
    SqlError e;
    // Rows that wait go first: a row never overtakes an older one of its table. While the file is
    // held, every row waits.
    if (m_held || (m_spool && m_spool->pending())) return spoolRow(row, QString());
    if (insertRow(row, &e)) {
        if (m_down && !m_server) markUp(QStringLiteral("очередь пуста"));
        return RowResult::Stored;
    }
    if (error) *error = e;
    if (e.duplicateKey) return RowResult::AlreadyStored;
    if (!e.storeFault()) return RowResult::Refused;
    return spoolRow(row, e.message);
}

Database::RowResult Database::spoolRow(const spool::Row& row, const QString& reason) {
    return spoolRows({row}, reason) ? RowResult::Spooled : RowResult::Lost;
}

bool Database::spoolRows(const std::vector<spool::Row>& rows, const QString& reason) {
    if (rows.empty()) return true;
    // Rows held by a maintenance command wait by design, and so do those that queue behind them
    // until they are written: no failure of the store, no outage.
    const bool byHold = m_held || (m_afterHold && !m_down && reason.isEmpty());
    if (!byHold) m_writeFailures += qint64(rows.size());
    // A server connection that is still reconnecting said so when it was lost; the replay may
    // have found the server back since.
    if (!reason.isEmpty() && !m_held && !(m_server && m_server->isAway())) markDown(reason);
    QString why = QStringLiteral("нет очереди");
    if (m_spool && m_spool->append(rows, &why)) {
        if (m_replay) m_replay->wake();
        return true;
    }
    if (byHold) m_writeFailures += qint64(rows.size());
    if (m_log) {
        const spool::Row& first = rows.front();
        m_log->AddLogLine(
            QStringLiteral("Диск заполнен или недоступен: строки прибора ") + first.device +
                QStringLiteral(" за ") + first.date + u' ' + first.time +
                QStringLiteral(" (строк: %1) не записаны ни в базу данных, ни в очередь ")
                    .arg(rows.size()) +
                (m_spool ? QDir::toNativeSeparators(m_spool->path()) : QString()) +
                QStringLiteral(": ") + why,
            LogError);
    }
    return false;
}
