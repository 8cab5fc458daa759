#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUrlQuery>
#include <map>
#include <utility>
#include <vector>

// One HTTP request as the web view sees it, whatever server received it: the listener turns its
// own request into this, and the answer back into its own response.
struct WebRequest {
    QByteArray method;  // "GET", "POST", "HEAD"
    QString path;       // decoded, without the query
    QUrlQuery query;
    std::map<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QHostAddress peer;
    bool secure = false;  // arrived over TLS

    QByteArray header(const QByteArray& lowerName) const {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? QByteArray() : it->second;
    }
    // The value of one cookie, empty when the request carries none of that name.
    QByteArray cookie(const QByteArray& name) const;
};

struct WebResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;

    void addHeader(QByteArray name, QByteArray value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    QByteArray headerValue(const QByteArray& name) const {
        for (const auto& [n, v] : headers)
            if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
        return {};
    }
};
