#include "polling/PollLine.h"

#include "devices/TDevItem.h"

QString PollLineOf(const TDevItem& d) {
    if (d.ConnType == 2) return d.SockIP + u':' + QString::number(d.SockPort);
    return QStringLiteral("COM") + QString::number(d.ComPort);
}
