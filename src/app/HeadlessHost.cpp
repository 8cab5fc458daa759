#include "app/HeadlessHost.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "app/AppCore.h"
#include "app/PollControl.h"
#include "app/SignalWatcher.h"
#include "service/JournalStream.h"

HeadlessHost::HeadlessHost(AppCore& core, PollControl& poll, SignalWatcher& signalWatcher,
                           int cycles, QObject* parent)
    : QObject(parent), m_core(core), m_poll(poll), m_signals(signalWatcher), m_cycles(cycles) {}

int HeadlessHost::run() {
    connect(&m_core.log(), &EventLog::lineAdded, this, [](const LogLine& line) {
        const QByteArray text =
            journalstream::ForStdout(EventLog::TextLine(line), line.level).toUtf8();
        std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    connect(&m_signals, &SignalWatcher::terminationRequested, this, &HeadlessHost::closeProgram);
    connect(&m_signals, &SignalWatcher::reloadRequested, this, &HeadlessHost::reload);
    connect(&m_poll, &PollControl::rowChanged, this, &HeadlessHost::noteRecovery);
    // --cycles: the engine is asked to end inside its own call; the close follows once it has.
    connect(&m_poll, &PollControl::cycleFinished, this, [this](int done) {
        if (m_cycles > 0 && done >= m_cycles) m_poll.RequestStop();
    });
    connect(&m_poll, &PollControl::pollingEnded, this, [this] {
        if (m_cycles > 0) {
            closeProgram();
        } else if (m_poll.PollRunning()) {
            // The thread ended by itself (a modem that cannot be dialled): as in the window,
            // polling is stopped, so that nobody takes the ended thread for a hung one.
            m_poll.Stop();
        }
    });
    m_core.AnnounceStart();
    QTimer::singleShot(0, this, [this] {
        startPolling();
        if (m_closing) return;
        emit started();
    });
    const int rc = QCoreApplication::exec();
    return rc == 0 ? m_exitCode : 1;
}

void HeadlessHost::startPolling() {
    if (m_poll.Start() != PollControl::StartResult::NoDevices) return;
    std::fprintf(stderr, "%s\n", "Невозможно запустить опрос - в списке нет ни одного прибора");
    if (m_cycles > 0) {
        m_exitCode = 1;
        closeProgram();
    }
}

// A meter that answers again after link errors is worth one line of its own: the service's
// journal shows it beside the errors, without the lines of every turn.
void HeadlessHost::noteRecovery(int slot) {
    const TDevItem& device = m_core.devices()[slot];
    if (!device.InUse) return;
    if (device.Status == StatusLinkError) {
        m_failing.insert(device.DevNumber);
    } else if (device.Status == StatusNormal && m_failing.remove(device.DevNumber)) {
        m_core.log().AddLogLine(
            u'(' + device.DevNumber + QStringLiteral("): Связь с прибором восстановлена"),
            LogSuccess);
    }
}

void HeadlessHost::reload() {
    if (m_closing) return;
    m_core.log().AddLogLine(QStringLiteral("Сигнал SIGHUP: настройки и список приборов будут "
                                           "перечитаны по окончании текущего опроса"),
                            LogInfo);
    if (m_poll.PollRunning()) {
        m_poll.RestartBetweenTurns([this] { m_core.ReloadConfiguration(); });
        return;
    }
    // Not polling (an empty list at start): the new list may give it something to poll.
    m_core.ReloadConfiguration();
    if (m_core.devices().UsedCount() > 0) m_poll.Start();
}

void HeadlessHost::closeProgram() {
    if (m_closing) return;
    m_closing = true;
    emit closing();
    m_poll.Stop();
    QString error;
    if (!m_core.SaveOnClose(&error)) {
        std::fprintf(
            stderr, "%s\n",
            qUtf8Printable(QStringLiteral("Не удалось записать список приборов: ") + error));
        m_exitCode = 1;
    }
    QCoreApplication::exit(0);
}
