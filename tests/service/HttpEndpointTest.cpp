/*
 * Tests the HTTP endpoint by writing raw request bytes to loopback sockets and splitting the reply
 * stream back into answers with takeApart. The exchange function drives one connection and reports
 * which answers came back, the bytes left over and whether the server closed the socket. A
 * parameterised table checks status lines and closing for pipelined, malformed and over-limit
 * requests. Separate tests compare HEAD with GET, walk /healthz through the states set on a shared
 * ServiceMetrics, and flood a connection-limited endpoint. Each fixture starts its endpoint on a
 * port the system picks.
 */
#include <gtest/gtest.h>

#include <QTcpSocket>

#include "Promtool.h"
#include "devices/TDevItem.h"
#include "service/HttpEndpoint.h"
#include "service/HttpClient.h"
#include "service/HttpMessage.h"
#include "service/ServiceMetrics.h"

// The HTTP endpoint as clients meet it: raw bytes over loopback sockets, every answer read back
// and taken apart, and whether the server closed the connection.
namespace {

// One parsed answer. The status line is kept as sent, and only the remaining headers are
// lower-cased so tests can search them with fixed strings; status() takes the second
// space-separated field, giving 0 when there is none.
struct Answer {
    QByteArray statusLine;
    QByteArray headers;  // lower case
    QByteArray body;
    int status() const { return statusLine.split(' ').value(1).toInt(); }
};

struct Exchange {
    QList<Answer> answers;
    QByteArray rest;      // bytes that were no complete answer
    bool closed = false;  // the server ended the connection
};

// Splits what the server sent into answers; `headOnly[i]` marks answers to HEAD (no body).
Exchange takeApart(const QByteArray& stream, const QList<bool>& headOnly, bool closed) {
    Exchange e;
    e.closed = closed;
    qsizetype at = 0;
    // Walks the stream one answer at a time from offset `at`, and stops at the first answer whose
    // head or body is not complete yet; those bytes become `rest`.
    while (at < stream.size()) {
        const qsizetype headEnd = stream.indexOf("\r\n\r\n", at);
        if (headEnd < 0) break;
        Answer a;
        const QByteArray head = stream.mid(at, headEnd - at);
        // The status line is the head up to its first CRLF, or the whole head when the answer has
        // no headers.
        a.statusLine = head.left(head.indexOf("\r\n") < 0 ? head.size() : head.indexOf("\r\n"));
        // The headers keep the CRLF that follows the status line, so every header, the first
        // included, is preceded by a line break.
        a.headers = head.mid(a.statusLine.size()).toLower();
        qsizetype length = 0;
        // The search runs on the lower-cased headers, so any capitalisation the server uses is
        // found; 15 is the length of "content-length:". With no such header the body length stays
        // 0.
        const qsizetype cl = a.headers.indexOf("content-length:");
        if (cl >= 0)
            length = a.headers.mid(cl + 15, a.headers.indexOf('\r', cl) - cl - 15)
                         .trimmed()
                         .toLongLong();
        // Indexes past the end of `headOnly` count as not HEAD, so an empty list reads every
        // answer as having a body.
        const bool noBody = headOnly.value(e.answers.size(), false);
        const qsizetype bodyStart = headEnd + 4;
        // The declared body has not fully arrived: the loop stops, leaving this answer in `rest`
        // so that a later call on a longer stream can finish it.
        if (!noBody && stream.size() - bodyStart < length) break;
        a.body = noBody ? QByteArray() : stream.mid(bodyStart, length);
        e.answers << a;
        // A HEAD answer carries a Content-Length but no body, so the next answer starts right
        // after its blank line.
        at = bodyStart + (noBody ? 0 : length);
    }
    e.rest = stream.mid(at);
    return e;
}

// Sends `request` on a fresh connection and reads until the server closes it or `answers`
// complete answers are in (a bound on a failing test, not a measurement: 10 s of silence).
Exchange exchange(quint16 port, const QByteArray& request, int answers,
                  const QList<bool>& headOnly = {}) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    // A failed connect returns an empty Exchange with no answers and `closed` false, so any test
    // that expects answers fails.
    if (!s.waitForConnected(10000)) return {};
    s.write(request);
    s.waitForBytesWritten(10000);
    QByteArray stream;
    bool closed = false;
    for (;;) {
        // Waits only when nothing is buffered. When no data comes, the connection counts as closed
        // only if the socket has left the connected state; 10 s of silence on an open socket ends
        // the read with `closed` false.
        if (s.bytesAvailable() == 0 && !s.waitForReadyRead(10000)) {
            closed = s.state() != QAbstractSocket::ConnectedState;
            break;
        }
        stream += s.readAll();
        // Stops only once more than `answers` answers are in. With exactly the expected count it
        // keeps reading until the server closes or falls silent, which is how closing and surplus
        // answers are both observed.
        if (takeApart(stream, headOnly, false).answers.size() > answers) break;
    }
    // The final parse carries the `closed` flag; the parses inside the loop only count answers.
    return takeApart(stream, headOnly, closed);
}

class HttpEndpointTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, and port() then reports the one actually bound.
    void SetUp() override {
        ListenAddress where;
        QString error;
        ASSERT_TRUE(ListenAddress::parse(QStringLiteral("127.0.0.1:0"), &where, &error));
        ASSERT_TRUE(m_endpoint.start(where, &error)) << error.toStdString();
    }
    quint16 port() const { return m_endpoint.port(); }

    // Declared before the endpoint so that it is constructed first; the endpoint is built with it.
    ServiceMetrics m_metrics;
    HttpEndpoint m_endpoint{m_metrics};
};

// Body of GET /, used to check that the endpoint still serves normally after other requests.
const QByteArray kIndexBody = "ulm12db: /metrics /status /healthz\n";

struct SemanticsCase {
    const char* name;
    QByteArray request;
    QList<bool> headOnly;
    QList<QByteArray> statusLines;  // every answer the connection gets, in order
    bool closes;                    // the server closes after them
};

// gtest prints a parameter through this, so failures show the case name instead of the request
// bytes, some of which run to 70000 bytes.
void PrintTo(const SemanticsCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpSemanticsTest : public HttpEndpointTest,
                          public ::testing::WithParamInterface<SemanticsCase> {};

// Each case checks the exact sequence of status lines, whether the server closed, that no partial
// answer is left over, and that "connection: close" appears only on the final answer of a closing
// connection.
TEST_P(HttpSemanticsTest, answersAndClosesAsAsked) {
    const SemanticsCase& c = GetParam();
    const Exchange e = exchange(port(), c.request, int(c.statusLines.size()), c.headOnly);
    QList<QByteArray> got;
    for (const Answer& a : e.answers) got << a.statusLine;
    EXPECT_EQ(got, c.statusLines) << e.rest.left(200).constData();
    EXPECT_EQ(e.closed, c.closes);
    EXPECT_TRUE(e.rest.isEmpty()) << "bytes after the answers: " << e.rest.left(200).constData();
    for (qsizetype i = 0; i < e.answers.size(); ++i)
        EXPECT_EQ(e.answers[i].headers.contains("connection: close"),
                  c.closes && i == e.answers.size() - 1)
            << i;
}

// kGet keeps the connection open; kGetLast asks the server to close after answering, so a test
// reading it does not wait out the 10 s silence.
const QByteArray kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const QByteArray kGetLast = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The case name also becomes the gtest test name, so each row can be run or filtered on its own.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpSemanticsTest,
    ::testing::Values(
        // Persistent connections: both pipelined requests answered, the second one closes.
        SemanticsCase{"keepAliveThenClose",
                      kGet + kGetLast,
                      {},
                      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
                      true},
        // "Connection: close" ends the connection after its answer: the next request is not read.
        SemanticsCase{"connectionClose", kGetLast + kGet, {}, {"HTTP/1.1 200 OK"}, true},
        SemanticsCase{"connectionCloseAmongOptions",
                      "GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n" + kGet,
                      {},
                      {"HTTP/1.1 200 OK"},
                      true},
        // HTTP/1.0: its own status line, and the connection ends with the answer.
        SemanticsCase{"http10", "GET / HTTP/1.0\r\n\r\n" + kGet, {}, {"HTTP/1.0 200 OK"}, true},
        SemanticsCase{"http10KeepAliveAskedStillCloses",
                      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                      {},
                      {"HTTP/1.0 200 OK"},
                      true},
        // HEAD: the GET answer's head, no body: the next answer follows at once.
        SemanticsCase{"head",
                      "HEAD /metrics HTTP/1.1\r\n\r\n" + kGetLast,
                      {true, false},
                      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
                      true},
        // A header past 64 KiB is refused as soon as the limit is passed, without its end.
        SemanticsCase{"hugeHeader",
                      "GET / HTTP/1.1\r\nX-Big: " + QByteArray(70000, 'a'),
                      {},
                      {"HTTP/1.1 431 Request Header Fields Too Large"},
                      true},
        SemanticsCase{"hugeDeclaredBody",
                      "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
                      {},
                      {"HTTP/1.1 413 Content Too Large"},
                      true},
        // Both lengths: one refusal, and the smuggled request after it never answered.
        SemanticsCase{"lengthAndTransferEncoding",
                      "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n0\r\n\r\n" +
                          kGet,
                      {},
                      {"HTTP/1.1 400 Bad Request"},
                      true},
        SemanticsCase{"transferEncodingAndLengthInOtherOrder",
                      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                      "5\r\n\r\n0\r\n\r\n" +
                          kGet,
                      {},
                      {"HTTP/1.1 400 Bad Request"},
                      true},
        SemanticsCase{"disagreeingLengths",
                      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                      {},
                      {"HTTP/1.1 400 Bad Request"},
                      true},
        SemanticsCase{"transferEncodingAlone",
                      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                      {},
                      {"HTTP/1.1 501 Not Implemented"},
                      true},
        SemanticsCase{"foldedHeader",
                      "GET / HTTP/1.1\r\nX-A: 1\r\n  folded\r\n\r\n",
                      {},
                      {"HTTP/1.1 400 Bad Request"},
                      true},
        SemanticsCase{"blankBeforeColon",
                      "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
                      {},
                      {"HTTP/1.1 400 Bad Request"},
                      true},
        SemanticsCase{"garbage", "HELLO\r\n\r\n", {}, {"HTTP/1.1 400 Bad Request"}, true},
        SemanticsCase{"otherVersion",
                      "GET / HTTP/2.0\r\n\r\n",
                      {},
                      {"HTTP/1.1 505 HTTP Version Not Supported"},
                      true},
        // Answers that do not end the connection.
        SemanticsCase{"unknownPath",
                      "GET /nothing HTTP/1.1\r\n\r\n" + kGetLast,
                      {},
                      {"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"},
                      true},
        SemanticsCase{"otherMethod",
                      "POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab" + kGetLast,
                      {},
                      {"HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK"},
                      true},
        SemanticsCase{"bareLineFeeds",
                      "GET / HTTP/1.1\nConnection: close\n\n",
                      {},
                      {"HTTP/1.1 200 OK"},
                      true}),
    [](const auto& row) { return std::string(row.param.name); });

// HEAD must send the same headers as GET, including a Content-Length equal to the GET body size,
// and nothing after them.
TEST_F(HttpEndpointTest, headAnswersLikeGetWithoutTheBody) {
    const Exchange get = exchange(port(), "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", 1);
    const Exchange head =
        exchange(port(), "HEAD /status HTTP/1.1\r\nConnection: close\r\n\r\n", 1, {true});
    ASSERT_EQ(get.answers.size(), 1);
    ASSERT_EQ(head.answers.size(), 1);
    EXPECT_EQ(head.answers[0].headers, get.answers[0].headers);
    EXPECT_TRUE(head.answers[0].headers.contains("content-length: " +
                                                 QByteArray::number(get.answers[0].body.size())));
    EXPECT_TRUE(head.rest.isEmpty());
    // A plain GET / afterwards shows the server still answers normally.
    EXPECT_EQ(exchange(port(), kGetLast, 1).answers.value(0).body, kIndexBody);
}

// /healthz through its states; /status answers 200 in every one.
TEST_F(HttpEndpointTest, healthFollowsPollingTheStoreAndTheList) {
    // Each call opens its own connection and asks the server to close it, so reading ends as soon
    // as the server closes instead of after 10 s.
    auto health = [&] {
        return exchange(port(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", 1)
            .answers.value(0);
    };
    auto statusCode = [&] {
        return exchange(port(), "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", 1)
            .answers.value(0)
            .status();
    };
    // A fresh ServiceMetrics has no devices and polling is not running, so the 503 body names both
    // reasons.
    Answer a = health();
    EXPECT_EQ(a.status(), 503);
    EXPECT_TRUE(a.body.contains("no meters")) << a.body.constData();
    EXPECT_TRUE(a.body.contains("polling stopped")) << a.body.constData();

    // One device in normal status, polling running and the store reachable is the state that gives
    // 200 "ok".
    DeviceState device;
    device.number = QStringLiteral("1001");
    device.status = StatusNormal;
    m_metrics.setDevice(device);
    m_metrics.setPollRunning(true);
    m_metrics.setStore(QStringLiteral("postgresql"), true);
    a = health();
    EXPECT_EQ(a.status(), 200);
    EXPECT_EQ(a.body, "ok\n");
    EXPECT_EQ(statusCode(), 200);

    // With only the store down, the body names that one reason together with the store name passed
    // to setStore.
    m_metrics.setStore(QStringLiteral("postgresql"), false);
    a = health();
    EXPECT_EQ(a.status(), 503);
    EXPECT_EQ(a.body, "store away (postgresql)\n");
    EXPECT_EQ(statusCode(), 200);

    m_metrics.setStore(QStringLiteral("postgresql"), true);
    m_metrics.setPollRunning(false);
    a = health();
    EXPECT_EQ(a.status(), 503);
    EXPECT_EQ(a.body, "polling stopped\n");
    EXPECT_EQ(statusCode(), 200);

    // keepOnly with an empty list clears the device list, so that reason alone remains while
    // polling runs.
    m_metrics.keepOnly({});
    m_metrics.setPollRunning(true);
    a = health();
    EXPECT_EQ(a.status(), 503);
    EXPECT_EQ(a.body, "no meters in the device list\n");
}

// A flood past the connection limit is counted; the exposition stays valid with the process
// series and the build's version in it.
TEST(HttpEndpointLimits, droppedConnectionsAreCounted) {
    ServiceMetrics metrics;
    GuardedTcpServer::Limits limits;
    // With room for only two connections, the five idle sockets below overflow the limit.
    limits.maxConnections = 2;
    HttpEndpoint endpoint(metrics, limits);
    ListenAddress where;
    QString error;
    ASSERT_TRUE(ListenAddress::parse(QStringLiteral("127.0.0.1:0"), &where, &error));
    ASSERT_TRUE(endpoint.start(where, &error));
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // Each socket connects and stays idle; they are held in `idle` so none closes before the
    // request below.
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QStringLiteral("127.0.0.1"), endpoint.port());
        ASSERT_TRUE(idle.back()->waitForConnected(10000));
    }
    // The last of them is the newest: it is served, and every older one made room for another.
    const QByteArray text =
        exchange(endpoint.port(), "GET /metrics HTTP/1.0\r\n\r\n", 1).answers.value(0).body;
    // Five idle connections plus the request make 6; if older ones give way so that only 2 remain,
    // at least 6 - 2 = 4 were dropped.
    EXPECT_GE(sample(text, "ulm12db_http_connections_dropped_total"), 4) << text.constData();
    // ULM_TEST_VERSION is joined to the literals around it at compile time, so it has to expand to
    // a string literal.
    EXPECT_TRUE(text.contains("ulm12db_build_info{version=\"" ULM_TEST_VERSION "\"} 1\n"))
        << text.constData();
    // The trailing space matches the name followed by a value or help text, not a longer series
    // name that starts with the same letters.
    for (const char* series :
         {"process_resident_memory_bytes ", "process_open_fds ", "process_start_time_seconds ",
          "process_cpu_seconds_total ", "process_max_fds "})
        EXPECT_TRUE(text.contains(series)) << series;
    // promtool must accept the whole exposition, process series included, as valid metrics text.
    EXPECT_TRUE(promtoolAccepts(text));
}

}  // namespace
