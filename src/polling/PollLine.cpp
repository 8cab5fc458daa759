#include "polling/PollLine.h"

#include <QFileInfo>

#include "devices/TDevItem.h"
#include "link/TcpTransport.h"

QString PollLineOf(const TDevItem& d) {
    if (d.ConnType == 2) return d.SockIP + u':' + QString::number(d.SockPort);
    return QStringLiteral("COM") + QString::number(d.ComPort);
}

QString PollLineKey(const TDevItem& d, const PortNamer& portNamer) {
    if (d.ConnType == 2) {
        // The link takes no host without a point (the open fails): such a meter is a line of its
        // own text, never another converter's.
        const QString address =
            d.SockIP.contains(u'.') ? TcpTransport::ReachedAddress(d.SockIP) : QString();
        if (address.isEmpty()) return QStringLiteral("tcp?") + PollLineOf(d);
        return QStringLiteral("tcp:") + address + u':' + QString::number(d.SockPort);
    }
    if (!portNamer) return PollLineOf(d);
    const QString name = portNamer(d.ComPort);
    const QString canonical = QFileInfo(name).canonicalFilePath();
    return QStringLiteral("serial:") + (canonical.isEmpty() ? name : canonical);
}
