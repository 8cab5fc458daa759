#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QThread>
#include <memory>
#include <optional>

#include "service/GuardedTcpServer.h"
#include "service/ListenAddress.h"

class ServiceMetrics;
class WebView;

// Serves /metrics (Prometheus text exposition) and /status (JSON) from ServiceMetrics on a thread
// of its own, so that no client, however slow or hostile, ever holds the main thread or the poll
// thread. The HTTP server and its sockets are created, used and destroyed on that thread.
class HttpEndpoint {
public:
    explicit HttpEndpoint(const ServiceMetrics& metrics,
                          GuardedTcpServer::Limits limits = GuardedTcpServer::Limits());

    // Also serves the web view under /web/ (used on the endpoint's thread from then on), and
    // speaks TLS with `tls`. Both before start().
    void setWebView(std::shared_ptr<WebView> web) { m_web = std::move(web); }
    void setTls(const QSslConfiguration& tls) { m_tls = tls; }
    ~HttpEndpoint();
    HttpEndpoint(const HttpEndpoint&) = delete;
    HttpEndpoint& operator=(const HttpEndpoint&) = delete;

    // Starts the thread and listens; false with the reason when the address cannot be bound.
    // Returns once listening has begun or failed.
    bool start(const ListenAddress& where, QString* error);
    // The port actually bound (useful with port 0).
    quint16 port() const { return m_port; }
    void stop();

private:
    class Worker;

    const ServiceMetrics& m_metrics;
    GuardedTcpServer::Limits m_limits;
    QThread m_thread;
    std::unique_ptr<QObject> m_context;  // lives on m_thread: where calls into it are queued
    Worker* m_worker = nullptr;          // lives on m_thread
    quint16 m_port = 0;
    std::shared_ptr<WebView> m_web;
    std::optional<QSslConfiguration> m_tls;
};
