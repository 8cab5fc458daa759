#pragma once

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "store/OutageSpool.h"

class Database;

// Writes the spool into the store on a thread and a connection of its own, beside polling: a
// batch at a time, each in one transaction, the spool's position moved on as each commits (a
// kill costs at most one batch, whose rows are then found by their keys). A store that is away
// or refuses the rows for a reason of its own (read-only, permission, locked) keeps them; it is
// tried again after a wait that doubles from the first retry interval up to 30 s. A table that
// is missing is created first. A row refused for itself (its values) is set aside.
class SpoolReplay {
public:
    // What the replay tells its owner, on the replay's thread.
    struct Events {
        std::function<void(const QString& reason)> waiting;  // the store cannot take the rows
        std::function<void(qint64 written, qint64 present)> drained;  // nothing waits any more
        std::function<void(const QString& why)> setAside;             // a line or row set aside
    };
    // `open` opens the replay's own connection to the store (on the replay's thread).
    using Opener = std::function<bool(Database& db, QString* error)>;

    SpoolReplay(spool::File& file, Opener open, Events events, int firstRetryMs);
    ~SpoolReplay();
    SpoolReplay(const SpoolReplay&) = delete;
    SpoolReplay& operator=(const SpoolReplay&) = delete;

    // Rows were added, or the store may be back: try now rather than at the end of the wait.
    void wake();

    static constexpr int kBatchRows = 5000;
    static constexpr int kMaxRetryMs = 30000;

private:
    void run();
    enum class Outcome { Committed, Retry, Waiting };
    Outcome writeBatch(Database& db, std::vector<spool::Row>& rows, qint64* written,
                       qint64* present, QString* reason);
    bool sleepFor(int ms);  // false when stopping

    spool::File& m_file;
    Opener m_open;
    Events m_events;
    int m_firstRetryMs;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_woken = false;
    std::thread m_thread;
};
