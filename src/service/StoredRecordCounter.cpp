#include "service/StoredRecordCounter.h"

#include <sqlite3.h>

#include "store/Database.h"

StoredRecordCounter::StoredRecordCounter(Database& database, Sink stored)
    : m_database(database), m_stored(std::move(stored)) {
    attach();
}

StoredRecordCounter::~StoredRecordCounter() {
    detach();
}

void StoredRecordCounter::attach() {
    // A connection closed meanwhile took its hooks with it, and a new one may have the same
    // address, so the hooks are set again each time: the previous owner tells whether they were
    // ours on this connection.
    sqlite3* handle = m_database.handle();
    m_handle = handle;
    if (!handle) {
        m_pending.clear();
        return;
    }
    if (sqlite3_update_hook(handle, &StoredRecordCounter::onUpdate, this) != this)
        m_pending.clear();
    sqlite3_commit_hook(handle, &StoredRecordCounter::onCommit, this);
    sqlite3_rollback_hook(handle, &StoredRecordCounter::onRollback, this);
}

void StoredRecordCounter::detach() {
    // Only the connection that is still open may be touched; an older one is gone already.
    if (!m_handle || m_database.handle() != m_handle) return;
    sqlite3_update_hook(m_handle, nullptr, nullptr);
    sqlite3_commit_hook(m_handle, nullptr, nullptr);
    sqlite3_rollback_hook(m_handle, nullptr, nullptr);
    m_handle = nullptr;
}

void StoredRecordCounter::onUpdate(void* self, int operation, const char*, const char* table,
                                   long long) {
    if (operation != SQLITE_INSERT) return;
    const QString name = QString::fromUtf8(table);
    if (name.size() > 2 &&
        (name.endsWith(QLatin1String("_H")) || name.endsWith(QLatin1String("_D"))))
        ++static_cast<StoredRecordCounter*>(self)->m_pending[name];
}

int StoredRecordCounter::onCommit(void* self) {
    auto* counter = static_cast<StoredRecordCounter*>(self);
    std::map<QString, int> committed;
    committed.swap(counter->m_pending);
    for (const auto& [table, rows] : committed)
        counter->m_stored(table.left(table.size() - 2), table.endsWith(QLatin1String("_H")), rows);
    return 0;  // the commit goes ahead
}

void StoredRecordCounter::onRollback(void* self) {
    static_cast<StoredRecordCounter*>(self)->m_pending.clear();
}
