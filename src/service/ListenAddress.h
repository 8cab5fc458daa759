#pragma once

#include <QHostAddress>
#include <QString>

// Where the HTTP endpoint listens: "ADDR:PORT", "[IPv6]:PORT", or a bare "PORT" on loopback.
struct ListenAddress {
    QHostAddress address;
    quint16 port = 0;

    // False with a message for anything else (a port above 65535, a host name, an empty text).
    // Port 0 picks a free port. Names are not looked up: the service binds before the network
    // may be up.
    static bool parse(const QString& text, ListenAddress* out, QString* error);
    QString toString() const;
};
