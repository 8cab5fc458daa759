#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstring>

// The service manager's end of NOTIFY_SOCKET: a datagram socket at a path, read by the test.
class NotifySocket {
public:
    explicit NotifySocket(const QString& path) : m_path(path.toLocal8Bit()) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.constData(), sizeof addr.sun_path - 1);
        ::unlink(m_path.constData());
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() {
        if (m_fd >= 0) ::close(m_fd);
        ::unlink(m_path.constData());
    }
    bool bound() const { return m_bound; }
    const QByteArray& path() const { return m_path; }

    // The next message, or an empty one when none came within `waitMs` (a bound on a failing
    // test, not a measurement).
    QByteArray next(int waitMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return {};
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    }
    // Reads messages until one equals `state`; false when none did within `waitMs` per message.
    bool waitFor(const QByteArray& state, int waitMs, QByteArray* seen = nullptr) {
        for (;;) {
            const QByteArray m = next(waitMs);
            if (m.isEmpty()) return false;
            if (seen) *seen += m + '\n';
            if (m.split('\n').contains(state)) return true;
        }
    }

private:
    QByteArray m_path;
    int m_fd = -1;
    bool m_bound = false;
};
