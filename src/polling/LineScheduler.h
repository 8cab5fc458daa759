#pragma once

#include <QObject>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "polling/LineCycle.h"
#include "polling/PollLine.h"

class PollHost;

// Polls several lines at once (see PollLine.h): a pool of at most `parallelLines` poll engines,
// each with its own link object, takes the lines of each cycle one after another (LineCycle), so
// a line's meters are polled one at a time by one engine, and a line's reconnection budget and
// modem dialling go with the line.
//
// Lives on the main thread and stands between the engines and the real host: every engine call
// still runs on the main thread, and to the host the workers look like one poll thread -- one
// start, one stop, one cycle end when every line has been polled. Polling ends only on request.
class LineScheduler : public QObject {
    Q_OBJECT
public:
    // `mainContext` is an object of the main thread through which the engines' calls run.
    LineScheduler(PollHost& host, QObject* mainContext, int parallelLines);
    ~LineScheduler() override;

    void SetQueryTimeout(std::uint32_t seconds) { m_queryTimeout = seconds; }
    void SetPortNamer(PortNamer namer) { m_portNamer = std::move(namer); }
    void SetAnswerWait(int seconds) { m_answerWait = seconds; }

    // Starts a worker for every line that has a used slot now, up to the pool's size; more are
    // added when a cycle ends and more lines wait.
    void Start();
    // Asks every worker to end, all at once, without waiting (safe inside the engines' calls).
    void RequestStop();
    // Asks every worker to end, then waits for all of them together while the calling (main)
    // thread keeps serving their calls.
    void StopAndWait();
    // Whether every worker has ended, waiting up to `ms` for each one still running.
    bool WaitForWorkers(int ms);
    bool isRunning() const { return m_running > 0; }

    // Lines whose meters are being polled now, in the order the lines start (slot order).
    QStringList BusyLines() const;
    int WorkerCount() const { return int(m_workers.size()); }
    // The most workers the pool may hold: `parallelLines`, or fewer when the open-file limit
    // leaves no room for that many connections (said once at level 2).
    int PoolSize() const { return m_poolSize; }

    // Open files one worker may hold (its thread's wake-up descriptor, its connection, and one
    // spare), and those kept for the rest of the program (database, logs, listeners).
    static constexpr int kFilesPerWorker = 3;
    static constexpr int kFilesKept = 64;
    // How many workers fit under an open-file limit.
    static int WorkersWithin(std::uint64_t openFileLimit);

signals:
    void busyLinesChanged(const QStringList& lines);

private:
    class LineHost;
    struct Worker;

    void addWorker();
    // Workers for the lines now in the list, up to the pool's size.
    void addWorkersForLines();
    int linesNow() const;
    void setBusy(Worker& worker, const QString& line, int slot);

    // Calls of the workers, on the main thread.
    void workerStarted();
    void workerStopped(Worker& worker);
    void cycleFinished();
    void rowRefreshed(Worker& worker, int slot);

    PollHost& m_host;
    QObject* m_mainContext;
    const int m_parallelLines;
    int m_poolSize = 1;
    LineCycle m_cycle;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::uint32_t m_queryTimeout = 0;
    PortNamer m_portNamer;
    int m_answerWait = 60;
    int m_running = 0;         // workers started and not yet ended
    bool m_announced = false;  // the host heard of the start
    bool m_stopping = false;
    // While stopping, the main thread waits this long for the workers' end between serving
    // their calls.
    static constexpr int kStopServeMs = 5;
};
