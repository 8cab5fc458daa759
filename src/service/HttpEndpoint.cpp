#include "service/HttpEndpoint.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QMetaObject>

#include "service/ServiceMetrics.h"
#include "web/WebView.h"

namespace {
const QByteArray kMetricsType = QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8");
const QByteArray kJsonType = QByteArrayLiteral("application/json");
const QByteArray kTextType = QByteArrayLiteral("text/plain; charset=utf-8");

QByteArray methodName(QHttpServerRequest::Method method) {
    switch (method) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Head:
            return "HEAD";
        case QHttpServerRequest::Method::Post:
            return "POST";
        default:
            return "OTHER";
    }
}

WebRequest webRequestOf(const QHttpServerRequest& request, bool secure) {
    WebRequest r;
    r.method = methodName(request.method());
    r.path = request.url().path(QUrl::FullyDecoded);
    r.query = QUrlQuery(request.url());
    for (const auto& [name, value] : request.headers()) r.headers[name.toLower()] = value;
    r.body = request.body();
    r.peer = request.remoteAddress();
    r.secure = secure;
    return r;
}

QHttpServerResponse responseOf(const WebResponse& web, bool head) {
    QHttpServerResponse response(web.contentType, head ? QByteArray() : web.body,
                                 QHttpServerResponse::StatusCode(web.status));
    for (const auto& [name, value] : web.headers) response.addHeader(name, value);
    return response;
}
}  // namespace

// The HTTP server and its listening socket, on the endpoint's thread.
class HttpEndpoint::Worker : public QObject {
public:
    Worker(const ServiceMetrics& metrics, GuardedTcpServer::Limits limits,
           std::shared_ptr<WebView> web, const std::optional<QSslConfiguration>& tls)
        : m_metrics(metrics),
          m_listener(new GuardedTcpServer(limits, this)),
          m_web(std::move(web)) {
        const bool secure = tls.has_value();
        if (secure) m_listener->setTls(*tls);
        if (m_web) {
            m_server.setMissingHandler([web = m_web, secure](const QHttpServerRequest& request,
                                                             QHttpServerResponder&& responder) {
                const WebRequest r = webRequestOf(request, secure);
                WebResponse answer =
                    WebView::owns(r.path)
                        ? web->handle(r)
                        : WebResponse{404, kTextType, QByteArrayLiteral("Not found\n"), {}};
                WebView::addSecurityHeaders(answer);
                responseOf(answer, r.method == "HEAD").write(std::move(responder));
            });
        }
        m_server.route(QStringLiteral("/metrics"), QHttpServerRequest::Method::Get, [this] {
            const std::string text = m_metrics.metricsText();
            return QHttpServerResponse(kMetricsType,
                                       QByteArray(text.data(), qsizetype(text.size())));
        });
        m_server.route(QStringLiteral("/status"), QHttpServerRequest::Method::Get,
                       [this] { return QHttpServerResponse(kJsonType, m_metrics.statusJson()); });
        m_server.route(QStringLiteral("/"), QHttpServerRequest::Method::Get, [this] {
            if (m_web) {
                QHttpServerResponse moved(QHttpServerResponse::StatusCode::SeeOther);
                moved.addHeader("Location", "/web/");
                return moved;
            }
            return QHttpServerResponse(kTextType, QByteArrayLiteral("ulm12db: /metrics /status\n"));
        });
        m_server.afterRequest([](QHttpServerResponse&& response) {
            WebResponse headers;
            WebView::addSecurityHeaders(headers);
            for (const auto& [name, value] : headers.headers) response.addHeader(name, value);
            return std::move(response);
        });
    }

    bool listen(const ListenAddress& where, quint16* port, QString* error) {
        if (!m_listener->listen(where.address, where.port)) {
            *error = QStringLiteral("не удалось принимать соединения на %1: %2")
                         .arg(where.toString(), m_listener->errorString());
            return false;
        }
        m_server.bind(m_listener);
        *port = m_listener->serverPort();
        return true;
    }

private:
    const ServiceMetrics& m_metrics;
    QHttpServer m_server;
    GuardedTcpServer* m_listener;
    std::shared_ptr<WebView> m_web;
};

HttpEndpoint::HttpEndpoint(const ServiceMetrics& metrics, GuardedTcpServer::Limits limits)
    : m_metrics(metrics), m_limits(limits) {
    m_thread.setObjectName(QStringLiteral("http"));
}

HttpEndpoint::~HttpEndpoint() {
    stop();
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
            m_worker = new Worker(m_metrics, m_limits, m_web, m_tls);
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
