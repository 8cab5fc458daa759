/*
 * Turns the listen text into an address and port and back. parse splits at the last colon, strips
 * IPv6 brackets and checks both parts. toString puts the brackets back, so its output parses
 * again.
 */
#include "service/ListenAddress.h"

bool ListenAddress::parse(const QString& text, ListenAddress* out, QString* error) {
    const QString t = text.trimmed();
    QString host = QStringLiteral("127.0.0.1");
    QString port = t;
    // The last colon is taken, so "[::1]:9712" splits into "[::1]" and "9712". An unbracketed
    // "::1:9712" leaves the host "::1", which is cleared and then fails setAddress.
    const int colon = t.lastIndexOf(u':');
    if (colon >= 0) {
        host = t.left(colon);
        port = t.mid(colon + 1);
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(u':'))
            host.clear();  // an IPv6 address needs its brackets
    }
    bool ok = false;
    const uint number = port.toUInt(&ok);
    QHostAddress address;
    if (!ok || number > 65535 || !address.setAddress(host)) {
        *error = QStringLiteral(
                     "адрес HTTP задаётся как АДРЕС:ПОРТ (например, 127.0.0.1:9712 или "
                     "[::1]:9712), а не «%1»")
                     .arg(text);
        return false;
    }
    out->address = address;
    out->port = quint16(number);
    return true;
}

QString ListenAddress::toString() const {
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + address.toString() + u']'
                             : address.toString();
    return host + u':' + QString::number(port);
}
