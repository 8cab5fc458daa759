#pragma once

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QThread>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "service/GuardedTcpServer.h"
#include "service/HttpMessage.h"
#include "service/ListenAddress.h"

class ServiceMetrics;

// Serves /metrics (Prometheus text exposition), /status (JSON) and /healthz (200 or 503 with the
// reasons) from ServiceMetrics on a thread of its own, so that no client, however slow or hostile,
// ever holds the main thread or the poll thread. HTTP/1.0 and 1.1 with persistent connections,
// GET and HEAD; see HttpRequestParser for what is refused. The listener and its sockets are
// created, used and destroyed on that thread.
class HttpEndpoint {
public:
    explicit HttpEndpoint(ServiceMetrics& metrics,
                          GuardedTcpServer::Limits limits = GuardedTcpServer::Limits());
    ~HttpEndpoint();
    HttpEndpoint(const HttpEndpoint&) = delete;
    HttpEndpoint& operator=(const HttpEndpoint&) = delete;

    // Answers a request on the HTTP thread.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    struct Route {
        QList<QByteArray> methods;  // GET allows HEAD as well
        Handler handler;
    };
    // Before start(): serves `path` by `handler` (a path ending in '/' serves what lies below it
    // too). Other methods get 405. The own paths (/metrics, /status, /healthz) cannot be taken.
    void addRoute(const QByteArray& path, QList<QByteArray> methods, Handler handler);

    // Before start(): speaks TLS with `tls`.
    void setTls(const QSslConfiguration& tls) { m_tls = tls; }

    // Starts the thread and listens; false with the reason when the address cannot be bound.
    // Returns once listening has begun or failed.
    bool start(const ListenAddress& where, QString* error);
    // The port actually bound (useful with port 0).
    quint16 port() const { return m_port; }
    void stop();

private:
    class Worker;

    ServiceMetrics& m_metrics;  // counts dropped connections from the HTTP thread
    GuardedTcpServer::Limits m_limits;
    QThread m_thread;
    std::unique_ptr<QObject> m_context;  // lives on m_thread: where calls into it are queued
    Worker* m_worker = nullptr;          // lives on m_thread
    quint16 m_port = 0;
    std::map<QByteArray, Route> m_routes;  // added ones; copied to the HTTP thread at start
    std::optional<QSslConfiguration> m_tls;
};
