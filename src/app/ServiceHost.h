#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "service/HostObserver.h"
#include "service/NotifyQueue.h"
#include "service/ServiceMetrics.h"
#include "service/WatchdogGate.h"
#include "web/RecentLog.h"

class AppCore;
class HttpEndpoint;
struct ListenAddress;
class WebView;
class PollControl;

// The program as a service, for both hosts: follows the host's events into the metrics, serves
// them over HTTP when asked to, and tells systemd when start-up is done, when the close begins and,
// while the main thread and the poll thread both live, that the program is alive. Main thread.
class ServiceHost : public QObject {
    Q_OBJECT
public:
    ServiceHost(AppCore& core, PollControl& poll, QObject* parent = nullptr);
    ~ServiceHost() override;

    // Starts following the host and, with a non-empty `httpListen` ("ADDR:PORT"), serving HTTP.
    // False with the reason when the address is wrong or cannot be bound; the rest still runs.
    bool start(const QString& httpListen, QString* error);
    // The HTTP port bound, 0 when not serving.
    quint16 httpPort() const;

    // systemd: start-up is done (the log gets the HTTP endpoint's line now, after the program's
    // start line); the close sequence begins (said once, however many ways it is reached).
    void announceReady();
    void announceStopping();

private:
    void refreshAll();
    void publishStore(bool available);
    // STATUS= for systemctl status, sent when the line changed.
    void publishSummary();
    void watchdogTick();
    // The web view and TLS of the listener, from the settings; false with the reason when the
    // TLS files cannot be used.
    bool prepareWeb(const ListenAddress& where, QString* error);
    // This station's meters in the store's station table, when the list changed since the last
    // time it was written.
    void publishStations();

    AppCore& m_core;
    PollControl& m_poll;
    ServiceMetrics m_metrics;
    HostObserver m_observer;
    std::unique_ptr<HttpEndpoint> m_http;
    QTimer m_refresh;
    QTimer m_watchdog;
    WatchdogGate m_gate;
    NotifyQueue m_notify;
    bool m_stoppingAnnounced = false;
    bool m_readyAnnounced = false;
    QString m_summary;                    // the last STATUS= line sent
    std::pair<QString, int> m_startLine;  // what start() has to say in the log, and its level
    std::vector<std::pair<QString, int>> m_webLines;  // and what the web view has to say
    RecentLog m_recentLog;
    std::shared_ptr<WebView> m_web;
    QByteArray m_publishedStations;  // the list as last written to the station table
    QString m_stationsError;         // why the last write failed, said once
};
