/*
 * Connects to a converter by dotted IPv4 and carries frames over the resulting QTcpSocket. connect
 * checks the host with parseIpv4. Off Windows it opens a non-blocking socket, polls for the
 * connection in clock slices that watch the cancel flag, and hands the descriptor to Qt; on
 * Windows, Qt's blocking connect is used instead. Writes first drain leftover input and then
 * flush, and reads take a buffered byte or wait on the socket up to the deadline.
 */
#include "link/TcpTransport.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <algorithm>

#ifndef Q_OS_WIN
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "link/LinkClock.h"

namespace {
// The forms inet_addr reads as one IPv4 address: dotted decimal with four parts.
bool parseIpv4(const QString& host, QHostAddress* out) {
    QHostAddress address;
    // Trimmed text that QHostAddress reads as IPv4 is kept; IPv6 or unreadable text is refused.
    if (!address.setAddress(host.trimmed()) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    if (address == QHostAddress(QHostAddress::Broadcast))
        return false;  // all ones means "no address"
    *out = address;
    return true;
}

#ifndef Q_OS_WIN
// A non-blocking connect whose wait is cut into slices, so that `cancel` is seen within each;
// the connected descriptor is then handed to `socket`.
bool connectWithin(QTcpSocket& socket, const QHostAddress& address, quint16 port, int timeoutMs,
                   LinkClock& clock, const std::atomic<bool>* cancel) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // toIPv4Address gives host order, so it is converted to network order like the port.
    to.sin_addr.s_addr = htonl(address.toIPv4Address());
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    // A non-blocking connect normally reports EINPROGRESS; any other failure skips the wait, and
    // the descriptor is closed below.
    if (!connected && errno == EINPROGRESS) {
        const std::int64_t end = clock.nowMs() + timeoutMs;
        // Each pass takes what is left from the clock, so time spent in poll counts; a set cancel
        // flag ends the loop with connected still false.
        for (std::int64_t left = timeoutMs; left > 0 && !(cancel && cancel->load());
             left = end - clock.nowMs()) {
            const int slice = int(std::min<std::int64_t>(left, LinkClock::kWaitSliceMs));
            clock.waitBegins(WaitKind::Connect, slice);
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, slice);
            // EINTR only repeats the pass; any other poll failure ends the attempt unconnected.
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                connected = error == 0;
                break;
            }
        }
    }
    // On success Qt owns the descriptor; otherwise it is closed here.
    if (!connected || !socket.setSocketDescriptor(fd)) {
        ::close(fd);
        return false;
    }
    return true;
}
#else
bool connectWithin(QTcpSocket& socket, const QHostAddress& address, quint16 port, int timeoutMs,
                   LinkClock&, const std::atomic<bool>*) {
    // Here the wait is one blocking call, so the clock and the cancel flag are not consulted.
    socket.connectToHost(address, port);
    return socket.waitForConnected(timeoutMs);
}
#endif

}  // namespace

QString TcpTransport::ReachedAddress(const QString& host) {
    QHostAddress address;
    return parseIpv4(host, &address) ? address.toString() : QString();
}

std::unique_ptr<TcpTransport> TcpTransport::connect(const QString& host, quint16 port,
                                                    int timeoutMs, LinkClock& clock,
                                                    const std::atomic<bool>* cancel, int* code) {
    QHostAddress address;
    if (!parseIpv4(host, &address)) {
        *code = 111;
        return nullptr;
    }
    auto socket = std::make_unique<QTcpSocket>();
    if (!connectWithin(*socket, address, port, timeoutMs, clock, cancel)) {
        socket->abort();
        *code = 105;
        return nullptr;
    }
    // Disables Nagle coalescing so a short request frame leaves at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    *code = 0;
    return std::unique_ptr<TcpTransport>(new TcpTransport(std::move(socket)));
}

TcpTransport::TcpTransport(std::unique_ptr<QTcpSocket> socket) : m_socket(std::move(socket)) {}

TcpTransport::~TcpTransport() {
    if (m_socket) m_socket->abort();
}

int TcpTransport::writeBytes(const std::uint8_t* data, int count) {
    // A socket that is no longer connected sends nothing; returning 0 makes the link report a send
    // error.
    if (m_socket->state() != QAbstractSocket::ConnectedState) return 0;
    // Drains what is buffered, then keeps reading while data is ready without waiting, until
    // kMaxDrainBytes have been discarded.
    qint64 drained = m_socket->readAll().size();
    while (drained < kMaxDrainBytes && m_socket->waitForReadyRead(0))
        drained += m_socket->readAll().size();
    const qint64 written = m_socket->write(reinterpret_cast<const char*>(data), count);
    if (written < 0) return 0;
    while (m_socket->bytesToWrite() > 0)
        if (!m_socket->waitForBytesWritten(1000)) break;
    // Reports only the bytes the socket has handed on: a write of 10 with 3 still queued returns
    // 7, which the link counts as a send error.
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
        // The result is not checked: the loop either finds a byte or ends at the deadline.
        m_socket->waitForReadyRead(int(remaining));
    }
}
