#pragma once

#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <deque>
#include <optional>

// The listening socket of the HTTP endpoint, with its bounds: at most `maxConnections` open at
// once (a new one closes the oldest, so that a scraper still gets through a flood of idle
// connections), at most `maxPendingOutputBytes` of answers a client has not read, and a
// connection lifetime of `lifetimeMs`; `maxRequestBytes` is what one request may hold (the
// request parser refuses more) and what Qt reads ahead of it. A client that sends a request
// without end, a huge header or floods connections therefore loses its own sockets and costs
// nothing else. Lives on the HTTP thread.
class GuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    struct Limits {
        int maxConnections = 64;
        qint64 maxRequestBytes = 64 * 1024;
        qint64 maxPendingOutputBytes = 16 * 1024 * 1024;
        int lifetimeMs = 30000;
    };

    explicit GuardedTcpServer(Limits limits, QObject* parent = nullptr);

    // Every connection speaks TLS with this configuration (the handshake starts at once; a
    // client that does not complete it loses its connection).
    void setTls(const QSslConfiguration& configuration) { m_tls = configuration; }

    // Connections closed to make room for newer ones.
    qint64 evictedConnections() const { return m_evicted; }

signals:
    // One connection was closed to make room for a newer one.
    void connectionDropped();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Limits m_limits;
    std::deque<QPointer<QTcpSocket>> m_connections;  // oldest first
    qint64 m_evicted = 0;
    std::optional<QSslConfiguration> m_tls;
};
