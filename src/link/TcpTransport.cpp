#include "link/TcpTransport.h"

#include <QHostAddress>
#include <QTcpSocket>

#include "link/LinkClock.h"

namespace {
// The forms inet_addr reads as one IPv4 address: dotted decimal with four parts.
bool parseIpv4(const QString& host, QHostAddress* out) {
    QHostAddress address;
    if (!address.setAddress(host.trimmed()) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    if (address == QHostAddress(QHostAddress::Broadcast))
        return false;  // all ones means "no address"
    *out = address;
    return true;
}
}  // namespace

std::unique_ptr<TcpTransport> TcpTransport::connect(const QString& host, quint16 port,
                                                    int timeoutMs, int* code) {
    QHostAddress address;
    if (!parseIpv4(host, &address)) {
        *code = 111;
        return nullptr;
    }
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(address, port);
    if (!socket->waitForConnected(timeoutMs)) {
        socket->abort();
        *code = 105;
        return nullptr;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    *code = 0;
    return std::unique_ptr<TcpTransport>(new TcpTransport(std::move(socket)));
}

TcpTransport::TcpTransport(std::unique_ptr<QTcpSocket> socket) : m_socket(std::move(socket)) {}

TcpTransport::~TcpTransport() {
    if (m_socket) m_socket->abort();
}

int TcpTransport::writeBytes(const std::uint8_t* data, int count) {
    if (m_socket->state() != QAbstractSocket::ConnectedState) return 0;
    while (m_socket->waitForReadyRead(0)) m_socket->readAll();
    m_socket->readAll();
    const qint64 written = m_socket->write(reinterpret_cast<const char*>(data), count);
    if (written < 0) return 0;
    while (m_socket->bytesToWrite() > 0)
        if (!m_socket->waitForBytesWritten(1000)) break;
    return m_socket->bytesToWrite() > 0 ? int(written - m_socket->bytesToWrite()) : int(written);
}

bool TcpTransport::readByte(std::uint8_t* byte, LinkClock& clock, std::int64_t deadlineMs) {
    for (;;) {
        if (m_socket->bytesAvailable() > 0) {
            char c = 0;
            m_socket->getChar(&c);
            *byte = static_cast<std::uint8_t>(c);
            return true;
        }
        const std::int64_t remaining = deadlineMs - clock.nowMs();
        if (remaining <= 0) return false;
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            // A closed connection yields no byte; the wait still takes its budget.
            clock.sleepMs(int(remaining));
            return false;
        }
        m_socket->waitForReadyRead(int(remaining));
    }
}
