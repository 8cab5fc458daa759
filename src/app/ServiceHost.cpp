#include "app/ServiceHost.h"

#include <chrono>

#include "app/AppCore.h"
#include "app/PollControl.h"
#include "core/PollHeartbeat.h"
#include "service/HttpEndpoint.h"
#include "service/ListenAddress.h"
#include "service/SystemdNotifier.h"
#include "store/Database.h"

namespace {
// Devices added, edited or deleted in the window show up in the metrics within this time.
constexpr int kRefreshMs = 2000;
}  // namespace

ServiceHost::ServiceHost(AppCore& core, PollControl& poll, QObject* parent)
    : QObject(parent),
      m_core(core),
      m_poll(poll),
      m_observer(core.devices(), m_metrics) {}

ServiceHost::~ServiceHost() = default;

bool ServiceHost::start(const QString& httpListen, QString* error) {
    connect(&m_poll, &PollControl::rowChanged, this, [this](int slot) {
        m_metrics.setPollRunning(m_poll.PollRunning());
        m_observer.rowRefreshed(slot);
    });
    connect(&m_poll, &PollControl::cycleFinished, this, [this] { m_observer.cycleCompleted(); });
    connect(&m_poll, &PollControl::archiveRecordsStored, this,
            [this](const QString& device, int hourly, int daily) {
                if (hourly > 0) m_observer.recordsStored(device, true, hourly);
                if (daily > 0) m_observer.recordsStored(device, false, daily);
            });
    // The store's state is published on the main thread, where the store lives; a scrape only
    // reads the metrics' copy.
    m_core.onStoreAvailability([this](bool available) { publishStore(available); });
    connect(&m_poll, &PollControl::pollingEnded, this, [this] { m_observer.pollingEnded(); });
    connect(&m_core.log(), &EventLog::lineAdded, this,
            [this](const LogLine& line) { m_observer.logLine(line.text, line.level); });
    connect(&m_refresh, &QTimer::timeout, this, &ServiceHost::refreshAll);
    m_refresh.start(kRefreshMs);
    refreshAll();

    const std::chrono::microseconds watchdog = systemdnotify::WatchdogInterval();
    if (watchdog.count() > 0) {
        // Four keep-alives per interval; the gate lets a quiet poll thread miss one of them.
        const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 4);
        m_watchdog.setInterval(std::max<int>(1, int(period.count())));
        connect(&m_watchdog, &QTimer::timeout, this, &ServiceHost::watchdogTick);
        m_watchdog.start();
    }

    if (httpListen.trimmed().isEmpty()) return true;
    ListenAddress where;
    bool ok = ListenAddress::parse(httpListen, &where, error);
    if (ok) {
        m_http = std::make_unique<HttpEndpoint>(m_metrics);
        ok = m_http->start(where, error);
    }
    if (!ok) {
        m_http.reset();
        m_startLine = {QStringLiteral("Ошибка HTTP: ") + *error, LogError};
        return false;
    }
    where.port = m_http->port();
    m_startLine = {QStringLiteral("Метрики и состояние по HTTP: http://") + where.toString() +
                       QStringLiteral("/metrics, /status"),
                   LogInfo};
    return true;
}

quint16 ServiceHost::httpPort() const {
    return m_http ? m_http->port() : 0;
}

void ServiceHost::refreshAll() {
    publishStore(!m_core.database().isAway());
    m_metrics.setPollRunning(m_poll.PollRunning());
    m_observer.syncAll();
}

void ServiceHost::publishStore(bool available) {
    const Database& store = m_core.database();
    m_metrics.setStore(store.isShared() ? QStringLiteral("postgresql") : QStringLiteral("sqlite"),
                       available && store.isOpen());
    m_metrics.setStoreWriteFailures(store.writeFailures());
}

void ServiceHost::watchdogTick() {
    if (m_gate.tick(m_poll.PollRunning(), pollheartbeat::count())) m_notify.keepAlive();
}

void ServiceHost::announceReady() {
    if (!m_startLine.first.isEmpty())
        m_core.log().AddLogLine(m_startLine.first, m_startLine.second);
    m_startLine = {};
    m_notify.post(QByteArrayLiteral("READY=1"));
}

void ServiceHost::announceStopping() {
    if (m_stoppingAnnounced) return;
    m_stoppingAnnounced = true;
    m_notify.post(QByteArrayLiteral("STOPPING=1"));
}
