#include "polling/LineScheduler.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "devices/DeviceTable.h"
#include "polling/PollHost.h"
#include "polling/PollLine.h"
#include "polling/TQueryThread.h"

// The host one worker talks to: passes everything on to the real host, and tells the scheduler
// what concerns all lines together (start, stop, end of a pass, a turn that began).
class LineScheduler::LineHost : public PollHost {
public:
    LineHost(LineScheduler& scheduler, Worker& worker) : m_scheduler(scheduler), m_worker(worker) {}

    DeviceTable& devices() override { return m_scheduler.m_host.devices(); }
    Database& database() override { return m_scheduler.m_host.database(); }
    const Settings& settings() override { return m_scheduler.m_host.settings(); }
    LogSink& log() override { return m_scheduler.m_host.log(); }
    bool slotSelected(int slot) override { return m_scheduler.m_host.slotSelected(slot); }
    void setActivity(int picture) override { m_scheduler.m_host.setActivity(picture); }
    void refreshRow(int slot) override {
        m_scheduler.rowRefreshed(m_worker, slot);
        m_scheduler.m_host.refreshRow(slot);
    }
    void pollStarted() override { m_scheduler.workerStarted(); }
    void pollStopped() override { m_scheduler.workerStopped(m_worker); }
    void cycleCompleted() override { m_scheduler.passFinished(m_worker); }
    void archivesStored(const QString& deviceNumber, int hourly, int daily) override {
        m_scheduler.m_host.archivesStored(deviceNumber, hourly, daily);
    }

private:
    LineScheduler& m_scheduler;
    Worker& m_worker;
};

struct LineScheduler::Worker {
    QString line;
    bool busy = false;
    std::unique_ptr<LineHost> host;
    std::unique_ptr<TQueryThread> engine;  // after the host: ends before it
};

LineScheduler::LineScheduler(PollHost& host, QObject* mainContext, int parallelLines)
    : m_host(host), m_mainContext(mainContext), m_cycle(parallelLines) {}

LineScheduler::~LineScheduler() {
    StopAndWait();
}

void LineScheduler::addWorker(const QString& line) {
    auto worker = std::make_unique<Worker>();
    worker->line = line;
    worker->host = std::make_unique<LineHost>(*this, *worker);
    worker->engine = std::make_unique<TQueryThread>(*worker->host, m_mainContext);
    worker->engine->SetQueryTimeout(m_queryTimeout);
    if (m_portNamer) worker->engine->SetPortNamer(m_portNamer);
    worker->engine->SetAnswerWait(m_answerWait);
    worker->engine->SetLine(line, &m_cycle, m_cycle.Join());
    ++m_running;
    worker->engine->start();
    m_workers.push_back(std::move(worker));
}

// Lines in the order of their first used slot, so that they start each cycle in slot order.
void LineScheduler::addNewLines() {
    const DeviceTable& devices = m_host.devices();
    for (int i = 0; i < kDeviceSlots; ++i) {
        if (!devices[i].InUse) continue;
        const QString line = PollLineOf(devices[i]);
        const bool known = std::any_of(m_workers.begin(), m_workers.end(),
                                       [&](const auto& w) { return w->line == line; });
        if (!known) addWorker(line);
    }
}

void LineScheduler::Start() {
    addNewLines();
}

void LineScheduler::RequestStop() {
    m_stopping = true;
    for (auto& w : m_workers) w->engine->RequestStop();
    m_cycle.Wake();
}

void LineScheduler::StopAndWait() {
    RequestStop();
    // Every worker was asked at once; waiting for them one by one then costs only the slowest.
    // The threads themselves are asked whether they have ended, and the main thread serves their
    // calls between the asks.
    while (!WaitForWorkers(kStopServeMs)) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool LineScheduler::WaitForWorkers(int ms) {
    for (auto& w : m_workers)
        if (!w->engine->wait(QDeadlineTimer(ms))) return false;
    return true;
}

QStringList LineScheduler::BusyLines() const {
    QStringList lines;
    for (const auto& w : m_workers)
        if (w->busy) lines << w->line;
    return lines;
}

void LineScheduler::setBusy(Worker& worker, bool busy) {
    if (worker.busy == busy) return;
    worker.busy = busy;
    emit busyLinesChanged(BusyLines());
}

void LineScheduler::workerStarted() {
    if (m_announced) return;
    m_announced = true;
    m_host.pollStarted();
}

void LineScheduler::workerStopped(Worker& worker) {
    setBusy(worker, false);
    --m_running;
    if (!m_stopping) RequestStop();  // a line ended by itself: polling stops as a whole
    if (m_running == 0) m_host.pollStopped();
}

void LineScheduler::passFinished(Worker& worker) {
    setBusy(worker, false);
    if (++m_passesDone < m_cycle.ActiveLines()) return;
    m_passesDone = 0;
    m_host.cycleCompleted();
    if (!m_stopping) addNewLines();
}

void LineScheduler::rowRefreshed(Worker& worker, int slot) {
    if (m_host.devices()[slot].Status == StatusPolling) setBusy(worker, true);
}
