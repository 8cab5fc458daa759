#include "store/SpoolReplay.h"

#include <map>

#include "store/Database.h"
#include "store/Schema.h"

namespace {

using Key = std::pair<QString, QString>;  // device, table

QString createStatement(const QString& device, const QString& table) {
    if (table == QLatin1String("_T")) return schema::CreateCurrentTable(device);
    if (table == QLatin1String("_H")) return schema::CreateHourlyTable(device);
    return schema::CreateDailyTable(device);
}

// The prepared inserts of the replay's connection, one per table; gone with the connection.
class Inserts {
public:
    SqlCursor* of(Database& db, const Key& key, SqlError* error) {
        auto it = m_cursors.find(key);
        if (it != m_cursors.end()) return it->second.get();
        const QString text = spool::InsertStatement(key.first, key.second);
        auto cursor = db.prepare(text, error);
        if (!cursor && error->tableMissing) {
            // Tables are prepared before their rows go in: a server that came back empty
            // gets them again.
            SqlError created;
            if (!db.ExecuteStatement(createStatement(key.first, key.second), &created) &&
                !created.storeFault()) {
                *error = created;  // no table can be made for that number: the rows' own fault
                return nullptr;
            }
            cursor = db.prepare(text, error);
        }
        if (!cursor) return nullptr;
        return (m_cursors[key] = std::move(cursor)).get();
    }
    void clear() { m_cursors.clear(); }

private:
    std::map<Key, std::unique_ptr<SqlCursor>> m_cursors;
};

thread_local Inserts* t_inserts = nullptr;

}  // namespace

SpoolReplay::SpoolReplay(spool::File& file, Opener open, Events events, int firstRetryMs)
    : m_file(file),
      m_open(std::move(open)),
      m_events(std::move(events)),
      m_firstRetryMs(firstRetryMs),
      m_thread([this] { run(); }) {}

SpoolReplay::~SpoolReplay() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void SpoolReplay::wake() {
    {
        std::lock_guard lock(m_mutex);
        m_woken = true;
    }
    m_changed.notify_all();
}

bool SpoolReplay::sleepFor(int ms) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop || m_woken; });
    m_woken = false;
    return !m_stop;
}

void SpoolReplay::run() {
    std::unique_ptr<Database> db;
    Inserts inserts;
    t_inserts = &inserts;
    int retryMs = m_firstRetryMs;
    qint64 written = 0, present = 0;
    QString lastReason;
    auto wait = [&](const QString& reason) {
        inserts.clear();
        if (reason != lastReason && m_events.waiting) m_events.waiting(reason);
        lastReason = reason;
        const bool go = sleepFor(retryMs);
        retryMs = std::min(kMaxRetryMs, std::max(retryMs, 1) * 2);
        return go;
    };
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            if (m_stop) break;
        }
        if (!m_file.pending()) {
            // Idle until rows come; the wait is bounded so that a spool written by hand is found.
            if (!sleepFor(60000)) break;
            continue;
        }
        if (!db) {
            db = std::make_unique<Database>();
            QString why;
            if (!m_open(*db, &why)) {
                db.reset();
                if (!wait(why)) break;
                continue;
            }
            if (db->server()) db->server()->setRetryInterval(0);  // the replay keeps its own pace
        }
        spool::File::Batch batch = m_file.read(kBatchRows);
        for (const QString& why : batch.setAside)
            if (m_events.setAside) m_events.setAside(why);
        if (batch.rows.empty()) {
            if (m_file.consumed(batch.end)) {
                if (m_events.drained) m_events.drained(written, present);
                written = present = 0;
            } else if (batch.setAside.isEmpty() && !sleepFor(retryMs)) {
                break;  // the spool cannot be read now
            }
            continue;
        }
        QString reason;
        qint64 w = 0, p = 0;
        Outcome outcome;
        do {
            w = p = 0;
            outcome = writeBatch(*db, batch.rows, &w, &p, &reason);
        } while (outcome == Outcome::Retry);
        if (outcome == Outcome::Waiting) {
            // A fresh connection for the next try: a server back from read-only or with new
            // rights shows it to new sessions only.
            db.reset();
            if (!wait(reason)) break;
            continue;
        }
        written += w;
        present += p;
        retryMs = m_firstRetryMs;
        lastReason.clear();
        if (m_file.consumed(batch.end)) {
            if (m_events.drained) m_events.drained(written, present);
            written = present = 0;
        }
    }
    inserts.clear();
    t_inserts = nullptr;
}

SpoolReplay::Outcome SpoolReplay::writeBatch(Database& db, std::vector<spool::Row>& rows,
                                             qint64* written, qint64* present, QString* reason) {
    Inserts& inserts = *t_inserts;
    // Rows of one table keep their order; tables are independent, so the rows of each go
    // together, in one round trip per table and batch on a server.
    std::vector<std::pair<Key, std::vector<std::size_t>>> groups;
    std::map<Key, std::size_t> groupOf;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Key key{rows[i].device, rows[i].table};
        auto [it, added] = groupOf.try_emplace(key, groups.size());
        if (added) groups.push_back({key, {}});
        groups[it->second].second.push_back(i);
    }
    auto storeFailed = [&](const QString& message) {
        db.rollback();
        inserts.clear();
        *reason = message;
        return Outcome::Waiting;
    };
    // Prepared (and their tables made) before the transaction: a statement that fails inside
    // it would end it.
    std::vector<SqlCursor*> cursors;
    for (const auto& [key, members] : groups) {
        SqlError error;
        SqlCursor* insert = inserts.of(db, key, &error);
        if (!insert && error.storeFault()) return storeFailed(error.message);
        if (!insert) {
            // Rows of a table that cannot exist: set aside, the rest goes on.
            std::vector<spool::Row> refused;
            for (const std::size_t i : members) refused.push_back(rows[i]);
            m_file.setAside(refused, error.message);
            if (m_events.setAside)
                m_events.setAside(QStringLiteral("строки отклонены базой данных: ") +
                                  error.message);
            for (auto it = members.rbegin(); it != members.rend(); ++it)
                rows.erase(rows.begin() + std::ptrdiff_t(*it));
            return Outcome::Retry;
        }
        cursors.push_back(insert);
    }
    if (!db.begin()) return storeFailed(QStringLiteral("cannot begin a transaction"));
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& [key, members] = groups[g];
        SqlCursor* insert = cursors[g];
        const int stamp = insert->parameterIndex(":Stamp");
        const int columns = int(spool::ValueColumns(key.second).size());
        std::vector<int> value(columns);
        for (int c = 0; c < columns; ++c)
            value[c] = insert->parameterIndex(QStringLiteral(":c%1").arg(c).toLatin1().constData());
        for (const std::size_t i : members) {
            insert->bindDoubleAt(stamp, spool::StampValue(rows[i]));
            for (int c = 0; c < columns; ++c)
                insert->bindDoubleAt(value[c], rows[i].values[c].toDouble());
            insert->queue();
        }
        const std::vector<SqlError> outcomes = insert->settle();
        for (std::size_t k = 0; k < outcomes.size() && k < members.size(); ++k) {
            const SqlError& e = outcomes[k];
            if (e.message.isEmpty()) {
                ++*written;
            } else if (e.duplicateKey) {
                ++*present;
            } else if (e.storeFault()) {
                if (e.tableMissing) inserts.clear();  // dropped since: made again on the retry
                return storeFailed(e.message);
            } else if (!e.message.startsWith(QLatin1String("not stored:"))) {
                // Refused for its values: set aside, never retried for ever.
                db.rollback();
                inserts.clear();
                const std::size_t bad = members[k];
                m_file.setAside({rows[bad]}, e.message);
                if (m_events.setAside)
                    m_events.setAside(QStringLiteral("строка отклонена базой данных: ") +
                                      e.message);
                rows.erase(rows.begin() + std::ptrdiff_t(bad));
                return Outcome::Retry;
            }
        }
        if (outcomes.size() < members.size())
            return storeFailed(QStringLiteral("the store gave no outcome for every row"));
    }
    if (!db.commit()) return storeFailed(QStringLiteral("commit failed"));
    return Outcome::Committed;
}
