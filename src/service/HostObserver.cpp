#include "service/HostObserver.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include "core/LogSink.h"
#include "core/OleDate.h"
#include "devices/DeviceTable.h"
#include "polling/PollLine.h"
#include "service/ServiceMetrics.h"

HostObserver::HostObserver(const DeviceTable& devices, ServiceMetrics& metrics, Clock clock)
    : m_devices(devices), m_metrics(metrics), m_clock(std::move(clock)) {}

qint64 HostObserver::now() const {
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void HostObserver::publish(int slot) {
    const TDevItem& d = m_devices[slot];
    if (!d.InUse) return;
    DeviceState state;
    state.slot = slot;
    state.number = d.DevNumber;
    state.name = d.DevName;
    // A row left showing "polling" by a stop is not busy: it waits, as the window shows it.
    state.status = !m_running && d.Status == StatusPolling ? int(StatusWaiting) : d.Status;
    auto known = m_lastPollMs.find(d.DevNumber);
    if (known == m_lastPollMs.end() && d.LastQuery > 0)  // polled in an earlier run
        known =
            m_lastPollMs.emplace(d.DevNumber, oledate::toDateTime(d.LastQuery).toMSecsSinceEpoch())
                .first;
    if (known != m_lastPollMs.end()) state.lastPollSeconds = known->second / 1000;
    state.hasValues = d.HistoryValid;
    state.flow = d.HistoryValid ? d.FlowHistory[0] : double(d.Gplus) - double(d.Gminus);
    state.volumePlus = d.Vplus;
    state.volumeMinus = d.Vminus;
    m_metrics.setDevice(state);
}

void HostObserver::syncAll() {
    QStringList numbers;
    for (int slot = 0; slot < DeviceTable::size(); ++slot) {
        if (!m_devices[slot].InUse) continue;
        numbers << m_devices[slot].DevNumber;
        publish(slot);
    }
    m_metrics.keepOnly(numbers);
}

void HostObserver::rowRefreshed(int slot) {
    if (slot < 0 || slot >= DeviceTable::size()) return;
    const TDevItem& d = m_devices[slot];
    const QString line = d.InUse ? PollLineKey(d, {}) : QString();
    if (d.InUse && d.Status == StatusPolling) {
        // A turn of this line ended when the next one began; other lines' turns run on.
        if (const auto it = m_turns.find(line); it != m_turns.end()) {
            finishTurn(it->second);
            m_turns.erase(it);
        }
        for (auto it = m_turns.begin(); it != m_turns.end();) {
            if (it->second.slot == slot) {  // the device was moved to another line meanwhile
                finishTurn(it->second);
                it = m_turns.erase(it);
            } else {
                ++it;
            }
        }
        if (m_cycleStartMs < 0) m_cycleStartMs = now();
        m_turns[line] = {slot, d.DevNumber};
    } else if (d.InUse && d.Status == StatusNormal) {
        // The engine shows a normal status the moment the current values are in.
        for (const auto& [turnLine, turn] : m_turns)
            if (turn.slot == slot && turn.device == d.DevNumber) m_lastPollMs[d.DevNumber] = now();
    }
    publish(slot);
}

void HostObserver::finishTurn(const Turn& turn) {
    const TDevItem& d = m_devices[turn.slot];
    // A device deleted or replaced during its turn has no turn to count.
    if (d.InUse && d.DevNumber == turn.device)
        m_metrics.countTurn(d.DevNumber, d.Status == StatusNormal);
}

void HostObserver::finishAllTurns() {
    for (const auto& [line, turn] : m_turns) finishTurn(turn);
    m_turns.clear();
}

void HostObserver::cycleCompleted() {
    finishAllTurns();
    const qint64 end = now();
    m_metrics.cycleCompleted(m_cycleStartMs < 0 ? 0.0 : double(end - m_cycleStartMs) / 1000.0);
    m_cycleStartMs = -1;
}

void HostObserver::pollingEnded() {
    finishAllTurns();
    m_cycleStartMs = -1;
    setPollRunning(false);
}

void HostObserver::setPollRunning(bool running) {
    m_metrics.setPollRunning(running);
    if (running == m_running) return;
    m_running = running;
    syncAll();
}

int HostObserver::LinkErrorCode(const QString& text, int level) {
    if (level != LogError) return -1;
    static const QRegularExpression kLinkFailure(
        QStringLiteral("Дополнительная информация: .*\\[(\\d+)\\]\\s*$"));
    const QRegularExpressionMatch m = kLinkFailure.match(text);
    if (!m.hasMatch()) return -1;
    bool ok = false;
    const int code = m.captured(1).toInt(&ok);
    return ok ? code : -1;
}

void HostObserver::logLine(const QString& text, int level) {
    const int code = LinkErrorCode(text, level);
    if (code >= 0) m_metrics.countLinkError(code);
}

void HostObserver::recordsStored(const QString& device, bool hourly, int rows) {
    // Tables of devices that are not in the list (the SQL console, an import) are not the
    // collector's work.
    for (int slot = 0; slot < DeviceTable::size(); ++slot)
        if (m_devices[slot].InUse && m_devices[slot].DevNumber == device) {
            m_metrics.countStoredRecords(device, hourly ? ArchiveKind::Hourly : ArchiveKind::Daily,
                                         rows);
            return;
        }
}
