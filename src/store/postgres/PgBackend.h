#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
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
    QString columnName(int column) const;
    bool run(SqlError* error);
    void queue();
    std::vector<SqlError> settle();
    bool next();
    double columnDouble(int column) const;
    std::int64_t columnInt(int column) const;
    QString columnText(int column) const;
    bool columnIsNull(int column) const;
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

    explicit Backend(DatabaseSettings settings);
    ~Backend();

    bool connect(QString* error);
    QString serverText() const { return m_settings.serverText(); }
    const DatabaseSettings& settings() const { return m_settings; }

    bool execute(const QString& statement, SqlError* error);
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
    // The first wait before reconnecting; each failed attempt doubles it, up to kMaxRetryMs, so
    // that a server that stays away does not hold up the program at every statement.
    void setRetryInterval(int ms) { m_firstRetryMs = m_retryMs = ms; }
    static constexpr int kMaxRetryMs = 30000;

    // Marks the connection lost (a statement found the server gone).
    void connectionLost(const QString& reason);
    // A connection that works, reconnecting when the wait since the last attempt is over.
    std::shared_ptr<Connection> usable();

    // libpq's connection parameters of the settings, for the server's client programs too.
    static QString describe(pg_conn* c);

private:
    bool reconnectStep();
    void adopt(pg_conn* c);
    bool createTable(const QString& created, const QString& text, SqlError* error);
    bool runPlain(const char* sql, SqlError* error);

    DatabaseSettings m_settings;
    std::shared_ptr<Connection> m_connection;
    bool m_away = false;
    bool m_inTransaction = false;
    QElapsedTimer m_lastAttempt;
    int m_firstRetryMs = 2000;
    int m_retryMs = 2000;
    pg_conn* m_pending = nullptr;  // a reconnection under way
    int m_pendingStatus = 0;
    StateHandler m_stateHandler;
};

// libpq's keyword/value pairs of the settings (empty ones left to libpq's defaults).
std::vector<std::pair<std::string, std::string>> ConnectionParameters(const DatabaseSettings& s);

}  // namespace pgstore
