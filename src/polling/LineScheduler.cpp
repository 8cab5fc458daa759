#include "polling/LineScheduler.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <algorithm>
#include <limits>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

#include "core/LogSink.h"
#include "devices/DeviceTable.h"
#include "polling/PollHost.h"
#include "polling/TQueryThread.h"

namespace {

// The open-file limit the workers live under, raised towards the hard limit when `wanted` needs
// more (where the system lets the process raise it); unlimited where there is none.
std::uint64_t openFileLimit(std::uint64_t wanted) {
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    if (limit.rlim_cur < wanted && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
#else
    Q_UNUSED(wanted);
    return std::numeric_limits<std::uint64_t>::max();
#endif
}

}  // namespace

// The host one worker talks to: passes everything on to the real host, and tells the scheduler
// what concerns all lines together (start, stop, end of a cycle, a turn that began).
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
    void cycleCompleted() override { m_scheduler.cycleFinished(); }
    void linePassEnded() override { m_scheduler.setBusy(m_worker, QString(), 0); }
    void archivesStored(const QString& deviceNumber, int hourly, int daily) override {
        m_scheduler.m_host.archivesStored(deviceNumber, hourly, daily);
    }

private:
    LineScheduler& m_scheduler;
    Worker& m_worker;
};

struct LineScheduler::Worker {
    QString busyLine;  // the line being polled, as its meters name it; empty when none
    int busySlot = 0;  // the slot of the line's first turn in this pass (lines start in its order)
    std::unique_ptr<LineHost> host;
    std::unique_ptr<TQueryThread> engine;  // after the host: ends before it
};

LineScheduler::LineScheduler(PollHost& host, QObject* mainContext, int parallelLines)
    : m_host(host), m_mainContext(mainContext), m_parallelLines(std::max(1, parallelLines)) {}

LineScheduler::~LineScheduler() {
    StopAndWait();
}

int LineScheduler::WorkersWithin(std::uint64_t limit) {
    if (limit <= std::uint64_t(kFilesKept + kFilesPerWorker)) return 1;
    return int(std::min<std::uint64_t>((limit - kFilesKept) / kFilesPerWorker,
                                       std::numeric_limits<int>::max()));
}

void LineScheduler::addWorker() {
    auto worker = std::make_unique<Worker>();
    worker->host = std::make_unique<LineHost>(*this, *worker);
    worker->engine = std::make_unique<TQueryThread>(*worker->host, m_mainContext);
    worker->engine->SetQueryTimeout(m_queryTimeout);
    if (m_portNamer) worker->engine->SetPortNamer(m_portNamer);
    worker->engine->SetAnswerWait(m_answerWait);
    worker->engine->SetPool(&m_cycle);
    m_cycle.Join();
    ++m_running;
    worker->engine->start();
    m_workers.push_back(std::move(worker));
}

int LineScheduler::linesNow() const {
    const DeviceTable& devices = m_host.devices();
    QStringList lines;
    for (int i = 0; i < kDeviceSlots; ++i) {
        if (!devices[i].InUse) continue;
        const QString line = PollLineKey(devices[i], m_portNamer);
        if (!lines.contains(line)) lines << line;
    }
    return int(lines.size());
}

void LineScheduler::addWorkersForLines() {
    const int wanted = std::min(m_poolSize, std::max(1, linesNow()));
    while (int(m_workers.size()) < wanted) addWorker();
}

void LineScheduler::Start() {
    const std::uint64_t wanted =
        std::uint64_t(kFilesKept) + std::uint64_t(kFilesPerWorker) * std::uint64_t(m_parallelLines);
    const std::uint64_t limit = openFileLimit(wanted);
    m_poolSize = std::min(m_parallelLines, WorkersWithin(limit));
    if (m_poolSize < m_parallelLines)
        m_host.log().AddLogLine(
            QStringLiteral("Значение ParallelLines=%1 не может быть использовано: предел открытых "
                           "файлов процесса %2, одновременно опрашивается не более %3 линий")
                .arg(m_parallelLines)
                .arg(limit)
                .arg(m_poolSize),
            LogError);
    addWorkersForLines();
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
    std::vector<const Worker*> busy;
    for (const auto& w : m_workers)
        if (!w->busyLine.isEmpty()) busy.push_back(w.get());
    // Whichever worker took a line, the lines are named in the order they start.
    std::sort(busy.begin(), busy.end(),
              [](const Worker* a, const Worker* b) { return a->busySlot < b->busySlot; });
    QStringList lines;
    for (const Worker* w : busy) lines << w->busyLine;
    return lines;
}

void LineScheduler::setBusy(Worker& worker, const QString& line, int slot) {
    if (worker.busyLine == line) return;
    worker.busyLine = line;
    worker.busySlot = slot;
    emit busyLinesChanged(BusyLines());
}

void LineScheduler::workerStarted() {
    if (m_announced) return;
    m_announced = true;
    m_host.pollStarted();
}

void LineScheduler::workerStopped(Worker& worker) {
    setBusy(worker, QString(), 0);
    --m_running;
    if (!m_stopping) RequestStop();  // a worker that ended by itself: polling stops as a whole
    if (m_running == 0) m_host.pollStopped();
}

void LineScheduler::cycleFinished() {
    m_host.cycleCompleted();
    if (!m_stopping) addWorkersForLines();
}

void LineScheduler::rowRefreshed(Worker& worker, int slot) {
    const TDevItem& d = m_host.devices()[slot];
    if (d.Status == StatusPolling) setBusy(worker, PollLineOf(d), slot);
}
