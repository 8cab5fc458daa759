#pragma once

#include <QObject>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "polling/LineCycle.h"

class PollHost;

// Polls several lines at once (see PollLine.h): one poll engine per line that has meters, over
// that line's meters only, each with its own link object, reconnection budget and modem
// dialling; at most `parallelLines` of them poll at the same time (LineCycle).
//
// Lives on the main thread and stands between the engines and the real host: every engine call
// still runs on the main thread, and to the host the workers look like one poll thread -- one
// start, one stop, one cycle end when every line has finished its meters. A worker that ends by
// itself (a modem that cannot be dialled) ends polling as a whole, as the single thread does.
class LineScheduler : public QObject {
    Q_OBJECT
public:
    // `mainContext` is an object of the main thread through which the engines' calls run.
    LineScheduler(PollHost& host, QObject* mainContext, int parallelLines);
    ~LineScheduler() override;

    void SetQueryTimeout(std::uint32_t seconds) { m_queryTimeout = seconds; }
    void SetPortNamer(std::function<QString(int)> namer) { m_portNamer = std::move(namer); }
    void SetAnswerWait(int seconds) { m_answerWait = seconds; }

    // Starts a worker for every line that has a used slot now; lines that appear later are
    // added when a cycle ends.
    void Start();
    // Asks every worker to end, all at once, without waiting (safe inside the engines' calls).
    void RequestStop();
    // Asks every worker to end, then waits for all of them together while the calling (main)
    // thread keeps serving their calls.
    void StopAndWait();
    // Whether every worker has ended, waiting up to `ms` for each one still running.
    bool WaitForWorkers(int ms);
    bool isRunning() const { return m_running > 0; }

    // Lines whose meters are being polled now, in the order the lines start.
    QStringList BusyLines() const;
    int WorkerCount() const { return int(m_workers.size()); }

signals:
    void busyLinesChanged(const QStringList& lines);

private:
    class LineHost;
    struct Worker;

    void addWorker(const QString& line);
    void addNewLines();
    void setBusy(Worker& worker, bool busy);

    // Calls of the workers, on the main thread.
    void workerStarted();
    void workerStopped(Worker& worker);
    void passFinished(Worker& worker);
    void rowRefreshed(Worker& worker, int slot);

    PollHost& m_host;
    QObject* m_mainContext;
    LineCycle m_cycle;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::uint32_t m_queryTimeout = 0;
    std::function<QString(int)> m_portNamer;
    int m_answerWait = 60;
    int m_running = 0;         // workers started and not yet ended
    int m_passesDone = 0;      // lines that finished their pass in this cycle
    bool m_announced = false;  // the host heard of the start
    bool m_stopping = false;
    // While stopping, the main thread waits this long for the workers' end between serving
    // their calls.
    static constexpr int kStopServeMs = 5;
};
