#pragma once

#include <QString>
#include <functional>
#include <map>

class Database;
struct sqlite3;

// Counts the rows that reach the archive tables (<N>_H hourly, <N>_D daily) of the database,
// whoever inserts them, by watching the connection's row changes: rows of a transaction count
// once it commits and not at all when it rolls back. The engine's storage steps therefore need no
// hook of their own. Lives on the main thread with the database; it follows the connection when
// maintenance closes and opens it again (call attach() before reading).
class StoredRecordCounter {
public:
    // `stored` gets the table's device number, whether the table is hourly, and the number of
    // rows committed into it.
    using Sink = std::function<void(const QString& device, bool hourly, int rows)>;

    StoredRecordCounter(Database& database, Sink stored);
    ~StoredRecordCounter();
    StoredRecordCounter(const StoredRecordCounter&) = delete;
    StoredRecordCounter& operator=(const StoredRecordCounter&) = delete;

    // Watches the database's current connection (nothing when it is closed); cheap, so callers
    // call it before each piece of work they want counted.
    void attach();

private:
    static void onUpdate(void* self, int operation, const char* database, const char* table,
                         long long rowid);
    static int onCommit(void* self);
    static void onRollback(void* self);
    void detach();

    Database& m_database;
    Sink m_stored;
    sqlite3* m_handle = nullptr;
    std::map<QString, int> m_pending;  // table name -> rows inserted in the open transaction
};
