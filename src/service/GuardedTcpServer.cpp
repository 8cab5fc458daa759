#include "service/GuardedTcpServer.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

GuardedTcpServer::GuardedTcpServer(Limits limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits) {
    // The kernel's queue of connections not yet accepted stays short as well.
    setMaxPendingConnections(m_limits.maxConnections);
}

void GuardedTcpServer::incomingConnection(qintptr descriptor) {
    QTcpSocket* socket = nullptr;
    if (m_tls) {
        auto* tls = new QSslSocket(this);
        tls->setSslConfiguration(*m_tls);
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        // Plain HTTP, or a client that does not trust us, ends here: no answer in clear text.
        connect(tls, &QSslSocket::sslErrors, tls, [tls] { tls->abort(); });
        connect(tls, &QAbstractSocket::errorOccurred, tls, [tls] {
            if (!tls->isEncrypted()) tls->abort();
        });
        tls->startServerEncryption();
    }
    while (!m_connections.empty() && !m_connections.front()) m_connections.pop_front();
    if (int(m_connections.size()) >= m_limits.maxConnections) {
        std::erase_if(m_connections, [](const QPointer<QTcpSocket>& s) { return s.isNull(); });
        if (int(m_connections.size()) >= m_limits.maxConnections) {
            ++m_evicted;
            emit connectionDropped();
            QPointer<QTcpSocket> oldest = m_connections.front();
            m_connections.pop_front();
            oldest->abort();  // its file descriptor is closed at once
            oldest->deleteLater();
        }
    }
    m_connections.emplace_back(socket);
    // Qt reads from the kernel no more than the request limit ahead of the HTTP parser.
    socket->setReadBufferSize(m_limits.maxRequestBytes);

    QPointer<QTcpSocket> guarded(socket);
    const Limits limits = m_limits;
    auto cut = [guarded] {
        // Queued: the handler of this very signal still runs on a live socket.
        QMetaObject::invokeMethod(
            guarded,
            [guarded] {
                if (!guarded) return;
                guarded->abort();
                guarded->deleteLater();
            },
            Qt::QueuedConnection);
    };
    // A client that sends requests without reading the answers.
    connect(socket, &QTcpSocket::readyRead, socket, [socket, limits, cut] {
        if (socket->bytesToWrite() > limits.maxPendingOutputBytes) cut();
    });
    auto* lifetime = new QTimer(socket);
    lifetime->setSingleShot(true);
    connect(lifetime, &QTimer::timeout, socket, [cut] { cut(); });
    lifetime->start(m_limits.lifetimeMs);
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    addPendingConnection(socket);
}
