#include "app/PollControl.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <utility>

#include "app/AppCore.h"
#include "polling/LineScheduler.h"
#include "polling/TQueryThread.h"
#include "store/Schema.h"

PollControl::PollControl(AppCore& core, QObject* parent) : QObject(parent), m_core(core) {}

PollControl::~PollControl() {
    Stop();
}

PollControl::StartResult PollControl::Start() {
    const bool engineAlive = m_thread || m_lines;
    if (engineAlive && m_stopDepth > 0) return StartResult::Stopping;
    if (m_running || engineAlive) return StartResult::AlreadyRunning;
    if (m_core.devices().UsedCount() == 0) return StartResult::NoDevices;
    schema::PrepareTables(m_core.database(), m_core.devices(), m_core.settings().readDayStat,
                          m_core.log());
    if (!m_restarting) m_cycles = 0;
    m_betweenCycles = false;
    if (m_core.settings().parallelLines > 1) return startLines();
    m_thread = m_clock ? std::make_unique<TQueryThread>(*this, this, *m_clock)
                       : std::make_unique<TQueryThread>(*this, this);
    m_thread->SetQueryTimeout(
        static_cast<std::uint32_t>(std::max(0, m_core.settings().queryTimeout)));
    const Settings& s = m_core.settings();
    m_thread->SetPortNamer([s](int port) { return s.serialPortName(port); });
    m_thread->SetAnswerWait(m_answerWait);
    m_running = true;
    m_thread->start();
    return StartResult::Started;
}

PollControl::StartResult PollControl::startLines() {
    const Settings& s = m_core.settings();
    m_lines = std::make_unique<LineScheduler>(*this, this, s.parallelLines);
    m_lines->SetQueryTimeout(static_cast<std::uint32_t>(std::max(0, s.queryTimeout)));
    m_lines->SetPortNamer([s](int port) { return s.serialPortName(port); });
    m_lines->SetAnswerWait(m_answerWait);
    connect(m_lines.get(), &LineScheduler::busyLinesChanged, this, &PollControl::busyLinesChanged);
    m_running = true;
    m_lines->Start();
    return StartResult::Started;
}

void PollControl::RequestStop() {
    if (m_thread) m_thread->RequestStop();
    if (m_lines) m_lines->RequestStop();
}

void PollControl::RestartBetweenTurns(std::function<void()> whileStopped) {
    if (!m_running && !m_thread && !m_lines) {
        whileStopped();
        return;
    }
    m_whileStopped = std::move(whileStopped);
    m_holdTurns = true;
    // In the pause between cycles no turn runs: nothing to wait for.
    if (m_betweenCycles) QTimer::singleShot(0, this, &PollControl::restartNow);
}

void PollControl::restartNow() {
    if (!m_whileStopped) return;
    const std::function<void()> whileStopped = std::exchange(m_whileStopped, nullptr);
    m_restarting = true;
    Stop();
    whileStopped();
    Start();
    m_restarting = false;
}

void PollControl::Stop() {
    if (!m_restarting) m_whileStopped = nullptr;
    m_holdTurns = false;
    if (!m_thread && !m_lines) {
        m_running = false;
        return;
    }
    // The wait serves events, so Stop may be entered again meanwhile (a close during a stop);
    // every call waits here for the one thread (or the one set of line workers), PollRunning
    // stays set and Start is refused until it has ended, and the first call to see the end
    // releases it.
    // The threads themselves are asked whether they have ended (their finished signal is not
    // waited for: a wait entered from inside a queued call did not always see it delivered).
    RequestStop();
    ++m_stopDepth;
    auto ended = [this] {
        if (m_thread) return m_thread->wait(QDeadlineTimer(kStopServeMs));
        if (m_lines) return m_lines->WaitForWorkers(kStopServeMs);
        return true;
    };
    while (!ended()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    --m_stopDepth;
    m_thread.reset();
    if (m_lines) {
        m_lines.reset();
        emit busyLinesChanged({});
    }
    m_running = false;
}

DeviceTable& PollControl::devices() {
    return m_core.devices();
}
Database& PollControl::database() {
    return m_core.database();
}
const Settings& PollControl::settings() {
    return m_core.settings();
}
LogSink& PollControl::log() {
    return m_core.log();
}

bool PollControl::slotSelected(int slot) {
    if (m_holdTurns) return false;
    m_betweenCycles = false;
    // The list row's check box is kept in the slot's Checked field as it changes.
    return m_core.devices()[slot].Checked;
}

void PollControl::setActivity(int picture) {
    emit activityChanged(picture);
}
void PollControl::refreshRow(int slot) {
    emit rowChanged(slot);
}

void PollControl::pollStarted() {
    m_core.log().AddLogLine(QStringLiteral("-= Запуск опроса приборов =-"), LogAction);
}

void PollControl::pollStopped() {
    m_core.log().AddLogLine(QStringLiteral("-= Останов опроса приборов =-"), LogSuccess);
    // A stop for a restart is no end of polling; an engine that ended by itself while a restart
    // waited is restarted all the same.
    if (m_restarting) return;
    if (m_whileStopped) {
        QTimer::singleShot(0, this, &PollControl::restartNow);
        return;
    }
    QTimer::singleShot(0, this, &PollControl::pollingEnded);
}

void PollControl::cycleCompleted() {
    m_betweenCycles = true;
    if (m_holdTurns) {
        QTimer::singleShot(0, this, &PollControl::restartNow);
        return;
    }
    emit cycleFinished(++m_cycles);
}

void PollControl::archivesStored(const QString& deviceNumber, int hourly, int daily) {
    emit archiveRecordsStored(deviceNumber, hourly, daily);
}
