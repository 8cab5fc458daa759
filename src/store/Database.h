#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

// How a statement failed.
struct SqlError {
    QString message;            // the engine's message
    bool duplicateKey = false;  // a row with the same key exists
};

class SqlCursor;

// The one database connection of the program: the file base.mdb opened through Qt SQL's SQLite
// driver, with the statement dialect of the program (SqlDialect) and the functions DateValue and
// TimeValue. Lives on the main thread; every user of the database shares it.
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
    bool isOpen() const { return m_db != nullptr; }
    const QString& path() const { return m_path; }

    // Runs a statement that returns no rows; its rows, if any, are discarded. A text with more
    // than one statement is refused, so that nothing of it is silently left out.
    bool ExecuteStatement(const QString& statement, SqlError* error = nullptr);
    // Runs every statement of a text in order and stops at the first that fails. A text that
    // would leave a transaction open on the shared connection is rolled back and refused.
    bool ExecuteScript(const QString& text, SqlError* error = nullptr);
    // Names of user tables and views.
    QStringList TableNames(SqlError* error = nullptr);

    // A row-returning statement; null with `error` set when it does not prepare.
    std::unique_ptr<SqlCursor> prepare(const QString& statement, SqlError* error = nullptr);

    bool begin();
    bool commit();
    void rollback();

    // A consistent copy of the open database into a new file; fails when `target` exists.
    bool copyTo(const QString& target, SqlError* error = nullptr);

    // Whether a file opens as a database of this engine and passes its quick check (checked
    // without changing it). An empty file is no database.
    static bool isDatabaseFile(const QString& path, QString* error = nullptr);
    // A consistent copy of a database file that is not open here (its own write-ahead log
    // included), written to `target`, which must not exist.
    static bool copyFile(const QString& source, const QString& target, QString* error = nullptr);

    sqlite3* handle() const { return m_db; }

private:
    bool checkCreate(const QString& statement, SqlError* error);
    void fail(SqlError* error, int code) const;

    QString m_connectionName;
    QString m_path;
    sqlite3* m_db = nullptr;
};

// Steps through the rows of one statement. Parameters are named as in the text (":FromDate").
class SqlCursor {
public:
    explicit SqlCursor(sqlite3_stmt* statement);
    ~SqlCursor();
    SqlCursor(const SqlCursor&) = delete;
    SqlCursor& operator=(const SqlCursor&) = delete;

    bool bindDouble(const char* name, double value);
    bool bindInt(const char* name, std::int64_t value);
    bool bindNull(const char* name);
    // The same by the position of a parameter (from parameterIndex, 0 when there is none), for
    // statements run for many rows.
    int parameterIndex(const char* name) const;
    bool bindDoubleAt(int index, double value);
    bool bindNullAt(int index);
    // Runs a statement that returns no rows with the values bound now, then readies it for the
    // next values (the bindings stay until rebound).
    bool run(SqlError* error = nullptr);
    // Moves to the next row; false at the end or on an error (then error() says which).
    bool next();
    double columnDouble(int column) const;
    std::int64_t columnInt(int column) const;
    QString columnText(int column) const;
    bool columnIsNull(int column) const;
    int columnIndex(const QString& name) const;  // -1 when there is none
    int columnCount() const;
    const QString& error() const { return m_error; }

private:
    sqlite3_stmt* m_statement;
    QString m_error;
};
