#pragma once

#include <QTcpServer>

// The listening socket of the HTTP endpoint, with the bounds the HTTP server module does not set
// on its own: at most `maxConnections` open at once (more are closed as soon as they are
// accepted), at most `maxRequestBytes` read from one connection, and a connection lifetime of
// `lifetimeMs`. A client that sends a request without end, a huge header or floods connections
// therefore loses its own socket and costs nothing else. Lives on the HTTP thread.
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

    int openConnections() const { return m_open; }
    qint64 refusedConnections() const { return m_refused; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Limits m_limits;
    int m_open = 0;
    qint64 m_refused = 0;
};
