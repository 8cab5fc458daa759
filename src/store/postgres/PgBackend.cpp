/*
 * Runs the program's statements against a PostgreSQL server through libpq, translating the desktop
 * dialect first. Backend holds one shared Connection, drops it when a failure means the server is
 * gone, and rebuilds it without blocking through reconnectStep, which two timers drive; the state
 * handler hears of each loss and each return. Cursor binds named parameters as text, runs a
 * prepared statement with binary results and decodes them by type number, while queue and settle
 * send many rows in pipeline mode. CopyWriter gathers rows in COPY text format, and flush writes
 * each batch in one transaction, straight into the table or through a staging table. failureOf
 * sorts every failure into outage, server refusal, duplicate key or a fault of the row.
 */
#include "store/postgres/PgBackend.h"

#include <libpq-fe.h>
#include <poll.h>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <cmath>
#include <cstring>

#include "store/Database.h"
#include "store/SqlDialect.h"
#include "store/postgres/PgDialect.h"

namespace pgstore {

namespace {

// Type numbers of the server's built-in types (pg_type.oid).
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700;

// Serialises the creation of tables among every station on the server, so that two stations
// preparing the same device at once do not race inside the server's catalogue.
constexpr long long kCreateLock = 0x554C4D3132;

// Reads `bytes` bytes as one unsigned number, most significant byte first, as the server's binary
// format sends them; the bytes 0x01 0x02 give 258.
std::uint64_t bigEndian(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Decodes the server's binary numeric: a header of digit count, weight, sign and display scale,
// then base-10000 digits, the first worth 10000 to the power of the weight. Digit count 2, weight
// 0 and the digits 12 and 3400 give 12 + 3400 / 10000 = 12.34. Fewer than eight bytes give 0.
double numericValue(const char* p, int length) {
    if (length < 8) return 0;
    const int digits = int(bigEndian(p, 2));
    const int weight = std::int16_t(bigEndian(p + 2, 2));
    const int sign = int(bigEndian(p + 4, 2));
    if (sign == 0xC000) return std::nan("");
    double v = 0;
    // The bound on the position keeps both bytes of a digit inside the value, so a short value
    // stops early instead of reading past its end.
    for (int i = 0; i < digits && 8 + 2 * i + 1 < length; ++i)
        v += double(bigEndian(p + 8 + 2 * i, 2)) * std::pow(10000.0, weight - i);
    return sign == 0x4000 ? -v : v;
}

QString messageOf(PGconn* c) {
    return QString::fromUtf8(PQerrorMessage(c)).trimmed();
}

// Sets only the message and the two flags given; storeRefused and tableMissing keep whatever the
// caller's SqlError already held.
void fillError(SqlError* error, const QString& message, bool duplicate = false, bool away = false) {
    if (!error) return;
    error->message = message;
    error->duplicateKey = duplicate;
    error->storeAway = away;
}

// The server's primary message when the result carries one, else the connection's own message,
// which is all a null result or a broken socket leaves.
QString resultMessage(PGresult* r, PGconn* c) {
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return primary ? QString::fromUtf8(primary) : messageOf(c);
}

bool isDuplicate(PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return state && std::strcmp(state, "23505") == 0;
}

// Whether a failure means the server is gone: the connection is down, or the server said so
// (class 08, connection exception; 57P, shut down or crashed), or it said nothing at all (libpq
// fails a statement on a broken socket before PQstatus notices, as after a crash).
bool isOutage(PGresult* r, PGconn* c) {
    if (PQstatus(c) != CONNECTION_OK) return true;
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return !state || std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0;
}

// A refusal for a reason of the server, not of the statement: the same statement succeeds once
// the server is writable again, grants the right, has room, or has the table.
bool isServerRefusal(const char* state) {
    static const char* const kStates[] = {"25006", "42501", "42P01", "55P03", "55006",
                                          "40001", "40P01", "57014", "3D000", "0A000"};
    for (const char* s : kStates)
        if (std::strcmp(state, s) == 0) return true;
    // Insufficient resources, operator intervention, system error, internal error.
    return std::strncmp(state, "53", 2) == 0 || std::strncmp(state, "57", 2) == 0 ||
           std::strncmp(state, "58", 2) == 0 || std::strncmp(state, "XX", 2) == 0;
}

// How a failed statement failed, the server's refusals told apart from the row's own.
SqlError failureOf(PGresult* r, PGconn* c) {
    // The outage test comes first because it is true whenever the result has no SQLSTATE, so below
    // it `state` is never null and the strcmp calls are sound.
    SqlError e;
    e.message = resultMessage(r, c);
    if (isOutage(r, c)) {
        e.storeAway = true;
        return e;
    }
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    e.duplicateKey = std::strcmp(state, "23505") == 0;
    e.storeRefused = isServerRefusal(state);
    // A missing table is also in the refusal list, so callers see storeRefused and tableMissing
    // together for it.
    e.tableMissing = std::strcmp(state, "42P01") == 0;
    return e;
}

void fillFailure(SqlError* error, PGresult* r, PGconn* c) {
    if (error) *error = failureOf(r, c);
}

// The reason given when a statement whose translation skips conflicts changed no row, so callers
// get the same duplicate failure a plain insert would.
const QString kDuplicateMessage =
    QStringLiteral("duplicate key value violates unique constraint (the row is already stored)");

// Installed on every adopted connection, so the server's notices are dropped rather than printed
// by libpq's default processor.
void ignoreNotice(void*, const char*) {}

}  // namespace

// Runs when the last holder lets go: the backend and every cursor share the Connection, so a
// cursor keeps a dropped connection's handle valid until the cursor itself is destroyed.
Connection::~Connection() {
    PQfinish(handle);
}

// Empty settings are left out so libpq falls back on its own defaults for them; the port is always
// added, since a number never gives empty text, and a port of 0 goes out as "0".
std::vector<std::pair<std::string, std::string>> ConnectionParameters(const DatabaseSettings& s) {
    std::vector<std::pair<std::string, std::string>> p;
    auto add = [&](const char* key, const QString& value) {
        if (!value.isEmpty()) p.emplace_back(key, value.toStdString());
    };
    add("host", s.host);
    add("port", QString::number(s.port));
    add("dbname", s.name);
    add("user", s.user);
    add("password", s.password);
    // Bounds the blocking connect; the non-blocking reconnection also has its own give-up time,
    // m_giveUpMs.
    p.emplace_back("connect_timeout", "5");
    p.emplace_back("application_name", "ulm12db");
    p.emplace_back("client_encoding", "UTF8");
    // The program quotes texts for standard strings: a server or database set otherwise must not
    // turn a backslash in a device number into an escape that ends the literal early. Given at
    // start-up, it is also what RESET returns to.
    p.emplace_back("options", "-c standard_conforming_strings=on");
    return p;
}

// The retry timer waits out the back-off before a fresh attempt; the connect timer, every 10 ms,
// moves on an attempt that is already under way.
Backend::Backend(DatabaseSettings settings) : m_settings(std::move(settings)) {
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setTimerType(Qt::PreciseTimer);
    m_retryTimer.callOnTimeout([this] {
        // Nothing to do when a connection is up, or when an attempt is already being driven by the
        // connect timer.
        if (m_connection || m_pending) return;
        const qint64 left = m_retryMs - m_lastAttempt.elapsed();
        // A timer that fired before the back-off ran out, for instance after m_lastAttempt was
        // restarted, waits out the rest instead of attempting now.
        if (left > 0) {
            m_retryTimer.start(int(left));
            return;
        }
        if (reconnectStep()) reconnected();
    });
    m_connectTimer.setInterval(10);
    m_connectTimer.callOnTimeout([this] {
        // The attempt ended elsewhere, adopted or given up, so this timer stops itself.
        if (!m_pending) {
            m_connectTimer.stop();
            return;
        }
        if (reconnectStep()) reconnected();
    });
}

Backend::~Backend() {
    // Only an unfinished attempt is closed here; the adopted connection is closed by Connection's
    // destructor once every holder has let go of it.
    if (m_pending) PQfinish(m_pending);
}

// Wraps a ready handle as the current connection; a fresh session has no transaction open, so the
// flag is reset.
void Backend::adopt(PGconn* c) {
    PQsetNoticeProcessor(c, ignoreNotice, nullptr);
    m_connection = std::make_shared<Connection>(c);
    m_inTransaction = false;
}

namespace {
// The settings as libpq's keyword and value arrays, each ended by a null as libpq wants them.
struct ConnectionKeywords {
    // The pointer arrays point into the strings held in `pairs`, so they stay valid only while
    // this object lives, and it must outlive the libpq call that reads them.
    explicit ConnectionKeywords(const DatabaseSettings& settings)
        : pairs(ConnectionParameters(settings)) {
        for (const auto& [k, v] : pairs) {
            keys.push_back(k.c_str());
            values.push_back(v.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<const char*> keys, values;
};
}  // namespace

namespace {
// The server's reason when it refused the login itself (password, role, access rules), as
// opposed to a server that cannot be reached; empty otherwise.
QString refusalReason(const QString& message) {
    // A login refused for its password, role or access rules is recognised by the message text
    // alone.
    static const QRegularExpression refused(
        QStringLiteral("authentication failed|password|not permitted to log in|no pg_hba\\.conf "
                       "entry|role \"[^\"]*\" does not exist|permission denied for database"),
        QRegularExpression::CaseInsensitiveOption);
    if (!refused.match(message).hasMatch()) return QString();
    const qsizetype fatal = message.indexOf(QLatin1String("FATAL:"));
    // The text after "FATAL:" is kept with its spaces folded, so "FATAL:  password authentication
    // failed for user x" becomes "password authentication failed for user x".
    return (fatal < 0 ? message : message.mid(fatal + 6)).simplified();
}
}  // namespace

void Backend::reportRefusal(PGconn* c) {
    if (!c) return;
    const QString reason = refusalReason(messageOf(c));
    // The same reason is passed on once until reconnected clears it, so retrying against a wrong
    // password does not repeat the report on every attempt.
    if (reason.isEmpty() || reason == m_refusal) return;
    m_refusal = reason;
    // With no user in the settings, the name libpq actually used is shown instead.
    const QString user = m_settings.user.isEmpty() ? QString::fromUtf8(PQuser(c)) : m_settings.user;
    if (m_refusalHandler) m_refusalHandler(user, reason);
}

// The program's own settings of a session: a login that is a member of the stations' group acts
// as the group, so that the tables it creates belong to every station alike.
bool Backend::setUpSession(PGconn* c, QString* error) {
    // The query yields the group's name only when the session's login is a direct member of it;
    // set_config with false switches the role for the whole session, and with no row nothing
    // changes and m_sessionRole becomes empty.
    const QByteArray sql =
        QByteArrayLiteral(
            "SELECT set_config('role', r.rolname, false) FROM pg_roles r JOIN "
            "pg_auth_members m ON m.roleid = r.oid WHERE r.rolname = '") +
        kStationsRole +
        QByteArrayLiteral(
            "' AND m.member = (SELECT oid FROM pg_roles WHERE rolname = session_user)");
    PGresult* r = PQexec(c, sql.constData());
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    // A failure of this query fails the whole login, both in connect and in reconnectStep.
    if (ok)
        m_sessionRole = PQntuples(r) > 0 ? QString::fromUtf8(PQgetvalue(r, 0, 0)) : QString();
    else if (error)
        *error = resultMessage(r, c);
    PQclear(r);
    return ok;
}

// The timer is started for what is left of the back-off, or at once when no attempt was made yet
// or the wait has already passed.
void Backend::scheduleReconnection() {
    if (m_connection || m_pending) return;
    const qint64 left = m_lastAttempt.isValid() ? m_retryMs - m_lastAttempt.elapsed() : 0;
    m_retryTimer.start(int(std::max<qint64>(0, left)));
}

// Moves a reconnection on as far as it goes without waiting, so that polling and the window
// never stand still on a server that does not answer; true once a new connection is up. An
// attempt under way goes on by its own timer until it is through or the give-up time is over.
bool Backend::reconnectStep() {
    // Gives up this attempt: a refused login is reported, the delay doubles up to m_maxRetryMs
    // from at least 1 ms, so a zero delay still grows, and the retry timer is armed. A 500 ms
    // delay becomes 1000 ms, then 2000 ms, until the ceiling.
    auto failed = [this] {
        reportRefusal(m_pending);
        PQfinish(m_pending);
        m_pending = nullptr;
        m_connectTimer.stop();
        m_retryMs = std::min(m_maxRetryMs, std::max(m_retryMs, 1) * 2);
        m_lastAttempt.start();
        scheduleReconnection();
        return false;
    };
    if (!m_pending) {
        // Still within the back-off: no fresh attempt starts, whoever asked for one.
        if (m_lastAttempt.isValid() && m_lastAttempt.elapsed() < m_retryMs) return false;
        m_lastAttempt.start();
        const ConnectionKeywords params(m_settings);
        m_pending = PQconnectStartParams(params.keys.data(), params.values.data(), 0);
        if (!m_pending || PQstatus(m_pending) == CONNECTION_BAD) return failed();
        // The first step starts as if PQconnectPoll had asked to write, as libpq's non-blocking
        // connect begins.
        m_pendingStatus = PGRES_POLLING_WRITING;
        m_connectTimer.start();
    }
    for (;;) {
        if (m_pendingStatus == PGRES_POLLING_OK) {
            if (!setUpSession(m_pending, nullptr)) return failed();
            m_connectTimer.stop();
            adopt(m_pending);
            m_pending = nullptr;
            return true;
        }
        if (m_pendingStatus == PGRES_POLLING_FAILED) return failed();
        // A poll with zero timeout only asks whether the socket is ready in the direction libpq
        // last asked for; it never waits.
        pollfd ready{PQsocket(m_pending),
                     short(m_pendingStatus == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int n = ::poll(&ready, 1, 0);
        // Not ready yet: this call returns and the connect timer tries again, unless the attempt
        // has run longer than m_giveUpMs since it started.
        if (n == 0) return m_lastAttempt.elapsed() > m_giveUpMs ? failed() : false;
        // Ready: libpq takes one more step and the loop checks the new state at once, so several
        // steps can finish within one call.
        m_pendingStatus = PQconnectPoll(m_pending);
    }
}

void Backend::reconnected() {
    // A working connection ends the back-off, so the next outage starts again from the first
    // delay.
    m_retryMs = m_firstRetryMs;
    m_refusal.clear();
    // The store above hears of it and replays what waited in its spool.
    if (m_away) {
        m_away = false;
        if (m_stateHandler) m_stateHandler(true, QString());
    }
}

// The blocking connect, which waits on the server up to the connect timeout; a refused or
// unreachable login leaves libpq's message in `error`, a failed session setup that query's
// message.
bool Backend::connect(QString* error) {
    m_lastAttempt.start();
    const ConnectionKeywords params(m_settings);
    PGconn* c = PQconnectdbParams(params.keys.data(), params.values.data(), 0);
    if (!c || PQstatus(c) != CONNECTION_OK || !setUpSession(c, error)) {
        // Only a failed login writes `error` here; when the login worked but setUpSession failed,
        // its message stays.
        if (error && (!c || PQstatus(c) != CONNECTION_OK))
            *error = c ? messageOf(c) : QStringLiteral("out of memory");
        PQfinish(c);
        return false;
    }
    adopt(c);
    return true;
}

// Marking the shared Connection lost stops every cursor still holding it from using the handle;
// the state handler and the retry are set off only on the first loss, until reconnected clears
// m_away.
void Backend::connectionLost(const QString& reason) {
    if (m_connection) m_connection->lost = true;
    m_connection.reset();
    m_inTransaction = false;
    if (m_away) return;
    m_away = true;
    m_lastAttempt.start();
    scheduleReconnection();
    if (m_stateHandler) m_stateHandler(false, reason);
}

std::shared_ptr<Connection> Backend::usable() {
    // A connection libpq already sees as broken is given up here, then one non-blocking
    // reconnection step is tried; null means the caller must fail now rather than wait for the
    // server.
    if (m_connection && PQstatus(m_connection->handle) == CONNECTION_OK) return m_connection;
    if (m_connection) connectionLost(messageOf(m_connection->handle));
    if (!reconnectStep()) return nullptr;
    reconnected();
    return m_connection;
}

void Backend::failAway(SqlError* error) const {
    fillError(error, QStringLiteral("сервер базы данных недоступен: ") + serverText(), false, true);
}

// Runs a statement without parameters on the current connection and never reconnects; a failure
// that means an outage also drops the connection.
bool Backend::runPlain(const char* sql, SqlError* error) {
    // An earlier statement of the same step may have found the connection lost.
    if (!m_connection) {
        failAway(error);
        return false;
    }
    PGresult* r = PQexec(m_connection->handle, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) {
        const SqlError e = failureOf(r, m_connection->handle);
        if (error) *error = e;
        PQclear(r);
        if (e.storeAway) connectionLost(e.message);
        return false;
    }
    PQclear(r);
    return ok;
}

// The text goes to the server as it stands, with no translation from the desktop dialect.
bool Backend::executeServerText(const QString& statement, SqlError* error) {
    if (!usable()) {
        failAway(error);
        return false;
    }
    return runPlain(statement.toUtf8().constData(), error);
}

bool Backend::execute(const QString& statement, SqlError* error) {
    // A blank statement fails before any translation or connection, with a fixed message.
    if (statement.trimmed().isEmpty()) {
        fillError(error, QStringLiteral("Command text was not set for the command object."));
        return false;
    }
    const pgdialect::Translation t = pgdialect::Translate(statement);
    if (!t.error.isEmpty()) {
        fillError(error, t.error);
        return false;
    }
    auto away = [&] {
        failAway(error);
        return false;
    };
    // Translation errors are reported before the connection is checked, so they come out the same
    // whether or not the server is up.
    if (!usable()) return away();
    // A CREATE TABLE is recognised in the original text, not the translated one, and goes through
    // createTable so that stations creating the same table at once do not collide.
    const QString created = sqldialect::CreatedTableName(statement);
    if (!created.isEmpty()) {
        const bool ok = createTable(created, t.text, error);
        // createTable may have lost the connection midway; then the outage is reported instead of
        // its own result.
        if (!m_connection) return away();
        return ok;
    }
    const QByteArray sql = t.text.toUtf8();
    PGresult* r = PQexec(m_connection->handle, sql.constData());
    const ExecStatusType status = PQresultStatus(r);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    // An outage drops the connection and is reported as the store being away; any other failure is
    // sorted by failureOf below.
    if (!ok && isOutage(r, m_connection->handle)) {
        const QString reason = resultMessage(r, m_connection->handle);
        PQclear(r);
        connectionLost(reason);
        return away();
    }
    if (!ok) {
        fillFailure(error, r, m_connection->handle);
    } else if (t.conflictSkipped && std::strcmp(PQcmdTuples(r), "0") == 0) {
        fillError(error, kDuplicateMessage, true);
        ok = false;
    }
    PQclear(r);
    return ok;
}

bool Backend::createTable(const QString& created, const QString& text, SqlError* error) {
    // Inside a caller's transaction the table is created within it and the caller commits;
    // otherwise this call opens and closes a transaction of its own.
    const bool own = !m_inTransaction;
    if (own && !runPlain("BEGIN", error)) return false;
    auto finish = [&](bool ok) {
        // No commit or rollback is tried when runPlain has already dropped the connection.
        if (own && m_connection) runPlain(ok ? "COMMIT" : "ROLLBACK", nullptr);
        return ok;
    };
    const QByteArray lock =
        QByteArrayLiteral("SELECT pg_advisory_xact_lock(") + QByteArray::number(kCreateLock) + ')';
    // The advisory lock is held until the transaction ends, so a second station creating a table
    // waits here and afterwards finds the first one's table in the list below.
    if (!runPlain(lock.constData(), error)) return finish(false);
    // The server tells names apart by letter case; the program's tables do not, in any alphabet.
    for (const QString& existing : tableNames(error)) {
        // The exact name already there counts as success, so two stations preparing the same
        // device both succeed.
        if (existing == created) return finish(true);  // another station was first: harmless
        // A name that differs only in letter case would be the same table to the program, so it is
        // refused rather than created beside the other.
        if (existing.compare(created, Qt::CaseInsensitive) == 0) {
            fillError(error, QStringLiteral("table %1 already exists").arg(existing));
            return finish(false);
        }
    }
    const QByteArray sql = text.toUtf8();
    if (!runPlain(sql.constData(), error)) return finish(false);
    return finish(true);
}

// Lists the tables, views, partitioned tables and materialised views of the current schema, sorted
// by byte value so the order does not depend on the server's collation.
QStringList Backend::tableNames(SqlError* error) {
    QStringList names;
    if (!usable()) {
        failAway(error);
        return names;
    }
    PGresult* r = PQexec(m_connection->handle,
                         "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
                         "c.relnamespace WHERE n.nspname = current_schema() AND c.relkind IN "
                         "('r','v','p','m') ORDER BY c.relname COLLATE \"C\"");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        for (int i = 0; i < PQntuples(r); ++i) names << QString::fromUtf8(PQgetvalue(r, i, 0));
    } else {
        fillFailure(error, r, m_connection->handle);
        if (isOutage(r, m_connection->handle))
            connectionLost(resultMessage(r, m_connection->handle));
    }
    PQclear(r);
    return names;
}

// Prepares the translated text under a name unique on that connection and asks the server for each
// parameter's type, so numbers can later be bound in the form their column expects.
std::unique_ptr<Cursor> Backend::prepare(const QString& statement, SqlError* error) {
    if (statement.trimmed().isEmpty()) {
        fillError(error, QStringLiteral("Command text was not set for the command object."));
        return nullptr;
    }
    const pgdialect::Translation t = pgdialect::Translate(statement);
    if (!t.error.isEmpty()) {
        fillError(error, t.error);
        return nullptr;
    }
    auto connection = usable();
    if (!connection) {
        failAway(error);
        return nullptr;
    }
    // Names count up from the Connection's own counter, so they start over on a new connection;
    // each is freed by DEALLOCATE when its Cursor is destroyed.
    const std::string name = "ulm" + std::to_string(++connection->nextStatement);
    const QByteArray sql = t.text.toUtf8();
    PGresult* r = PQprepare(connection->handle, name.c_str(), sql.constData(),
                            int(t.parameters.size()), nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        const SqlError e = failureOf(r, connection->handle);
        if (error) *error = e;
        PQclear(r);
        if (e.storeAway) connectionLost(e.message);
        return nullptr;
    }
    PQclear(r);
    // Types stay 0 when the description fails; numberText then writes full doubles for those
    // parameters.
    std::vector<unsigned> types(t.parameters.size(), 0);
    if (!t.parameters.isEmpty()) {
        PGresult* d = PQdescribePrepared(connection->handle, name.c_str());
        if (PQresultStatus(d) == PGRES_COMMAND_OK)
            for (int i = 0; i < PQnparams(d) && i < int(types.size()); ++i)
                types[i] = PQparamtype(d, i);
        PQclear(d);
    }
    return std::make_unique<Cursor>(*this, connection, name, t.parameters, std::move(types),
                                    t.conflictSkipped);
}

// m_inTransaction follows only the BEGIN, COMMIT and ROLLBACK sent here; transactionOpen asks
// libpq instead, which also sees transactions opened by other text.
bool Backend::begin() {
    if (!usable()) return false;
    SqlError e;
    m_inTransaction = runPlain("BEGIN", &e);
    return m_inTransaction;
}

bool Backend::commit() {
    // The flag is cleared before COMMIT runs, so it is false whether or not the commit succeeds.
    if (!m_connection || !m_inTransaction) return false;
    m_inTransaction = false;
    SqlError e;
    return runPlain("COMMIT", &e);
}

void Backend::rollback() {
    if (!m_connection || !m_inTransaction) return;
    m_inTransaction = false;
    runPlain("ROLLBACK", nullptr);
}

bool Backend::transactionOpen() const {
    // libpq's view counts a transaction opened by text run through execute or executeServerText,
    // and one in which a statement failed stays open until rolled back.
    return m_connection && PQtransactionStatus(m_connection->handle) != PQTRANS_IDLE;
}

// Rolls back whatever libpq sees as open, even when the flag was never set.
void Backend::abandonTransaction() {
    if (!transactionOpen()) return;
    m_inTransaction = false;
    runPlain("ROLLBACK", nullptr);
}

// ---------------------------------------------------------------------------------------------

Cursor::Cursor(Backend& owner, std::shared_ptr<Connection> connection, std::string name,
               QStringList parameters, std::vector<unsigned> parameterTypes, bool conflictSkipped)
    : m_owner(owner),
      m_connection(std::move(connection)),
      m_name(std::move(name)),
      m_parameters(std::move(parameters)),
      m_types(std::move(parameterTypes)),
      m_values(m_parameters.size()),
      m_isSet(m_parameters.size(), 0),
      m_conflictSkipped(conflictSkipped) {}

// An open pipeline is drained first, since a plain statement cannot be sent while pipeline mode is
// on; on a lost connection nothing at all is sent.
Cursor::~Cursor() {
    clearResult();
    if (!m_connection->lost && PQpipelineStatus(m_connection->handle) != PQ_PIPELINE_OFF) settle();
    if (!m_connection->lost && PQstatus(m_connection->handle) == CONNECTION_OK) {
        const std::string sql = "DEALLOCATE " + m_name;
        PQclear(PQexec(m_connection->handle, sql.c_str()));
    }
}

// Also clears m_executed, so the next call of next runs the statement again with the current
// bindings.
void Cursor::clearResult() {
    if (m_result) PQclear(m_result);
    m_result = nullptr;
    m_executed = false;
    m_row = -1;
    m_rows = 0;
}

int Cursor::parameterIndex(const char* name) const {
    // A leading colon is optional and letter case does not matter, so ":Station" and "station"
    // find the same parameter; an unknown name gives -1 and the bind returns false.
    const QLatin1String wanted(*name == ':' ? name + 1 : name);
    for (int i = 0; i < m_parameters.size(); ++i)
        if (m_parameters[i].compare(wanted, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

bool Cursor::bindDouble(const char* name, double value) {
    return bindDoubleAt(parameterIndex(name), value);
}

namespace {
// The server's text of a number for a column of `type`: a date-time, a whole number, or every
// digit of the double.
std::string numberText(unsigned type, double value) {
    // Date-time columns get pgdialect's date-time text for the value; whole-number columns get it
    // rounded half away from zero, 2.5 becoming 3 and -2.5 becoming -3.
    if (type == kTimestamp || type == kTimestampTz || type == kDate)
        return pgdialect::TimestampText(value).toStdString();
    if (type == kInt2 || type == kInt4 || type == kInt8) return std::to_string(std::llround(value));
    char text[40];
    // Seventeen significant digits let the server read back exactly the same double.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}
}  // namespace

bool Cursor::bindDoubleAt(int i, double value) {
    // m_types holds one entry per parameter, so this is the same range check as in the other
    // binds.
    if (i < 0 || i >= int(m_types.size())) return false;
    m_values[i] = numberText(m_types[i], value);
    m_isSet[i] = 1;
    return true;
}

bool Cursor::bindInt(const char* name, std::int64_t value) {
    const int i = parameterIndex(name);
    if (i < 0) return false;
    // Integers go out as decimal text whatever the column's type, and the server converts them.
    m_values[i] = std::to_string(value);
    m_isSet[i] = 1;
    return true;
}

bool Cursor::bindText(const char* name, const QString& value) {
    return bindTextAt(parameterIndex(name), value);
}

bool Cursor::bindTextAt(int i, const QString& value) {
    if (i < 0 || i >= int(m_values.size())) return false;
    // Text goes out as UTF-8, exactly as given; as a parameter it needs no quoting.
    m_values[i] = value.toStdString();
    m_isSet[i] = 1;
    return true;
}

bool Cursor::bindNull(const char* name) {
    return bindNullAt(parameterIndex(name));
}

bool Cursor::bindNullAt(int i) {
    if (i < 0 || i >= int(m_isSet.size())) return false;
    // A null is a parameter not marked set: execute passes a null pointer for it, and its old text
    // stays in m_values unused.
    m_isSet[i] = 0;
    return true;
}

QString Cursor::columnName(int column) const {
    // Before the statement has run, the names come from the server's description of the prepared
    // statement, asked anew on each call.
    PGresult* d = m_result ? m_result : PQdescribePrepared(m_connection->handle, m_name.c_str());
    const QString name = column < PQnfields(d) ? QString::fromUtf8(PQfname(d, column)) : QString();
    if (d != m_result) PQclear(d);
    return name;
}

// Each run drops the previous result first; results are asked for in binary, the last argument 1,
// which the column readers decode by type number.
bool Cursor::execute(SqlError* error) {
    clearResult();
    // A connection already lost is not touched: the failure is reported as the store being away.
    if (m_connection->lost) {
        m_error = QStringLiteral("сервер базы данных недоступен: ") + m_owner.serverText();
        fillError(error, m_error, false, true);
        return false;
    }
    std::vector<const char*> values(m_values.size());
    for (size_t i = 0; i < m_values.size(); ++i)
        values[i] = m_isSet[i] ? m_values[i].c_str() : nullptr;
    m_result = PQexecPrepared(m_connection->handle, m_name.c_str(), int(values.size()),
                              values.data(), nullptr, nullptr, 1);
    const ExecStatusType status = PQresultStatus(m_result);
    m_executed = true;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        // A command such as INSERT has no rows, so next then finds none.
        m_rows = PQntuples(m_result);
        return true;
    }
    const SqlError e = failureOf(m_result, m_connection->handle);
    m_error = e.message;
    if (error) *error = e;
    // An outage drops the backend's connection; this cursor keeps its handle but sees it as lost
    // from now on.
    if (e.storeAway) m_owner.connectionLost(m_error);
    return false;
}

// For statements run for their effect alone: the result is dropped at once.
bool Cursor::run(SqlError* error) {
    bool ok = execute(error);
    if (ok && m_conflictSkipped && std::strcmp(PQcmdTuples(m_result), "0") == 0) {
        fillError(error, kDuplicateMessage, true);
        ok = false;
    }
    clearResult();
    return ok;
}

// Rows go out in pipeline mode and their outcomes are read back a batch at a time, so that
// neither side's buffers can fill while the other waits.
void Cursor::queue() {
    // Every 256 rows the pipeline is synchronised and the outcomes are read back, so at most that
    // many results wait unread.
    constexpr int kBatch = 256;
    PGconn* c = m_connection->handle;
    if (m_connection->lost) {
        m_outcomes.push_back(
            {QStringLiteral("сервер базы данных недоступен: ") + m_owner.serverText(), false,
             true});
        return;
    }
    // When pipeline mode cannot be entered, the row runs on its own and its outcome is stored at
    // once, empty on success, so m_outcomes still gains one entry for this row.
    if (PQpipelineStatus(c) == PQ_PIPELINE_OFF && !PQenterPipelineMode(c)) {
        SqlError e;
        run(&e);
        m_outcomes.push_back(e.message.isEmpty() && !e.duplicateKey ? SqlError{} : e);
        return;
    }
    std::vector<const char*> values(m_values.size());
    for (size_t i = 0; i < m_values.size(); ++i)
        values[i] = m_isSet[i] ? m_values[i].c_str() : nullptr;
    // Parameters go out as text and results come back as text; only each result's status is read.
    if (!PQsendQueryPrepared(c, m_name.c_str(), int(values.size()), values.data(), nullptr, nullptr,
                             0)) {
        // A row that could not be sent gets an outage entry, which settle turns into a dropped
        // connection.
        m_outcomes.push_back({resultMessage(nullptr, c), false, true});
        return;
    }
    if (++m_queued >= kBatch) {
        PQpipelineSync(c);
        collect(m_queued, &m_outcomes);
        m_queued = 0;
    }
}

// Reads `results` outcomes in sending order, one per queued row, then discards results up to the
// synchronisation point.
void Cursor::collect(int results, std::vector<SqlError>* into) {
    PGconn* c = m_connection->handle;
    for (int k = 0; k < results; ++k) {
        PGresult* r = PQgetResult(c);
        SqlError e;
        if (!r) {
            // No result where one is owed: the connection is taken as broken.
            e = {resultMessage(nullptr, c), false, true};
        } else {
            const ExecStatusType status = PQresultStatus(r);
            // After one row fails, the server skips every later row up to the sync, and each of
            // those gets this message instead of a reason of its own.
            if (status == PGRES_PIPELINE_ABORTED)
                e.message = QStringLiteral("not stored: an earlier row of the batch failed");
            else if (status != PGRES_COMMAND_OK)
                e = failureOf(r, c);
            else if (m_conflictSkipped && std::strcmp(PQcmdTuples(r), "0") == 0)
                e = {kDuplicateMessage, true, false};
            PQclear(r);
            while ((r = PQgetResult(c)) != nullptr) PQclear(r);  // the end of this query
        }
        into->push_back(e);
    }
    // The synchronisation point closes the batch.
    for (PGresult* r; (r = PQgetResult(c)) != nullptr;) {
        const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (sync) break;
    }
}

// Sends the rows still queued, leaves pipeline mode and returns one outcome per queued row in
// order; the first outage among them drops the backend's connection once.
std::vector<SqlError> Cursor::settle() {
    PGconn* c = m_connection->handle;
    if (m_queued > 0) {
        PQpipelineSync(c);
        collect(m_queued, &m_outcomes);
        m_queued = 0;
    }
    if (PQpipelineStatus(c) != PQ_PIPELINE_OFF) PQexitPipelineMode(c);
    for (const SqlError& e : m_outcomes)
        if (e.storeAway) {
            m_owner.connectionLost(e.message);
            break;
        }
    return std::exchange(m_outcomes, {});
}

bool Cursor::next() {
    // The first call runs the statement with the current bindings; every later call only moves on
    // to the next row.
    if (!m_executed && !execute(nullptr)) return false;
    if (!m_result) return false;
    return ++m_row < m_rows;
}

double Cursor::columnDouble(int column) const {
    // Before the first next, after the last row, or on a null, the value is 0.
    if (!m_result || m_row < 0 || m_row >= m_rows || PQgetisnull(m_result, m_row, column)) return 0;
    const char* p = PQgetvalue(m_result, m_row, column);
    switch (PQftype(m_result, column)) {
        case kFloat8: {
            // After bigEndian the eight bytes form the double's bit pattern in the machine's
            // order, which memcpy reinterprets as the value.
            const std::uint64_t bits = bigEndian(p, 8);
            double v;
            std::memcpy(&v, &bits, 8);
            return v;
        }
        case kFloat4: {
            const auto bits = std::uint32_t(bigEndian(p, 4));
            float v;
            std::memcpy(&v, &bits, 4);
            return v;
        }
        case kTimestamp:
        case kTimestampTz:
            // Microseconds counted from the server's epoch, turned into the program's date number
            // by pgdialect.
            return pgdialect::OleFromServerMicroseconds(std::int64_t(bigEndian(p, 8)));
        case kDate:
            // The server sends a day count from its own epoch; the constant moves that count onto
            // the program's day numbering.
            return 36526.0 + double(std::int32_t(bigEndian(p, 4)));
        case kNumeric:
            return numericValue(p, PQgetlength(m_result, m_row, column));
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
        case kBool:
            return double(columnInt(column));
        default:
            // Other types are read as text, as the text types' binary form is; anything that does
            // not read as a number gives 0.
            return QString::fromUtf8(p, PQgetlength(m_result, m_row, column)).toDouble();
    }
}

std::int64_t Cursor::columnInt(int column) const {
    if (!m_result || m_row < 0 || m_row >= m_rows || PQgetisnull(m_result, m_row, column)) return 0;
    const char* p = PQgetvalue(m_result, m_row, column);
    switch (PQftype(m_result, column)) {
        case kInt8:
            return std::int64_t(bigEndian(p, 8));
        case kInt4:
            return std::int32_t(bigEndian(p, 4));
        case kOid:
            return std::uint32_t(bigEndian(p, 4));
        case kInt2:
            return std::int16_t(bigEndian(p, 2));
        case kBool:
            // A boolean is one byte, non-zero for true.
            return p[0] ? 1 : 0;
        default:
            // Floats, numerics, dates and text are rounded to the nearest whole number, 2.5 giving
            // 3; columnDouble sends only whole-number types back here, and those are decoded
            // above, so the two never call each other in a loop.
            return std::llround(columnDouble(column));
    }
}

QString Cursor::columnText(int column) const {
    if (!m_result || m_row < 0 || m_row >= m_rows || PQgetisnull(m_result, m_row, column))
        return QString();
    switch (PQftype(m_result, column)) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
        case kBool:
            return QString::number(columnInt(column));
        case kFloat4:
        case kFloat8:
        case kNumeric:
        case kTimestamp:
        case kTimestampTz:
        case kDate:
            // Fifteen significant digits, so a date-time comes back as its date number written out
            // as text.
            return QString::number(columnDouble(column), 'g', 15);
        default:
            // A text type's binary form is its UTF-8 bytes, taken with the given length since a
            // binary value need not end in a zero byte.
            return QString::fromUtf8(PQgetvalue(m_result, m_row, column),
                                     PQgetlength(m_result, m_row, column));
    }
}

bool Cursor::columnIsNull(int column) const {
    return !m_result || m_row < 0 || m_row >= m_rows || PQgetisnull(m_result, m_row, column);
}

// False on a null, so a null text column does not count as text.
bool Cursor::columnIsText(int column) const {
    if (columnIsNull(column)) return false;
    switch (PQftype(m_result, column)) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
        case kBool:
        case kFloat4:
        case kFloat8:
        case kNumeric:
        case kTimestamp:
        case kTimestampTz:
        case kDate:
            return false;
        default:
            return true;
    }
}

int Cursor::columnCount() const {
    // Not run yet: the count comes from the server's description; once run but failed, it is 0.
    if (!m_result && !m_executed) {
        PGresult* d = PQdescribePrepared(m_connection->handle, m_name.c_str());
        const int n = PQresultStatus(d) == PGRES_COMMAND_OK ? PQnfields(d) : 0;
        PQclear(d);
        return n;
    }
    return m_result ? PQnfields(m_result) : 0;
}

int Cursor::columnIndex(const QString& name) const {
    // Before the first row the description of the prepared statement names the columns.
    PGresult* d = m_result;
    bool own = false;
    if (!d) {
        d = PQdescribePrepared(m_connection->handle, m_name.c_str());
        own = true;
    }
    int found = -1;
    // The first name matching without regard to case wins; -1 when none does.
    for (int i = 0; i < PQnfields(d) && found < 0; ++i)
        if (name.compare(QString::fromUtf8(PQfname(d, i)), Qt::CaseInsensitive) == 0) found = i;
    if (own) PQclear(d);
    return found;
}

// ---------------------------------------------------------------------------------------------

CopyWriter::CopyWriter(Backend& owner, const QString& table, const QStringList& columns)
    : m_owner(owner), m_table(pgdialect::QuoteIdentifier(table)), m_columns(columns.join(u',')) {
    // The columns are joined as given, without quoting, while the table's name is quoted; a query
    // for no rows learns each column's type in order, so addDouble can write every number the way
    // its column wants.
    auto connection = owner.usable();
    if (!connection) {
        m_error = {QStringLiteral("сервер базы данных недоступен: ") + owner.serverText(), false,
                   true};
        return;
    }
    const QByteArray sql = (QStringLiteral("SELECT ") + m_columns + QStringLiteral(" FROM ") +
                            m_table + QStringLiteral(" LIMIT 0"))
                               .toUtf8();
    PGresult* r = PQexec(connection->handle, sql.constData());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        for (int i = 0; i < PQnfields(r); ++i) m_types.push_back(PQftype(r, i));
    } else {
        // The failure is kept in m_error; it counts as an outage only when the connection itself
        // is down.
        m_error = {resultMessage(r, connection->handle), false,
                   PQstatus(connection->handle) != CONNECTION_OK};
    }
    PQclear(r);
}

void CopyWriter::field() {
    // A tab goes before every field of a row except the first.
    if (m_field++ > 0) m_data += '\t';
}

void CopyWriter::addNull() {
    field();
    // The COPY text format's mark for a null.
    m_data += "\\N";
}

void CopyWriter::addDouble(double value) {
    // The type is read before field advances m_field, so it belongs to this field's column; past
    // the known columns it is 0 and the full double is written.
    const unsigned type = m_field < int(m_types.size()) ? m_types[std::size_t(m_field)] : 0;
    field();
    m_data += numberText(type, value);
}

void CopyWriter::addText(const QString& value) {
    field();
    // Backslash, tab, newline and carriage return are escaped so they can neither end a field or
    // row early nor start an escape; every other byte goes as it is.
    for (const char c : value.toStdString()) {
        switch (c) {
            case '\\':
                m_data += "\\\\";
                break;
            case '\t':
                m_data += "\\t";
                break;
            case '\n':
                m_data += "\\n";
                break;
            case '\r':
                m_data += "\\r";
                break;
            default:
                m_data += c;
        }
    }
}

void CopyWriter::endRow() {
    m_data += '\n';
    m_field = 0;
    ++m_rows;
}

// The gathered rows go into a staging table by COPY and from there into the table, skipping keys
// already there, all in one transaction: the batch is stored whole or not at all.
// COPY of `data` into `target`; null when it went in, else the failed result (or a null
// result with the connection's message in it).
PGresult* CopyWriter::copyInto(PGconn* c, const QString& target, const std::string& data) {
    const QByteArray copy = (QStringLiteral("COPY ") + target + QStringLiteral(" (") + m_columns +
                             QStringLiteral(") FROM STDIN"))
                                .toUtf8();
    // Anything other than the copy-in state means the command was refused before any row went out.
    PGresult* r = PQexec(c, copy.constData());
    if (PQresultStatus(r) != PGRES_COPY_IN)
        return r ? r : PQmakeEmptyPGresult(c, PGRES_FATAL_ERROR);
    PQclear(r);
    // All rows go in one buffer followed by the end of data; a send failure yields an empty fatal
    // result carrying the connection's message.
    if (PQputCopyData(c, data.data(), int(data.size())) != 1 || PQputCopyEnd(c, nullptr) != 1)
        return PQmakeEmptyPGresult(c, PGRES_FATAL_ERROR);
    r = PQgetResult(c);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) return r;
    PQclear(r);
    while ((r = PQgetResult(c)) != nullptr) PQclear(r);
    return nullptr;
}

// A table the copy made itself takes the rows straight in (its fastest way); a key found there
// after all (another station wrote meanwhile) sends that batch, and every later one, the way of
// the staging table.
CopyWriter::Outcome CopyWriter::flush() {
    Outcome out;
    // Rows and data are taken out of the writer first, so a failed batch is gone from it either
    // way and is not sent again with the next one.
    const qint64 rows = std::exchange(m_rows, 0);
    const std::string data = std::exchange(m_data, {});
    // No rows: nothing is sent and nothing is counted.
    if (rows == 0) return out;
    auto connection = m_owner.usable();
    if (!connection) {
        out.error = {QStringLiteral("сервер базы данных недоступен: ") + m_owner.serverText(),
                     false, true};
        return out;
    }
    PGconn* c = connection->handle;
    auto clear = [&](PGresult* r) {
        PQclear(r);
        while ((r = PQgetResult(c)) != nullptr) PQclear(r);
    };
    // On an outage the connection is dropped; otherwise the aborted transaction is rolled back so
    // the session can take the next statement.
    auto failed = [&](PGresult* r) {
        out.error = failureOf(r, c);
        clear(r);
        if (out.error.storeAway)
            m_owner.connectionLost(out.error.message);
        else
            PQclear(PQexec(c, "ROLLBACK"));
        return out;
    };
    auto command = [&](const QString& sql) {
        PGresult* r = PQexec(c, sql.toUtf8().constData());
        if (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK) {
            PQclear(r);
            return static_cast<PGresult*>(nullptr);
        }
        return r ? r : PQmakeEmptyPGresult(c, PGRES_FATAL_ERROR);
    };
    // The straight path copies into the table itself; a duplicate key aborts the whole copy, which
    // is then rolled back and the same data sent through the staging table.
    if (m_direct) {
        PGresult* r = command(QStringLiteral("BEGIN"));
        if (!r) r = copyInto(c, m_table, data);
        if (!r) r = command(QStringLiteral("COMMIT"));
        if (!r) {
            out.written = rows;
            return out;
        }
        // Only a duplicate key sends the batch the other way; any other failure ends the flush.
        if (!isDuplicate(r)) return failed(r);
        clear(r);
        PQclear(PQexec(c, "ROLLBACK"));
        m_direct = false;
    }
    // The staging table has the target's columns and types but no rows and no constraints, and is
    // dropped when the transaction ends, so each flush makes it anew.
    PGresult* r =
        command(QStringLiteral("BEGIN; CREATE TEMP TABLE ulm_copy ON COMMIT DROP AS "
                               "SELECT ") +
                m_columns + QStringLiteral(" FROM ") + m_table + QStringLiteral(" LIMIT 0"));
    if (!r) r = copyInto(c, QStringLiteral("ulm_copy"), data);
    if (r) return failed(r);
    const QByteArray move = (QStringLiteral("INSERT INTO ") + m_table + QStringLiteral(" (") +
                             m_columns + QStringLiteral(") SELECT ") + m_columns +
                             QStringLiteral(" FROM ulm_copy ON CONFLICT DO NOTHING"))
                                .toUtf8();
    r = PQexec(c, move.constData());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) return failed(r);
    const qint64 written = std::atoll(PQcmdTuples(r));
    PQclear(r);
    if ((r = command(QStringLiteral("COMMIT")))) return failed(r);
    out.written = written;
    // Skipped rows are reported as present: of 100 rows, 3 of them with keys already stored,
    // written is 97 and present is 3.
    out.present = rows - written;
    return out;
}

// The connection's current message, trimmed of surrounding blanks.
QString Backend::describe(pg_conn* c) {
    return messageOf(c);
}

}  // namespace pgstore
