#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QTcpSocket>

// Plain HTTP requests to the program's listener (metrics, health, the web view), as a scraper or
// a browser makes them.

struct HttpReply {
    int status = 0;
    QByteArray headers;
    QByteArray body;
    // One header's value, empty when there is none (its name without regard to case).
    QByteArray header(const QByteArray& name) const {
        for (const QByteArray& line : headers.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One request on a connected socket (plain or TLS), with a session cookie and a form when given;
// the reply ends with its Content-Length (the server keeps connections open for the next
// request).
inline HttpReply httpRequest(QTcpSocket& s, const QByteArray& method, const QByteArray& path,
                             const QByteArray& cookie = {}, const QByteArray& form = {},
                             int waitMs = 30000) {
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookie.isEmpty()) text += "Cookie: " + cookie + "\r\n";
    if (!form.isEmpty() || method == "POST")
        text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                QByteArray::number(form.size()) + "\r\n";
    s.write(text + "\r\n" + form);
    static const QRegularExpression kLength(QStringLiteral("(?i)content-length:\\s*(\\d+)"));
    QByteArray all;
    HttpReply r;
    while (s.waitForReadyRead(waitMs)) {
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
    r.status = r.headers.split(' ').value(1).toInt();
    return r;
}

// The same over a fresh plain connection to this computer.
inline HttpReply httpRequest(quint16 port, const QByteArray& method, const QByteArray& path,
                             const QByteArray& cookie = {}, const QByteArray& form = {},
                             int waitMs = 30000) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(10000)) return {};
    return httpRequest(s, method, path, cookie, form, waitMs);
}

// One GET over a fresh connection.
inline HttpReply httpGet(quint16 port, const QByteArray& path) {
    return httpRequest(port, "GET", path, {}, {}, 10000);
}

// The value of one series of an exposition, -1 when it is not there.
inline double sample(const QByteArray& exposition, const QByteArray& series) {
    for (const QByteArray& line : exposition.split('\n'))
        if (line.startsWith(series + ' ')) return line.mid(series.size() + 1).toDouble();
    return -1;
}
