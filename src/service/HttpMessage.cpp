/*
 * Reads HTTP/1.x requests incrementally from one connection's bytes and writes answers back as
 * bytes. feed appends to a buffer; next drops leading blank lines, finds the end of the head, and
 * has parseHead check the start line, target and headers and record the body's offset and length;
 * next then waits until the whole body is buffered, returns the request and removes its bytes, so
 * a pipelined request that follows stays at the buffer's front. A refusal latches: later bytes are
 * dropped and next repeats the same status. serialize, text, HttpReason and AddSecurityHeaders
 * build the answers.
 */
#include "service/HttpMessage.h"

#include <QList>

namespace {

// Letters, digits and these marks are HTTP's token characters, the only ones allowed in a method
// or header name.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

// Field values may hold visible characters, blanks and tabs; a control character (a bare CR, a
// NUL) is how header injection and parser differentials begin.
bool isFieldValue(QByteArrayView text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

// Capping at 18 digits keeps toLongLong below the qint64 limit, so a huge Content-Length cannot
// overflow.
bool isDigits(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Linear scan returning the first match; parseHead stores names lower-cased, so a mixed-case
// `name` never matches.
QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return {};
}

// Only the first Cookie header is read; eq > 0 skips items with an empty name, and the value is
// everything after the first '=', so "a=1; b=x=y" gives "x=y" for b.
QByteArray HttpRequest::cookie(const QByteArray& name) const {
    for (const QByteArray& part : header("cookie").split(';')) {
        const QByteArray item = part.trimmed();
        const qsizetype eq = item.indexOf('=');
        if (eq > 0 && item.left(eq) == name) return item.mid(eq + 1);
    }
    return {};
}

void AddSecurityHeaders(HttpResponse& response) {
    response.extraHeaders.emplace_back(
        "Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    response.extraHeaders.emplace_back("X-Content-Type-Options", "nosniff");
    response.extraHeaders.emplace_back("X-Frame-Options", "DENY");
    response.extraHeaders.emplace_back("Referrer-Policy", "no-referrer");
}

// Every Connection header and each comma-separated option is checked case-insensitively:
// "keep-alive, Close" closes.
bool HttpRequest::keepsAlive() const {
    if (minorVersion == 0) return false;
    for (const auto& [n, v] : headers) {
        if (n != "connection") continue;
        for (const QByteArray& option : v.split(','))
            if (option.trimmed().toLower() == "close") return false;
    }
    return true;
}

HttpResponse HttpResponse::text(int status, const QByteArray& body) {
    HttpResponse r;
    r.status = status;
    r.contentType = QByteArrayLiteral("text/plain; charset=utf-8");
    r.body = body;
    return r;
}

// Content-Length is the body's size even when headOnly drops the body, which is how a HEAD answer
// reports the GET length.
QByteArray HttpResponse::serialize(int minorVersion, bool headOnly, bool closing) const {
    QByteArray out;
    out.reserve(body.size() + 256);
    out += "HTTP/1." + QByteArray::number(minorVersion == 0 ? 0 : 1) + ' ' +
           QByteArray::number(status) + ' ' + HttpReason(status) + "\r\n";
    if (!contentType.isEmpty()) out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& [name, value] : extraHeaders) out += name + ": " + value + "\r\n";
    if (closing) out += "Connection: close\r\n";
    out += "\r\n";
    if (!headOnly) out += body;
    return out;
}

// Codes not listed, such as 201 or 302, get "Unknown".
QByteArray HttpReason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

HttpRequestParser::HttpRequestParser(qsizetype maxRequestBytes) : m_max(maxRequestBytes) {}

void HttpRequestParser::feed(const QByteArray& bytes) {
    // Once refused, incoming bytes are discarded so the buffer no longer grows.
    if (!m_refused) m_buffer += bytes;
}

HttpRequestParser::Result HttpRequestParser::refuse(int status, int* refusal) {
    m_refused = true;
    m_refusal = status;
    m_buffer.clear();
    m_pending = {};
    *refusal = status;
    return Result::Refused;
}

HttpRequestParser::Result HttpRequestParser::next(HttpRequest* request, int* refusal) {
    if (m_refused) {
        *refusal = m_refusal;
        return Result::Refused;
    }
    if (!m_haveHead) {
        // Empty lines before a request line are allowed (a client's stray CRLF after a body).
        qsizetype skip = 0;
        while (skip < m_buffer.size() && (m_buffer[skip] == '\r' || m_buffer[skip] == '\n')) ++skip;
        m_buffer.remove(0, skip);
        // Whichever terminator comes first ends the head: "GET / HTTP/1.1\n\n" ends at the LF
        // pair, with the body two bytes later.
        const qsizetype crlf = m_buffer.indexOf("\r\n\r\n");
        const qsizetype lf = m_buffer.indexOf("\n\n");
        qsizetype headEnd = -1;
        qsizetype bodyStart = -1;
        if (crlf >= 0 && (lf < 0 || crlf + 1 < lf)) {
            headEnd = crlf;
            bodyStart = crlf + 4;
        } else if (lf >= 0) {
            headEnd = lf;
            bodyStart = lf + 2;
        }
        if (headEnd < 0) {
            // With no end of head yet, 431 is sent as soon as the buffer passes the limit rather
            // than waiting for more.
            if (m_buffer.size() > m_max) return refuse(431, refusal);
            return Result::NeedMore;
        }
        // The head ends but is itself longer than the limit.
        if (bodyStart > m_max) return refuse(431, refusal);
        if (parseHead(headEnd, bodyStart, refusal) == Result::Refused) return Result::Refused;
        m_haveHead = true;
    }
    // m_bodyStart and m_bodyLength stay valid across calls because nothing before them is removed
    // until the request is returned.
    if (m_buffer.size() - m_bodyStart < m_bodyLength) return Result::NeedMore;
    *request = std::move(m_pending);
    request->body = m_buffer.mid(m_bodyStart, m_bodyLength);
    m_buffer.remove(0, m_bodyStart + m_bodyLength);
    m_pending = {};
    m_haveHead = false;
    return Result::Request;
}

HttpRequestParser::Result HttpRequestParser::parseHead(qsizetype headEnd, qsizetype bodyStart,
                                                       int* refusal) {
    // Splitting on '\n' and chopping a trailing '\r' accepts both CRLF and bare LF line ends.
    QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r')) line.chop(1);

    const QList<QByteArray> start = lines.front().split(' ');
    // Exactly three parts: a doubled space yields an empty or extra part and is refused.
    if (start.size() != 3 || !isToken(start[0])) return refuse(400, refusal);
    HttpRequest r;
    r.method = start[0];
    const QByteArray& version = start[2];
    if (version == "HTTP/1.1") {
        r.minorVersion = 1;
    } else if (version == "HTTP/1.0") {
        r.minorVersion = 0;
    } else if (version.startsWith("HTTP/") && version.size() == 8 && version[6] == '.') {
        return refuse(505, refusal);
    } else {
        return refuse(400, refusal);
    }
    QByteArray target = start[1];
    if (target.startsWith("http://") || target.startsWith("https://")) {
        // The absolute form a proxy would send: the path is what follows the authority.
        const qsizetype slash = target.indexOf('/', target.indexOf("//") + 2);
        target = slash < 0 ? QByteArray("/") : target.mid(slash);
    }
    if (!target.startsWith('/') || !isFieldValue(target) || target.contains(' '))
        return refuse(400, refusal);
    const qsizetype question = target.indexOf('?');
    r.path = question < 0 ? target : target.left(question);
    r.query = question < 0 ? QByteArray() : target.mid(question + 1);

    QByteArray length;
    bool hasLength = false;
    bool hasTransferEncoding = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A folded line (leading blank) or a blank before the colon: refused rather than guessed.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) return refuse(400, refusal);
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isFieldValue(value)) return refuse(400, refusal);
        const QByteArray name = line.left(colon).toLower();
        if (name == "content-length") {
            // Repeated or listed lengths must agree, or the request has no single length.
            for (const QByteArray& part : value.split(',')) {
                const QByteArray v = part.trimmed();
                if (!isDigits(v) || (hasLength && v != length)) return refuse(400, refusal);
                length = v;
                hasLength = true;
            }
        } else if (name == "transfer-encoding") {
            hasTransferEncoding = true;
        }
        r.headers.emplace_back(name, value);
    }
    // A Content-Length together with Transfer-Encoding is refused as 400 before the bare
    // Transfer-Encoding case yields 501.
    if (hasLength && hasTransferEncoding) return refuse(400, refusal);
    if (hasTransferEncoding) return refuse(501, refusal);
    const qsizetype bodyLength = hasLength ? qsizetype(length.toLongLong()) : 0;
    // Written as m_max - bodyStart so the sum cannot overflow; bodyStart is already at most m_max,
    // e.g. a 200-byte head under 65536 allows a 65336-byte body.
    if (bodyLength > m_max - bodyStart) return refuse(413, refusal);
    m_pending = std::move(r);
    m_bodyStart = bodyStart;
    m_bodyLength = bodyLength;
    // Request here only means the head was accepted; next sets m_haveHead and waits for the body.
    return Result::Request;
}
