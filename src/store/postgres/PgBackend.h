#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/Settings.h"
#include "store/SqlError.h"

struct pg_conn;
struct pg_result;

namespace pgstore {

// One libpq connection; shared by the store and its open cursors, so that a cursor left over
// from before a reconnection fails cleanly instead of using a closed handle.
struct Connection {
    explicit Connection(pg_conn* c) : handle(c) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    pg_conn* handle;
    bool lost = false;
    int nextStatement = 0;
};

class Backend;

// The rows of one prepared statement on the server, read in the server's binary form.
class Cursor {
public:
    Cursor(Backend& owner, std::shared_ptr<Connection> connection, std::string name,
           QStringList parameters, std::vector<unsigned> parameterTypes, bool conflictSkipped);
    ~Cursor();

    bool bindDouble(const char* name, double value);
    bool bindInt(const char* name, std::int64_t value);
    bool bindText(const char* name, const QString& value);
    bool bindNull(const char* name);
    // Parameters by position (0-based, -1 when there is none), for statements run for many rows.
    int parameterIndex(const char* name) const;
    bool bindDoubleAt(int index, double value);
    bool bindNullAt(int index);
    bool bindTextAt(int index, const QString& value);
    QString columnName(int column) const;
    bool run(SqlError* error);
    void queue();
    std::vector<SqlError> settle();
    bool next();
    double columnDouble(int column) const;
    std::int64_t columnInt(int column) const;
    QString columnText(int column) const;
    bool columnIsNull(int column) const;
    bool columnIsText(int column) const;
    int columnIndex(const QString& name) const;
    int columnCount() const;
    const QString& error() const { return m_error; }

private:
    bool execute(SqlError* error);
    void clearResult();

    Backend& m_owner;
    std::shared_ptr<Connection> m_connection;
    std::string m_name;
    QStringList m_parameters;
    std::vector<unsigned> m_types;
    std::vector<std::string> m_values;
    std::vector<char> m_isSet;
    bool m_conflictSkipped;
    void collect(int results, std::vector<SqlError>* into);
    pg_result* m_result = nullptr;
    int m_queued = 0;  // sent and not yet read back
    std::vector<SqlError> m_outcomes;
    bool m_executed = false;
    int m_row = -1;
    int m_rows = 0;
    QString m_error;
};

// The measurement store on a PostgreSQL server. Reconnects by itself: while the server cannot
// be reached every statement fails with `SqlError::storeAway` set (the rows wait in the store's
// spool, see Database), so that callers stay quiet until the store is back. A failure whose
// connection is gone, or whose SQLSTATE is of class 08 or 57P (or missing), is such an outage.
class Backend {
public:
    using StateHandler = std::function<void(bool available, const QString& text)>;
    using RefusalHandler = std::function<void(const QString& user, const QString& reason)>;

    explicit Backend(DatabaseSettings settings);
    ~Backend();

    bool connect(QString* error);
    QString serverText() const { return m_settings.serverText(); }
    const DatabaseSettings& settings() const { return m_settings; }

    bool execute(const QString& statement, SqlError* error);
    // A statement in the server's own language, not the program's dialect (set-up of the server).
    bool executeServerText(const QString& statement, SqlError* error);
    QStringList tableNames(SqlError* error);
    std::unique_ptr<Cursor> prepare(const QString& statement, SqlError* error);
    bool begin();
    bool commit();
    void rollback();

    bool isAway() const { return m_away; }
    // Whether the connection is inside a transaction (one of ours, or one a typed BEGIN opened).
    bool transactionOpen() const;
    // Ends whatever transaction the connection is in.
    void abandonTransaction();
    void setStateHandler(StateHandler handler) { m_stateHandler = std::move(handler); }
    // Called when the server refuses the login at a reconnection (a password changed, a role
    // gone): once per change of the reason, beside the one line of the state handler.
    void setRefusalHandler(RefusalHandler handler) { m_refusalHandler = std::move(handler); }
    // The first wait before reconnecting; each failed attempt doubles it, up to the longest wait
    // (kMaxRetryMs unless a test sets another), so that a server that stays away does not hold up
    // the program. Reconnection runs on a timer of the owning thread, whether or not the program
    // stores anything meanwhile.
    void setRetryInterval(int ms) { m_firstRetryMs = m_retryMs = ms; }
    void setRetryLimits(int firstMs, int maxMs) {
        setRetryInterval(firstMs);
        m_maxRetryMs = maxMs;
    }
    // How long a connect that makes no progress is waited for before it counts as failed.
    void setConnectGiveUp(int ms) { m_giveUpMs = ms; }
    // The wait before the next reconnection attempt.
    int retryWait() const { return m_retryMs; }
    static constexpr int kMaxRetryMs = 30000;
    static constexpr int kConnectGiveUpMs = 10000;
    // The group role that owns the tables when stations log in with logins of their own; a
    // session of a login that is a member acts as it (see PrepareServer in ServerStore.h).
    static constexpr const char* kStationsRole = "ulm12db_stations";
    // The role the program's sessions act as: the stations' group, or empty for the login.
    const QString& sessionRole() const { return m_sessionRole; }

    // Marks the connection lost (a statement found the server gone).
    void connectionLost(const QString& reason);
    // A connection that works, reconnecting when the wait since the last attempt is over.
    std::shared_ptr<Connection> usable();

    // libpq's connection parameters of the settings, for the server's client programs too.
    static QString describe(pg_conn* c);

private:
    bool reconnectStep();
    void reconnected();
    void scheduleReconnection();
    void reportRefusal(pg_conn* c);
    bool setUpSession(pg_conn* c, QString* error);
    void adopt(pg_conn* c);
    bool createTable(const QString& created, const QString& text, SqlError* error);
    bool runPlain(const char* sql, SqlError* error);
    void failAway(SqlError* error) const;  // the error of a statement without a connection

    DatabaseSettings m_settings;
    std::shared_ptr<Connection> m_connection;
    bool m_away = false;
    bool m_inTransaction = false;
    QElapsedTimer m_lastAttempt;
    int m_firstRetryMs = 2000;
    int m_retryMs = 2000;
    int m_maxRetryMs = kMaxRetryMs;
    int m_giveUpMs = kConnectGiveUpMs;
    QTimer m_retryTimer;    // the next attempt, while the server is away
    QTimer m_connectTimer;  // moves an attempt under way on
    QString m_refusal;      // the last refusal said, so that it is said once
    QString m_sessionRole;
    RefusalHandler m_refusalHandler;
    pg_conn* m_pending = nullptr;  // a reconnection under way
    int m_pendingStatus = 0;
    StateHandler m_stateHandler;
};

// Rows of one table written the server's fastest way: gathered in COPY's text form, then stored
// by flush() in one transaction through a staging table, a row whose key is already there
// counted as present rather than failing the batch. For copying a whole store; values are given
// in the order of `columns` (names as the statement should say them).
class CopyWriter {
public:
    struct Outcome {
        qint64 written = 0, present = 0;
        SqlError error;  // set when the batch was not stored (then nothing of it was)
    };
    CopyWriter(Backend& owner, const QString& table, const QStringList& columns);
    // Empty when the table's columns were found; the reason otherwise.
    const SqlError& error() const { return m_error; }
    void addNull();
    void addDouble(double value);
    void addText(const QString& value);
    void endRow();
    qint64 rows() const { return m_rows; }
    // The table was empty when the copy began (it made it): rows may go straight in.
    void setEmptyTable(bool empty) { m_direct = empty; }
    Outcome flush();

private:
    void field();
    pg_result* copyInto(pg_conn* c, const QString& target, const std::string& data);

    Backend& m_owner;
    QString m_table, m_columns;
    std::vector<unsigned> m_types;
    SqlError m_error;
    std::string m_data;
    qint64 m_rows = 0;
    int m_field = 0;
    bool m_direct = false;
};

// libpq's keyword/value pairs of the settings (empty ones left to libpq's defaults).
std::vector<std::pair<std::string, std::string>> ConnectionParameters(const DatabaseSettings& s);

}  // namespace pgstore
