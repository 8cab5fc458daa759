#include "service/GuardedTcpServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

GuardedTcpServer::GuardedTcpServer(Limits limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits) {
    // The kernel's queue of connections not yet accepted stays short as well.
    setMaxPendingConnections(m_limits.maxConnections);
}

void GuardedTcpServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (m_open >= m_limits.maxConnections) {
        ++m_refused;
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++m_open;
    connect(socket, &QObject::destroyed, this, [this] { --m_open; });
    // Qt reads from the kernel no more than the request limit ahead of the HTTP parser.
    socket->setReadBufferSize(m_limits.maxRequestBytes);

    // Connected before the HTTP server connects its own handler, so this runs first on each read.
    auto received = std::make_shared<qint64>(0);
    QPointer<QTcpSocket> guarded(socket);
    const Limits limits = m_limits;
    auto cut = [guarded] {
        // Queued: the HTTP server's handler of this very signal still runs on a live socket.
        QMetaObject::invokeMethod(
            guarded,
            [guarded] {
                if (guarded) guarded->abort();
            },
            Qt::QueuedConnection);
    };
    connect(socket, &QTcpSocket::readyRead, socket, [socket, received, limits, cut] {
        *received += socket->bytesAvailable();
        if (*received > limits.maxRequestBytes ||
            socket->bytesToWrite() > limits.maxPendingOutputBytes)
            cut();
    });
    auto* lifetime = new QTimer(socket);
    lifetime->setSingleShot(true);
    connect(lifetime, &QTimer::timeout, socket, [cut] { cut(); });
    lifetime->start(m_limits.lifetimeMs);
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    addPendingConnection(socket);
}
