#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Database;

// The web view's own read-only connections to the store: a small, fixed number of reader
// threads, each with its connection opened on it (a connection is used only on the thread that
// opened it), taking jobs from one queue. Never the poll engine's connection, never the main
// thread: a page that waits for the store waits here, and polling never waits for a page. Every
// statement has a time limit, and a caller waits at most `waitMs` for its job.
class WebStore {
public:
    // Opens a connection on the calling reader thread; null with the reason when the store
    // cannot be reached.
    using Opener = std::function<std::unique_ptr<Database>(QString* error)>;
    using Job = std::function<void(Database&)>;

    WebStore(Opener opener, int readers = 2, int statementLimitMs = 5000, int waitMs = 15000);
    ~WebStore();
    WebStore(const WebStore&) = delete;
    WebStore& operator=(const WebStore&) = delete;

    // Runs `job` on a reader; false with the reason when no connection could be had or the job
    // did not end in time (it then still runs, on its own copies, and its result is dropped).
    bool run(Job job, QString* error);

    // A connection made read-only, with the statement time limit.
    static bool prepareReadOnly(Database& db, int statementLimitMs, QString* error);

private:
    struct Task;
    void readerLoop();

    Opener m_opener;
    const int m_statementLimitMs;
    const int m_waitMs;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Task>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_readers;
};
