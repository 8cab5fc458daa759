#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "store/OutageSpool.h"
#include "store/postgres/PgBackend.h"

class LogSink;
class QObject;
class SpoolReplay;
struct sqlite3;
struct sqlite3_stmt;

#include "store/SqlError.h"

class SqlCursor;

// The one database connection of the program: the file base.mdb opened through Qt SQL's SQLite
// driver, with the statement dialect of the program (SqlDialect) and the functions DateValue and
// TimeValue, or a database server. Lives on the main thread; every user of the database shares
// it. Rows the store cannot take when they are made (a server away, a locked file, a full disk)
// wait in its outage spool and are written later by the collector, once and in order.
class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens the file (creating an empty database when it does not exist) and checks that it is
    // one: false with the engine's message when it is not. With `damage`, the file's structure
    // is checked too (the engine's quick check, before anything is written to it); a damaged
    // file is closed again and `damage` says what is wrong.
    bool open(const QString& path, QString* error = nullptr, QString* damage = nullptr);
    void close();
    bool isOpen() const { return m_db != nullptr || m_server != nullptr; }
    const QString& path() const { return m_path; }

    // Runs a statement that returns no rows; its rows, if any, are discarded. A text with more
    // than one statement is refused, so that nothing of it is silently left out.
    bool ExecuteStatement(const QString& statement, SqlError* error = nullptr);
    // Runs every statement of a text in order and stops at the first that fails. A text that
    // would leave a transaction open on the shared connection is rolled back and refused.
    bool ExecuteScript(const QString& text, SqlError* error = nullptr);
    // Whether the connection is inside a transaction, and ending it whoever opened it.
    bool transactionOpen() const;
    void abandonTransaction();
    // Names of user tables and views.
    QStringList TableNames(SqlError* error = nullptr);
    // Whether a user table or view of that name exists, letter case aside: one look at the
    // catalog, where TableNames() reads every name (thousands with hundreds of meters).
    bool hasTable(const QString& name, SqlError* error = nullptr);

    // The statement that creates a table as it stands (file: as written; server: empty).
    QString TableDefinition(const QString& table);
    // A row-returning statement; null with `error` set when it does not prepare.
    std::unique_ptr<SqlCursor> prepare(const QString& statement, SqlError* error = nullptr);

    bool begin();
    bool commit();
    void rollback();

    // A consistent copy of the open database into a new file; fails when `target` exists.
    bool copyTo(const QString& target, SqlError* error = nullptr);

    // The file functions below run on any thread, each on a connection of its own. `keepGoing`,
    // when given, is asked now and then while they work; once it says false they stop, remove
    // what they were writing and fail with the engine's "interrupted".
    using KeepGoing = std::function<bool()>;
    // Whether a file opens as a database of this engine and passes its quick check (checked
    // without changing it). An empty file is no database.
    static bool isDatabaseFile(const QString& path, QString* error = nullptr,
                               const KeepGoing& keepGoing = {});
    // A consistent copy of a database file that is not open here (its own write-ahead log
    // included), written to `target`, which must not exist.
    static bool copyFile(const QString& source, const QString& target, QString* error = nullptr,
                         const KeepGoing& keepGoing = {});
    // A compacted, consistent copy of a database file into `target`, which must not exist: what
    // was committed when the copy began, also while another connection (this program's own)
    // goes on writing to the file.
    static bool compactedCopy(const QString& source, const QString& target,
                              QString* error = nullptr, const KeepGoing& keepGoing = {});

    // While a maintenance command replaces the file, nothing may be written into the file that is
    // about to go: the replay of the spool stops, the collector's rows go to the spool (written
    // into the new file once the hold ends, once and in order) and every other write on this
    // connection fails as a store fault. Not an outage: the store stays available and nothing of
    // it is said in the log. Main thread; the rows need the spool (setSpool).
    void hold();
    void release();
    bool isHeld() const { return m_held; }

    sqlite3* handle() const { return m_db; }

    // The store on a database server instead of the file: connects at once and fails with the
    // server's reason when it cannot. Rows made while the server is away later on wait in the
    // spool at `spoolPath` until it is back.
    bool openServer(const DatabaseSettings& settings, const QString& spoolPath,
                    QString* error = nullptr);
    // Whether the store is shared with other stations (and may hold devices not in our list).
    bool isShared() const { return m_server != nullptr; }
    // Whether the store cannot take rows at the moment (they are being kept in the spool).
    bool isAway() const { return m_down || (m_server && m_server->isAway()); }
    // Called once when the store stops taking rows (false) and once when it takes them again
    // and the spool is written (true), on the main thread.
    void setAvailabilityHandler(std::function<void(bool available, const QString& text)> handler);

    // The outage spool of either store (kept over close and open); none without it.
    void setSpool(const QString& path);
    spool::File* spool() const { return m_spool.get(); }
    // What became of a row offered by the collector.
    enum class RowResult {
        Stored,         // in the store
        AlreadyStored,  // a row with its key was there: this one is not written
        Spooled,        // the store cannot take it now: it waits in the spool
        Lost,           // neither the store nor the spool could take it (said at level 2)
        Refused,        // the store refused the row itself (`error` says why)
    };
    // Stores a row of the collector: behind rows that wait in the spool, else directly; a row the
    // store cannot take for a reason of its own goes to the spool. A missing table is created.
    RowResult storeRow(const spool::Row& row, SqlError* error = nullptr);
    // Rows the store could not take (`reason`) go to the spool; false (said at level 2) when the
    // spool cannot take them either.
    bool spoolRows(const std::vector<spool::Row>& rows, const QString& reason);
    // This program is the collector of the folder: it replays the spool, beside polling, on a
    // connection of its own, and says in `log` what the spool does. Other programs on the folder
    // never touch the spool. Main thread; repeated calls are harmless, and the first `log` (which
    // must live as long as this store) is the one the spool speaks to.
    void collectWith(LogSink& log);
    // Rows the store did not take when they were made (spooled or lost), since the start.
    qint64 writeFailures() const { return m_writeFailures; }
    // The first wait before the replay and the server connection try again (tests shorten it).
    void setRetryInterval(int ms);
    // "host:port/name" of the server or the path of the file, for messages.
    QString location() const;
    pgstore::Backend* server() const { return m_server.get(); }

private:
    bool checkCreate(const QString& statement, SqlError* error);
    void fail(SqlError* error, int code) const;
    bool insertRow(const spool::Row& row, SqlError* error);
    SqlCursor* rowInsert(const spool::Row& row, SqlError* error);
    RowResult spoolRow(const spool::Row& row, const QString& reason);
    void startReplay();
    void markDown(const QString& reason);
    void markUp(const QString& text);
    void serverBack();
    void post(std::function<void()> call);
    void applyHold();

    QString m_connectionName;
    QString m_path;
    sqlite3* m_db = nullptr;
    std::unique_ptr<pgstore::Backend> m_server;
    std::unique_ptr<spool::File> m_spool;
    std::unique_ptr<SpoolReplay> m_replay;
    // The collector's insert of each table, kept from turn to turn: compiled once, with the
    // table's triggers, instead of once a row.
    std::map<std::pair<QString, QString>, std::unique_ptr<SqlCursor>> m_rowInserts;
    std::unique_ptr<QObject> m_mainThread;  // where the replay's news are told
    std::function<void(bool, const QString&)> m_availability;
    LogSink* m_log = nullptr;
    bool m_collecting = false;
    bool m_down = false;
    bool m_held = false;
    bool m_afterHold = false;  // rows held by a maintenance command still wait in the spool
    qint64 m_writeFailures = 0;
    int m_retryMs = 2000;
};

// Steps through the rows of one statement. Parameters are named as in the text (":FromDate").
class SqlCursor {
public:
    explicit SqlCursor(sqlite3_stmt* statement);
    explicit SqlCursor(std::unique_ptr<pgstore::Cursor> onServer);
    ~SqlCursor();
    SqlCursor(const SqlCursor&) = delete;
    SqlCursor& operator=(const SqlCursor&) = delete;

    bool bindDouble(const char* name, double value);
    bool bindInt(const char* name, std::int64_t value);
    bool bindText(const char* name, const QString& value);
    bool bindNull(const char* name);
    // The same by the position of a parameter (from parameterIndex, 0 when there is none), for
    // statements run for many rows.
    int parameterIndex(const char* name) const;
    bool bindDoubleAt(int index, double value);
    bool bindNullAt(int index);
    bool bindTextAt(int index, const QString& value);
    // Runs a statement that returns no rows with the values bound now, then readies it for the
    // next values (the bindings stay until rebound).
    bool run(SqlError* error = nullptr);
    // Like run(), but the engine may send several rows before their outcomes come back (a server
    // then costs one round trip per batch, not per row); settle() gives the outcome of every row
    // queued since the last settle(), in order, an empty message for a stored row.
    void queue();
    std::vector<SqlError> settle();
    // Moves to the next row; false at the end or on an error (then error() says which).
    bool next();
    double columnDouble(int column) const;
    std::int64_t columnInt(int column) const;
    QString columnText(int column) const;
    bool columnIsNull(int column) const;
    // Whether the value is stored as a text ('007' stays '007' when copied), not as a number.
    bool columnIsText(int column) const;
    int columnIndex(const QString& name) const;  // -1 when there is none
    QString columnName(int column) const;
    int columnCount() const;
    const QString& error() const { return m_server ? m_server->error() : m_error; }

private:
    std::unique_ptr<pgstore::Cursor> m_server;
    std::vector<SqlError> m_queued;
    sqlite3_stmt* m_statement;
    QString m_error;
};
