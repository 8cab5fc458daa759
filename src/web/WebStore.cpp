/*
 * Runs read jobs on a fixed pool of reader threads, each holding its own Database from the opener,
 * set read-only and time-limited. run queues a shared Task and waits up to m_waitMs for a reader
 * to mark it finished; sharing lets a reader complete the task even after the caller has stopped
 * waiting. A reader reopens its connection when the file behind it changes, when a server
 * connection is away, or after a failed open.
 */
#include "web/WebStore.h"

#include <sqlite3.h>

#include <QFile>
#include <chrono>
#include <utility>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include "store/Database.h"

struct WebStore::Task {
    Job job;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    QString error;
};

namespace {

using Clock = std::chrono::steady_clock;

// The deadline of the statement a reader is running; the engine asks between steps.
thread_local Clock::time_point t_deadline;

// A nonzero return makes SQLite interrupt the running statement; t_deadline is per thread, so each
// reader checks only its own job.
int pastDeadline(void*) {
    return Clock::now() > t_deadline ? 1 : 0;
}

// The file a connection reads: a restore or a compaction puts a new file in its place, and a
// connection to the old one would show the old data for ever.
std::pair<quint64, quint64> fileIdentity(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        return {quint64(st.st_dev), quint64(st.st_ino)};
#else
    Q_UNUSED(path);
#endif
    // Elsewhere, and when stat fails, the pair is {0, 0} and compares equal for any file.
    return {0, 0};
}

}  // namespace

WebStore::WebStore(Opener opener, int readers, int statementLimitMs, int waitMs)
    : m_opener(std::move(opener)), m_statementLimitMs(statementLimitMs), m_waitMs(waitMs) {
    // Readers start at once and block on m_wake until a task or the stop arrives.
    for (int i = 0; i < readers; ++i) m_readers.emplace_back([this] { readerLoop(); });
}

WebStore::~WebStore() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so no reader misses the wakeup; tasks still queued are not run.
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_readers) t.join();
}

bool WebStore::prepareReadOnly(Database& db, int statementLimitMs, QString* error) {
    SqlError e;
    // A handle means SQLite: read-only through query_only and the limit through the progress
    // handler; otherwise the server gets read-only transactions and statement_timeout in
    // milliseconds.
    if (sqlite3* handle = db.handle()) {
        // pastDeadline is called every 10000 virtual machine steps.
        sqlite3_progress_handler(handle, 10000, pastDeadline, nullptr);
        if (sqlite3_exec(handle, "PRAGMA query_only=ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = QString::fromUtf8(sqlite3_errmsg(handle));
            return false;
        }
        return true;
    }
    if (!db.ExecuteStatement(QStringLiteral("SET default_transaction_read_only = on"), &e) ||
        !db.ExecuteStatement(QStringLiteral("SET statement_timeout = %1").arg(statementLimitMs),
                             &e)) {
        *error = e.message;
        return false;
    }
    return true;
}

bool WebStore::run(Job job, QString* error) {
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(task);
    }
    m_wake.notify_one();
    std::unique_lock lock(task->mutex);
    // On time-out the task stays queued or running; the reader later finishes it on its own shared
    // copy.
    if (!task->done.wait_for(lock, std::chrono::milliseconds(m_waitMs),
                             [&] { return task->finished; })) {
        *error = QStringLiteral("БД не ответила вовремя");
        return false;
    }
    if (!task->ok) *error = task->error;
    return task->ok;
}

void WebStore::readerLoop() {
    std::unique_ptr<Database> db;
    std::pair<quint64, quint64> opened;  // the file `db` reads
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) break;
            task = m_queue.front();
            m_queue.pop_front();
        }
        QString error;
        // Only SQLite connections are compared by file; a changed device or inode drops the
        // connection before the job.
        if (db && db->handle() && fileIdentity(db->path()) != opened) db.reset();
        if (!db) {
            db = m_opener(&error);
            // A failed open or setup leaves db null, so this task is reported not ok with that
            // error and the next task tries again.
            if (db && !prepareReadOnly(*db, m_statementLimitMs, &error)) db.reset();
            if (db && db->handle()) opened = fileIdentity(db->path());
        }
        bool ok = false;
        if (db) {
            // The deadline is reset for each job, so the limit applies per job.
            t_deadline = Clock::now() + std::chrono::milliseconds(m_statementLimitMs);
            task->job(*db);
            // ok only records that a connection was there and the job ran.
            ok = true;
            // A server connection that broke is opened again for the next job.
            if (db->isAway()) db.reset();
        }
        {
            std::lock_guard lock(task->mutex);
            task->finished = true;
            task->ok = ok;
            task->error = error;
        }
        task->done.notify_all();
    }
    db.reset();  // closed on the thread that opened it
}
