#pragma once

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QTcpSocket>

// Plain HTTP requests to the program's metrics endpoint, as a scraper makes them.

struct HttpReply {
    int status = 0;
    QByteArray headers;
    QByteArray body;
};

// One GET over a fresh connection; the reply ends with its Content-Length (the server keeps
// connections open for the next request).
inline HttpReply httpGet(quint16 port, const QByteArray& path) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    HttpReply r;
    if (!s.waitForConnected(10000)) return r;
    s.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    static const QRegularExpression kLength(QStringLiteral("(?i)content-length:\\s*(\\d+)"));
    QByteArray all;
    while (s.waitForReadyRead(10000)) {
        all += s.readAll();
        const qsizetype split = all.indexOf("\r\n\r\n");
        if (split < 0) continue;
        const QRegularExpressionMatch m = kLength.match(QString::fromLatin1(all.left(split)));
        if (m.hasMatch() && all.size() - split - 4 >= m.captured(1).toLongLong()) break;
    }
    const qsizetype split = all.indexOf("\r\n\r\n");
    if (split < 0) return r;
    r.headers = all.left(split);
    r.body = all.mid(split + 4);
    const QList<QByteArray> first = r.headers.split(' ');
    if (first.size() > 1) r.status = first[1].toInt();
    return r;
}

// The value of one series of an exposition, -1 when it is not there.
inline double sample(const QByteArray& exposition, const QByteArray& series) {
    for (const QByteArray& line : exposition.split('\n'))
        if (line.startsWith(series + ' ')) return line.mid(series.size() + 1).toDouble();
    return -1;
}
