#include "app/PollControl.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include "app/AppCore.h"
#include "polling/TQueryThread.h"
#include "store/Schema.h"

PollControl::PollControl(AppCore& core, QObject* parent) : QObject(parent), m_core(core) {}

PollControl::~PollControl() {
    Stop();
}

PollControl::StartResult PollControl::Start() {
    if (m_thread && m_stopDepth > 0) return StartResult::Stopping;
    if (m_running || m_thread) return StartResult::AlreadyRunning;
    if (m_core.devices().UsedCount() == 0) return StartResult::NoDevices;
    schema::PrepareTables(m_core.database(), m_core.devices(), m_core.settings().readDayStat,
                          m_core.log());
    m_cycles = 0;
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

void PollControl::RequestStop() {
    if (m_thread) m_thread->RequestStop();
}

void PollControl::Stop() {
    if (!m_thread) {
        m_running = false;
        return;
    }
    // The wait serves events, so Stop may be entered again meanwhile (a close during a stop);
    // every call waits here for the one thread, PollRunning stays set and Start is refused until
    // it has ended, and the first call to see the end releases it.
    // The thread itself is asked whether it has ended (its finished signal is not waited for: a
    // wait entered from inside a queued call did not always see it delivered).
    m_thread->RequestStop();
    ++m_stopDepth;
    while (m_thread && !m_thread->wait(QDeadlineTimer(kStopServeMs)))
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    --m_stopDepth;
    m_thread.reset();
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
    QTimer::singleShot(0, this, &PollControl::pollingEnded);
}

void PollControl::cycleCompleted() {
    emit cycleFinished(++m_cycles);
}
