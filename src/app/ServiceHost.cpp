/*
 * Runs the program's service side on the main thread. start() routes the poll thread's and the
 * log's signals into a HostObserver that feeds ServiceMetrics, starts a two-second refresh and,
 * when systemd gives a watchdog interval, a keep-alive timer, then optionally opens an HTTP
 * endpoint with a web view. The log lines start() composes are held back until announceReady()
 * writes them and posts READY=1. STATUS= summaries go out only from then on, only when the line
 * changed, and stop at announceStopping(). Each refresh also republishes the store's state and
 * writes this station's meter list to the store when it changed.
 */
#include "app/ServiceHost.h"

#include <chrono>

#include "app/AppCore.h"
#include "app/PollControl.h"
#include "core/PollHeartbeat.h"
#include "core/ProgramFolder.h"
#include "service/HttpEndpoint.h"
#include "service/ListenAddress.h"
#include "service/SystemdNotifier.h"
#include "service/TlsFiles.h"
#include "store/Database.h"
#include "store/Maintenance.h"
#include "store/Stations.h"
#include "web/WebStore.h"
#include "web/WebUsers.h"
#include "web/WebView.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace {
// Devices added, edited or deleted in the window show up in the metrics within this time.
constexpr int kRefreshMs = 2000;
}  // namespace

// m_observer receives a reference to m_metrics, which is constructed first only because it is
// declared before m_observer in the class; swapping those two declarations would hand the observer
// an unbuilt object.
ServiceHost::ServiceHost(AppCore& core, PollControl& poll, QObject* parent)
    : QObject(parent), m_core(core), m_poll(poll), m_observer(core.devices(), m_metrics) {}

ServiceHost::~ServiceHost() = default;

bool ServiceHost::start(const QString& httpListen, QString* error) {
    // The running flag is updated before the row, so the observer judges the row with the poll's
    // current state.
    connect(&m_poll, &PollControl::rowChanged, this, [this](int slot) {
        m_observer.setPollRunning(m_poll.PollRunning());
        m_observer.rowRefreshed(slot);
    });
    connect(&m_poll, &PollControl::cycleFinished, this, [this] { m_observer.cycleCompleted(); });
    // One signal carries both counts; each non-zero count is passed on separately, true for hourly
    // and false for daily, so a zero count records nothing.
    connect(&m_poll, &PollControl::archiveRecordsStored, this,
            [this](const QString& device, int hourly, int daily) {
                if (hourly > 0) m_observer.recordsStored(device, true, hourly);
                if (daily > 0) m_observer.recordsStored(device, false, daily);
            });
    // The store's state is published on the main thread, where the store lives; a scrape only
    // reads the metrics' copy.
    m_core.onStoreAvailability([this](bool available) {
        publishStore(available);
        publishSummary();
    });
    connect(&m_poll, &PollControl::pollingEnded, this, [this] {
        m_observer.pollingEnded();
        publishSummary();
    });
    connect(&m_core.log(), &EventLog::lineAdded, this, [this](const LogLine& line) {
        m_observer.logLine(line.text, line.level);
        m_recentLog.add(line.number, line.level, line.dateTime, line.text);
    });
    connect(&m_refresh, &QTimer::timeout, this, &ServiceHost::refreshAll);
    m_refresh.start(kRefreshMs);
    // Run once now so the metrics hold the devices before the first timer tick, two seconds later.
    refreshAll();

    const std::chrono::microseconds watchdog = systemdnotify::WatchdogInterval();
    // An interval of zero or less starts no keep-alive timer. Example: a 20 s interval gives a
    // 5000 ms tick.
    if (watchdog.count() > 0) {
        // Four keep-alives per interval; the gate lets a quiet poll thread miss one of them.
        const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 4);
        // The floor of 1 keeps a very short interval (2000 µs / 4 = 500 µs, truncated to 0 ms)
        // from becoming a zero-interval timer.
        m_watchdog.setInterval(std::max<int>(1, int(period.count())));
        connect(&m_watchdog, &QTimer::timeout, this, &ServiceHost::watchdogTick);
        m_watchdog.start();
    }

    // Without an address the service runs without HTTP and start succeeds.
    if (httpListen.trimmed().isEmpty()) return true;
    ListenAddress where;
    bool ok = ListenAddress::parse(httpListen, &where, error);
    if (ok) {
        // The endpoint must exist before prepareWeb(), which sets its TLS and serves the web view
        // on it; on any failure it is dropped, so httpPort() reports 0.
        m_http = std::make_unique<HttpEndpoint>(m_metrics);
        ok = prepareWeb(where, error) && m_http->start(where, error);
    }
    if (!ok) {
        m_http.reset();
        // The error is kept for announceReady() to log, like the success line.
        m_startLine = {QStringLiteral("Ошибка HTTP: ") + *error, LogError};
        return false;
    }
    where.port = m_http->port();
    // A certificate here means TLS was set, because prepareWeb() refuses a certificate without a
    // key and the reverse.
    const QString scheme = m_core.settings().webCertificate.isEmpty() ? QStringLiteral("http://")
                                                                      : QStringLiteral("https://");
    m_startLine = {QStringLiteral("Метрики и состояние по HTTP: ") + scheme + where.toString() +
                       QStringLiteral("/metrics, /status, /healthz; веб-просмотр: ") + scheme +
                       where.toString() + QStringLiteral("/web/"),
                   LogInfo};
    m_webLines = m_web->startLines(where.address.isLoopback());
    return true;
}

bool ServiceHost::prepareWeb(const ListenAddress& where, QString* error) {
    Q_UNUSED(where);
    const Settings& settings = m_core.settings();
    WebView::Options options;
    // Setting either file asks for HTTPS; then both are required.
    if (!settings.webCertificate.isEmpty() || !settings.webPrivateKey.isEmpty()) {
        if (settings.webCertificate.isEmpty() || settings.webPrivateKey.isEmpty()) {
            *error = QStringLiteral("для HTTPS нужны оба файла: [Web] Certificate и PrivateKey");
            return false;
        }
        QSslConfiguration tls;
        if (!tlsfiles::Load(settings.webCertificate, settings.webPrivateKey, &tls, error))
            return false;
        m_http->setTls(tls);
        options.secure = true;
    }
    options.usersFile = programfolder::file(WebUsers::fileName());
    options.templatesFolder = programfolder::file(QStringLiteral("Templates"));
    options.station = stations::StationName(settings.stationName);
    options.sessionHours = settings.webSessionHours;
    const DatabaseSettings database = settings.database;
    const QString file = maintenance::DatabasePath(programfolder::path());
    // The opener copies the database settings and path by value, so the web store can open
    // Database connections of its own without touching the core's; a missing local file is
    // reported with its path instead of being opened.
    auto opener = [database, file](QString* why) -> std::unique_ptr<Database> {
        auto db = std::make_unique<Database>();
        if (database.isServer()) {
            if (!db->openServer(database, QString(), why)) return nullptr;
        } else if (!QFileInfo::exists(file)) {
            *why = file + QStringLiteral(": нет файла");
            return nullptr;
        } else if (!db->open(file, why)) {
            return nullptr;
        }
        return db;
    };
    const ServiceMetrics* metrics = &m_metrics;
    m_web = std::make_shared<WebView>(
        options, std::make_shared<WebStore>(opener), [metrics] { return metrics->statusJson(); },
        &m_recentLog,
        [this](const QString& text, int level) {
            // Said on the main thread, where the log lives.
            QMetaObject::invokeMethod(
                this, [this, text, level] { m_core.log().AddLogLine(text, level); },
                Qt::QueuedConnection);
        });
    WebView::serveOn(*m_http, m_web);
    return true;
}

void ServiceHost::publishStations() {
    // Every station names its meters, with or without a web view of its own: the others' views
    // show them.
    if (!m_core.database().isOpen() || m_core.database().isAway()) return;
    const DeviceTable& devices = m_core.devices();
    // The list serves only as a fingerprint for change detection; rows not in use or without a
    // number are left out of it.
    QByteArray list;
    for (int i = 0; i < DeviceTable::size(); ++i) {
        const TDevItem& d = devices[i];
        if (d.InUse && !d.DevNumber.isEmpty())
            list += (d.DevNumber + u'\t' + d.DevName + u'\t' + d.DevInfo + u'\n').toUtf8();
    }
    // A failed write leaves m_publishedStations as it was, so the next refresh writes again.
    if (list == m_publishedStations) return;
    QString error;
    if (stations::Publish(m_core.database(), stations::StationName(m_core.settings().stationName),
                          devices, &error)) {
        m_publishedStations = list;
        m_stationsError.clear();
    } else if (error != m_stationsError) {
        // Said once per reason; tried again at every refresh.
        m_stationsError = error;
        m_core.log().AddLogLine(
            QStringLiteral("Ошибка БД: список приборов станции не записан: ") + error, LogError);
    }
}

quint16 ServiceHost::httpPort() const {
    return m_http ? m_http->port() : 0;
}

void ServiceHost::refreshAll() {
    publishStore(!m_core.database().isAway());
    m_observer.setPollRunning(m_poll.PollRunning());
    m_observer.syncAll();
    publishStations();
    // The summary comes last so that it reflects the values refreshed just above.
    publishSummary();
}

void ServiceHost::publishSummary() {
    // From READY=1 on: until then systemd shows the start-up itself.
    if (!m_readyAnnounced) return;
    const QString line = m_metrics.summaryLine();
    if (line == m_summary) return;
    m_summary = line;
    m_notify.post("STATUS=" + line.toUtf8());
}

void ServiceHost::publishStore(bool available) {
    const Database& store = m_core.database();
    // The backend is named from isShared(); the store counts as available only when it is both
    // reported available and open.
    m_metrics.setStore(store.isShared() ? QStringLiteral("postgresql") : QStringLiteral("sqlite"),
                       available && store.isOpen());
    m_metrics.setStoreWriteFailures(store.writeFailures());
}

void ServiceHost::watchdogTick() {
    // The gate weighs the poll state and the heartbeat count; a main thread that stops running its
    // timers sends no keep-alive either.
    if (m_gate.tick(m_poll.PollRunning(), pollheartbeat::count())) m_notify.keepAlive();
}

void ServiceHost::announceReady() {
    if (!m_startLine.first.isEmpty())
        m_core.log().AddLogLine(m_startLine.first, m_startLine.second);
    // Cleared so that a later call does not log the start line again.
    m_startLine = {};
    for (const auto& [text, level] : m_webLines) m_core.log().AddLogLine(text, level);
    m_webLines.clear();
    m_notify.post(QByteArrayLiteral("READY=1"));
    m_readyAnnounced = true;
    // Sent now that m_readyAnnounced is set, giving systemd the first STATUS= line right after
    // READY=1.
    publishSummary();
}

void ServiceHost::announceStopping() {
    if (m_stoppingAnnounced) return;
    m_stoppingAnnounced = true;
    m_notify.post(QByteArrayLiteral("STOPPING=1"));
    // Posting STATUS= directly, because publishSummary() now returns early.
    m_readyAnnounced = false;  // the state lines end with the stop
    m_notify.post(QByteArrayLiteral("STATUS=Остановка"));
}
