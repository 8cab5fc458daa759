#include "service/HttpEndpoint.h"

#include <QMetaObject>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <map>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "service/HttpMessage.h"
#include "service/ServiceMetrics.h"

namespace {

const QByteArray kMetricsType = QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8");
const QByteArray kJsonType = QByteArrayLiteral("application/json");

// After the last answer the client gets this long to read it and close its end; what it sends
// meanwhile is read and dropped (up to kDrainBytes), so that closing with unread bytes does not
// reset the connection under an answer the client has not read yet.
constexpr int kLingerMs = 2000;
constexpr qint64 kDrainBytes = 64 * 1024;

using Routes = std::map<QByteArray, HttpEndpoint::Route>;

// The route of a path: its own, else the nearest folder route ("/a/" serves "/a/b").
const HttpEndpoint::Route* findRoute(const Routes& routes, const QByteArray& path) {
    if (auto exact = routes.find(path); exact != routes.end()) return &exact->second;
    for (qsizetype slash = path.lastIndexOf('/'); slash > 0;
         slash = path.lastIndexOf('/', slash - 1))
        if (auto folder = routes.find(path.left(slash + 1)); folder != routes.end())
            return &folder->second;
    return nullptr;
}

void shutdownSending(QTcpSocket* socket) {
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(socket->socketDescriptor()), SD_SEND);
#else
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
#endif
}

// One client connection: requests are answered in order; the connection ends after an answer
// the client asked to be the last (HTTP/1.0, "Connection: close") or after a refusal, each
// answered once. Owned by its socket, on the endpoint's thread.
class Connection : public QObject {
public:
    Connection(QTcpSocket* socket, const Routes& routes, qint64 maxRequestBytes)
        : QObject(socket), m_socket(socket), m_routes(routes), m_parser(maxRequestBytes) {
        connect(socket, &QTcpSocket::readyRead, this, &Connection::readable);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::written);
        // Bytes that came with the connection are there before the signal was connected.
        QMetaObject::invokeMethod(this, &Connection::readable, Qt::QueuedConnection);
    }

private:
    void readable() {
        if (m_closing) {
            drain();
            return;
        }
        m_parser.feed(m_socket->readAll());
        for (;;) {
            HttpRequest request;
            int refusal = 0;
            switch (m_parser.next(&request, &refusal)) {
                case HttpRequestParser::Result::NeedMore:
                    return;
                case HttpRequestParser::Result::Request: {
                    request.peer = m_socket->peerAddress();
                    request.secure = qobject_cast<QSslSocket*>(m_socket) != nullptr;
                    const bool last = !request.keepsAlive();
                    m_socket->write(answer(request).serialize(request.minorVersion,
                                                              request.method == "HEAD", last));
                    if (last) return finish();
                    break;
                }
                case HttpRequestParser::Result::Refused:
                    m_socket->write(HttpResponse::text(refusal, HttpReason(refusal) + '\n')
                                        .serialize(1, false, true));
                    return finish();
            }
        }
    }

    // Every answer carries the same strict security headers, the web view's and the others'.
    HttpResponse answer(const HttpRequest& request) const {
        HttpResponse r = routed(request);
        AddSecurityHeaders(r);
        return r;
    }

    HttpResponse routed(const HttpRequest& request) const {
        const HttpEndpoint::Route* route = findRoute(m_routes, request.path);
        if (!route) return HttpResponse::text(404, "not found\n");
        QList<QByteArray> allowed = route->methods;
        if (allowed.contains("GET")) allowed << "HEAD";
        if (!allowed.contains(request.method)) {
            HttpResponse r = HttpResponse::text(405, "allowed: " + allowed.join(", ") + '\n');
            r.extraHeaders.emplace_back("Allow", allowed.join(", "));
            return r;
        }
        return route->handler(request);
    }

    void finish() {
        m_closing = true;
        written();
    }

    void written() {
        if (!m_closing || m_halfClosed || m_socket->bytesToWrite() > 0) return;
        m_halfClosed = true;
        shutdownSending(m_socket);
        QPointer<QTcpSocket> socket(m_socket);
        QTimer::singleShot(kLingerMs, m_socket, [socket] {
            if (socket) socket->abort();
        });
        drain();
    }

    void drain() {
        // Past the budget nothing more is read: the client's sending stalls until the close.
        while (m_drained < kDrainBytes && m_socket->bytesAvailable() > 0)
            m_drained += m_socket->read(kDrainBytes - m_drained).size();
    }

    QTcpSocket* m_socket;
    const Routes& m_routes;
    HttpRequestParser m_parser;
    bool m_closing = false;
    bool m_halfClosed = false;
    qint64 m_drained = 0;
};

}  // namespace

// The listening socket and the routes, on the endpoint's thread.
class HttpEndpoint::Worker : public QObject {
public:
    Worker(ServiceMetrics& metrics, GuardedTcpServer::Limits limits, Routes routes,
           const std::optional<QSslConfiguration>& tls)
        : m_metrics(metrics),
          m_limits(limits),
          m_listener(new GuardedTcpServer(limits, this)),
          m_routes(std::move(routes)) {
        if (tls) m_listener->setTls(*tls);
        auto get = [this](const QByteArray& path, std::function<HttpResponse()> answer) {
            m_routes[path] = {{"GET"}, [answer](const HttpRequest&) { return answer(); }};
        };
        get("/metrics", [this] {
            const std::string text = m_metrics.metricsText();
            HttpResponse r;
            r.contentType = kMetricsType;
            r.body = QByteArray(text.data(), qsizetype(text.size()));
            return r;
        });
        get("/status", [this] {
            HttpResponse r;
            r.contentType = kJsonType;
            r.body = m_metrics.statusJson();
            return r;
        });
        get("/healthz", [this] {
            const ServiceMetrics::Health health = m_metrics.health();
            return HttpResponse::text(health.ok ? 200 : 503, health.text());
        });
        if (!m_routes.count("/"))
            get("/",
                [] { return HttpResponse::text(200, "ulm12db: /metrics /status /healthz\n"); });
        connect(m_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_listener->nextPendingConnection())
                new Connection(socket, m_routes, m_limits.maxRequestBytes);
        });
        connect(m_listener, &GuardedTcpServer::connectionDropped, this,
                [this] { m_metrics.countDroppedConnection(); });
    }

    bool listen(const ListenAddress& where, quint16* port, QString* error) {
        if (!m_listener->listen(where.address, where.port)) {
            *error = QStringLiteral("не удалось принимать соединения на %1: %2")
                         .arg(where.toString(), m_listener->errorString());
            return false;
        }
        *port = m_listener->serverPort();
        return true;
    }

private:
    ServiceMetrics& m_metrics;
    GuardedTcpServer::Limits m_limits;
    GuardedTcpServer* m_listener;
    Routes m_routes;
};

HttpEndpoint::HttpEndpoint(ServiceMetrics& metrics, GuardedTcpServer::Limits limits)
    : m_metrics(metrics), m_limits(limits) {
    m_thread.setObjectName(QStringLiteral("http"));
}

HttpEndpoint::~HttpEndpoint() {
    stop();
}

void HttpEndpoint::addRoute(const QByteArray& path, QList<QByteArray> methods, Handler handler) {
    m_routes[path] = {std::move(methods), std::move(handler)};
}

bool HttpEndpoint::start(const ListenAddress& where, QString* error) {
    if (m_worker) return true;
    m_context = std::make_unique<QObject>();
    m_context->moveToThread(&m_thread);
    m_thread.start();
    bool ok = false;
    QMetaObject::invokeMethod(
        m_context.get(),
        [&] {
            // Made on the thread it lives on, with every socket it will own.
            m_worker = new Worker(m_metrics, m_limits, m_routes, m_tls);
            ok = m_worker->listen(where, &m_port, error);
        },
        Qt::BlockingQueuedConnection);
    if (!ok) stop();
    return ok;
}

void HttpEndpoint::stop() {
    if (!m_thread.isRunning()) return;
    if (m_worker) {
        Worker* worker = m_worker;
        QMetaObject::invokeMethod(
            m_context.get(), [worker] { delete worker; }, Qt::BlockingQueuedConnection);
        m_worker = nullptr;
    }
    m_thread.quit();
    m_thread.wait();
    m_context.reset();  // its thread has ended: nothing of it runs any more
}
