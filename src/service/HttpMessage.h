#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <utility>
#include <vector>

// One HTTP/1.x request as read from a connection.
struct HttpRequest {
    QByteArray method;                                       // as sent: methods are case-sensitive
    QByteArray path;                                         // the target up to '?'
    QByteArray query;                                        // after '?', without it
    int minorVersion = 1;                                    // HTTP/1.<minorVersion>
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;
    QHostAddress peer;    // the client
    bool secure = false;  // arrived over TLS

    // The first value of a header, empty when absent; `name` in lower case.
    QByteArray header(const QByteArray& name) const;
    // The value of one cookie, empty when the request carries none of that name.
    QByteArray cookie(const QByteArray& name) const;
    // HTTP/1.0 closes after every answer (its keep-alive extension is not offered); HTTP/1.1
    // closes when the client says "Connection: close".
    bool keepsAlive() const;
};

// One answer. A HEAD request gets the head of the GET answer: its Content-Length, not its body.
struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> extraHeaders;

    static HttpResponse text(int status, const QByteArray& body);

    // The bytes on the wire: the status line in the request's version, then the headers,
    // "Connection: close" when the connection ends after it, then the body unless `headOnly`.
    QByteArray serialize(int minorVersion, bool headOnly, bool closing) const;
};

// The strict headers every answer of the listener carries: scripts and styles only from the
// program itself, no framing, no content sniffing.
void AddSecurityHeaders(HttpResponse& response);

// The standard reason phrase of a status code.
QByteArray HttpReason(int status);

// Reads requests from the bytes of one connection, in order, pipelined ones included. A request
// (head and body) may hold at most `maxRequestBytes`; a longer head is refused with 431 the
// moment the limit is passed, a longer declared body with 413 before it is read. Only bodies
// with a Content-Length are taken: a Transfer-Encoding is refused (501), and a request carrying
// both (the request-smuggling shape) with 400. After a refusal the parser takes nothing more:
// the connection answers once and closes.
class HttpRequestParser {
public:
    enum class Result { NeedMore, Request, Refused };

    explicit HttpRequestParser(qsizetype maxRequestBytes = 64 * 1024);

    void feed(const QByteArray& bytes);
    // The next complete request, or the status to refuse the connection with.
    Result next(HttpRequest* request, int* refusal);
    // Bytes taken but not yet part of a returned request.
    qsizetype buffered() const { return m_buffer.size(); }

private:
    Result refuse(int status, int* refusal);
    Result parseHead(qsizetype headEnd, qsizetype bodyStart, int* refusal);

    qsizetype m_max;
    QByteArray m_buffer;
    bool m_refused = false;
    int m_refusal = 0;
    bool m_haveHead = false;    // m_pending holds a parsed head whose body is still coming
    qsizetype m_bodyStart = 0;  // in m_buffer
    qsizetype m_bodyLength = 0;
    HttpRequest m_pending;
};
