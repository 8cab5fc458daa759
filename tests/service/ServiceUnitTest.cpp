/*
 * Unit tests for the service parts that can run without the real program. They cover parsing of
 * listen addresses, the Prometheus exposition and status JSON from ServiceMetrics, and
 * HostObserver counting turns over a DeviceTable with a clock the test sets. They also cover the
 * HTTP request parser and response serializer, reading link error codes from log text, journal
 * priority prefixes, and WatchdogGate. A last test runs a real thread and a real NOTIFY_SOCKET to
 * check that keep-alives stop once the heartbeat stops moving.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <semaphore>
#include <thread>

#include "NotifySocket.h"
#include "Promtool.h"
#include "core/LogSink.h"
#include "core/PollHeartbeat.h"
#include "devices/DeviceTable.h"
#include "service/HostObserver.h"
#include "service/HttpClient.h"
#include "service/HttpMessage.h"
#include "service/JournalStream.h"
#include "service/ListenAddress.h"
#include "service/ServiceMetrics.h"
#include "service/SystemdNotifier.h"
#include "service/WatchdogGate.h"
#include "store/Database.h"

namespace {

// Wraps promtoolAccepts from Promtool.h so that each exposition check reads as a single assertion.
#define EXPECT_PROMTOOL_ACCEPTS(text) EXPECT_TRUE(promtoolAccepts(text))

// Rows of the case tables print as their names, so that each row has a stable test name.
template <typename Row>
requires requires(const Row& r) {
    // The constraint limits this overload to row types with a name member, so that other types are
    // not caught by it.
    r.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// ---- Listen address ----

struct AddressCase {
    // Also used as the test name suffix, so it must be a valid identifier and unique within the
    // table.
    const char* name;
    const char* text;
    // Whether parse must succeed; address and port are checked only when it does.
    bool ok;
    const char* address;
    quint16 port;
};

class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

// On failure the test only requires a non-empty error, so the address and port of rejected rows
// are never checked.
TEST_P(ListenAddressTest, parses) {
    const AddressCase& c = GetParam();
    ListenAddress where;
    QString error;
    ASSERT_EQ(ListenAddress::parse(QString::fromUtf8(c.text), &where, &error), c.ok)
        << error.toStdString();
    if (!c.ok) {
        EXPECT_FALSE(error.isEmpty());
        return;
    }
    // Compared as QHostAddress values, so "::1" matches however the parsed address would print.
    EXPECT_EQ(where.address, QHostAddress(QString::fromLatin1(c.address)));
    EXPECT_EQ(where.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddressTest,
    ::testing::Values(AddressCase{"ipv4", "127.0.0.1:9712", true, "127.0.0.1", 9712},
                      AddressCase{"bare_port_is_loopback", "9712", true, "127.0.0.1", 9712},
                      AddressCase{"all_interfaces", "0.0.0.0:9712", true, "0.0.0.0", 9712},
                      AddressCase{"ipv6_in_brackets", "[::1]:9712", true, "::1", 9712},
                      AddressCase{"port_zero_picks_one", "127.0.0.1:0", true, "127.0.0.1", 0},
                      AddressCase{"ipv6_without_brackets", "::1:9712", false, "", 0},
                      AddressCase{"host_name", "localhost:9712", false, "", 0},
                      AddressCase{"port_too_big", "127.0.0.1:65536", false, "", 0},
                      AddressCase{"no_port", "127.0.0.1:", false, "", 0},
                      AddressCase{"empty", "", false, "", 0}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Exposition ----

TEST(ServiceMetricsTest, hostileDeviceNumbersAreEscapedAndTheExpositionIsValid) {
    ServiceMetrics metrics;
    DeviceState d;
    d.number = QStringLiteral("a\"b\\c\nd");
    d.status = StatusNormal;
    // Written and expected back as the plain integer 1800000000, with no exponent form.
    d.lastPollSeconds = 1800000000;
    d.hasValues = true;
    d.flow = -1.5;
    d.volumePlus = 12.25;
    d.volumeMinus = 0.5;
    // Each counter below is bumped once, so every expected sample has the value 1 except the
    // record count (3) and the cycle duration (1.25).
    metrics.setDevice(d);
    metrics.countTurn(d.number, true);
    metrics.countStoredRecords(d.number, ArchiveKind::Hourly, 3);
    metrics.countLinkError(2);
    metrics.cycleCompleted(1.25);
    const QByteArray text = QByteArray::fromStdString(metrics.metricsText());
    EXPECT_TRUE(text.contains("ulm12db_device_status{device=\"a\\\"b\\\\c\\nd\"} 1\n"))
        << text.constData();
    EXPECT_TRUE(text.contains("ulm12db_device_flow_m3h{device=\"a\\\"b\\\\c\\nd\"} -1.5\n"));
    EXPECT_TRUE(text.contains(
        "ulm12db_device_volume_m3{device=\"a\\\"b\\\\c\\nd\",direction=\"plus\"} 12.25\n"));
    EXPECT_TRUE(text.contains(
        "ulm12db_archive_records_stored_total{archive=\"hourly\",device=\"a\\\"b\\\\c\\nd\"} 3\n"));
    EXPECT_TRUE(text.contains("ulm12db_link_errors_total{code=\"2\"} 1\n"));
    EXPECT_TRUE(text.contains("ulm12db_cycle_duration_seconds 1.25\n"));
    EXPECT_TRUE(text.contains(
        "ulm12db_device_last_poll_timestamp_seconds{device=\"a\\\"b\\\\c\\nd\"} 1800000000\n"));
    EXPECT_TRUE(text.contains("ulm12db_store_up 1\n"));
    EXPECT_PROMTOOL_ACCEPTS(text);

    // The JSON carries the raw number, unescaped, so it must compare equal to d.number itself.
    const QJsonDocument json = QJsonDocument::fromJson(metrics.statusJson());
    ASSERT_TRUE(json.isObject());
    EXPECT_EQ(json[QStringLiteral("devices")][0][QStringLiteral("number")].toString(), d.number);
    EXPECT_EQ(json[QStringLiteral("devices")][0][QStringLiteral("statusText")].toString(),
              QStringLiteral("Норма"));
}

// Only the number is set on fresh, so the test expects status 0 and no flow or last-poll series.
// After keepOnly, every series for device 100 must be gone.
TEST(ServiceMetricsTest, devicesNeverReadHaveNoValueSeriesAndDeletedDevicesDisappear) {
    ServiceMetrics metrics;
    DeviceState fresh;
    fresh.number = QStringLiteral("100");
    metrics.setDevice(fresh);
    DeviceState other = fresh;
    other.number = QStringLiteral("200");
    // Copied from fresh, so only the number and the slot differ between the two devices.
    other.slot = 1;
    metrics.setDevice(other);
    QByteArray text = QByteArray::fromStdString(metrics.metricsText());
    EXPECT_TRUE(text.contains("ulm12db_device_status{device=\"100\"} 0\n"));
    EXPECT_FALSE(text.contains("ulm12db_device_flow_m3h{"));
    EXPECT_FALSE(text.contains("ulm12db_device_last_poll_timestamp_seconds{"));
    metrics.keepOnly({QStringLiteral("200")});
    text = QByteArray::fromStdString(metrics.metricsText());
    EXPECT_FALSE(text.contains("device=\"100\""));
    EXPECT_TRUE(text.contains("device=\"200\""));
    const QJsonArray devices = QJsonDocument::fromJson(metrics.statusJson())["devices"].toArray();
    ASSERT_EQ(devices.size(), 1);
    // A device never read shows null for lastPoll in the JSON, not a zero time.
    EXPECT_TRUE(devices[0]["lastPoll"].isNull());
    EXPECT_PROMTOOL_ACCEPTS(text);
}

// ---- Observer: turns as the host sees them ----

// A device table with one used slot and an observer over it with a clock the test moves.
class ObserverFixture : public ::testing::Test {
protected:
    // Fills slot 0 as used and checked, with number "7", so every test starts with one known
    // device.
    void SetUp() override {
        TDevItem d;
        d.InUse = true;
        d.Checked = true;
        d.DevNumber = QStringLiteral("7");
        m_devices.FillSlot(0, d);
    }
    // The engine sets a status and refreshes the slot's row.
    void show(int status) {
        // Writes the status into the slot first, then calls rowRefreshed, so the observer reads
        // the new value from the table.
        m_devices[0].Status = status;
        m_observer.rowRefreshed(0);
    }
    QByteArray text() const { return QByteArray::fromStdString(m_metrics.metricsText()); }

    DeviceTable m_devices;
    ServiceMetrics m_metrics;
    // 1'800'000'000'000 ms is 1800000000 s. The observer reads this through the lambda, so tests
    // move time simply by adding to it.
    qint64 m_nowMs = 1'800'000'000'000;
    // Declared after m_devices and m_metrics, so both are already built when the observer receives
    // references to them.
    HostObserver m_observer{m_devices, m_metrics, [this] { return m_nowMs; }};
};

struct TurnCase {
    const char* name;
    // Shown in order after StatusPolling; the last one shown decides the result.
    std::vector<int> statuses;  // shown during the turn, after "polling"
    const char* counted;        // the result label counted
};

class TurnResultTest : public ObserverFixture, public ::testing::WithParamInterface<TurnCase> {};

// Each turn starts with StatusPolling and is closed by cycleCompleted. For example, Normal
// followed by LinkError counts as "error", and a turn still at Polling when the cycle ends counts
// as "error" too.
TEST_P(TurnResultTest, countsTheStatusTheTurnEndsWith) {
    show(StatusPolling);
    for (int s : GetParam().statuses) show(s);
    m_observer.cycleCompleted();
    const QByteArray expected = "ulm12db_device_turns_total{device=\"7\",result=\"" +
                                QByteArray(GetParam().counted) + "\"} 1\n";
    EXPECT_TRUE(text().contains(expected)) << text().constData();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnResultTest,
    ::testing::Values(TurnCase{"read_completely", {StatusNormal, StatusNormal}, "ok"},
                      TurnCase{"current_values_only", {StatusNormal}, "ok"},
                      TurnCase{"open_failed", {StatusLinkError}, "error"},
                      TurnCase{"archive_walk_broke_off", {StatusNormal, StatusLinkError}, "error"},
                      TurnCase{"stopped_mid_turn", {}, "error"}),
    [](const auto& row) { return std::string(row.param.name); });

// Trace: Polling is shown at 1800000000 s, and Normal 1500 ms later gives a last poll of
// 1800000001.5. The check accepts either rendering. Another 500 ms until the cycle ends gives a
// duration of 1500 + 500 ms = 2 s.
TEST_F(ObserverFixture, lastPollIsWhenValuesWereReadAndCycleDurationSpansTheTurns) {
    show(StatusPolling);
    m_nowMs += 1500;
    show(StatusNormal);
    m_nowMs += 500;
    m_observer.cycleCompleted();
    EXPECT_TRUE(
        text().contains("ulm12db_device_last_poll_timestamp_seconds{device=\"7\"} 1800000001.5") ||
        text().contains("ulm12db_device_last_poll_timestamp_seconds{device=\"7\"} 1800000001\n"))
        << text().constData();
    EXPECT_TRUE(text().contains("ulm12db_cycle_duration_seconds 2\n")) << text().constData();
    EXPECT_TRUE(text().contains("ulm12db_cycles_total 1\n"));

    // A failed turn keeps the time of the last good one.
    show(StatusPolling);
    m_nowMs += 60000;
    show(StatusLinkError);
    // pollingEnded alone closes the failed turn, counts it as an error and sets ulm12db_polling to
    // 0. The last-poll time stays at the good turn's value.
    m_observer.pollingEnded();
    EXPECT_TRUE(
        text().contains("ulm12db_device_last_poll_timestamp_seconds{device=\"7\"} 1800000001"));
    EXPECT_TRUE(text().contains("ulm12db_device_turns_total{device=\"7\",result=\"error\"} 1\n"));
    EXPECT_TRUE(text().contains("ulm12db_polling 0\n"));
}

// The slot is refilled with device 8 while device 7 is polling. The test expects no turn counted
// with the value 1 for either result.
TEST_F(ObserverFixture, aDeviceReplacedDuringItsTurnHasNoTurnCounted) {
    show(StatusPolling);
    TDevItem other;
    other.InUse = true;
    other.DevNumber = QStringLiteral("8");
    m_devices.FillSlot(0, other);
    m_observer.cycleCompleted();
    EXPECT_FALSE(text().contains("result=\"ok\"} 1")) << text().constData();
    EXPECT_FALSE(text().contains("result=\"error\"} 1")) << text().constData();
}

// A turn cut by a stop leaves its row showing "polling"; the service shows it waiting.
TEST_F(ObserverFixture, aRowLeftBusyByTheStopIsShownWaiting) {
    // The poll must be marked running before StatusPolling is shown; the next lines expect
    // pollingEnded to turn that status into StatusWaiting.
    m_observer.setPollRunning(true);
    show(StatusPolling);
    EXPECT_EQ(sample(text(), "ulm12db_device_status{device=\"7\"}"), StatusPolling);
    m_observer.pollingEnded();
    EXPECT_EQ(sample(text(), "ulm12db_device_status{device=\"7\"}"), StatusWaiting);
    EXPECT_EQ(
        QJsonDocument::fromJson(m_metrics.statusJson())["devices"][0]["statusText"].toString(),
        StatusText(StatusWaiting));
    // A finished status stays what it was.
    m_observer.setPollRunning(true);
    show(StatusLinkError);
    // Stopping the poll while the row holds a finished status must leave that status as it was.
    m_observer.setPollRunning(false);
    EXPECT_EQ(sample(text(), "ulm12db_device_status{device=\"7\"}"), StatusLinkError);
}

TEST_F(ObserverFixture, theServiceManagersLineCountsMetersByStatus) {
    TDevItem second;
    second.InUse = true;
    second.DevNumber = QStringLiteral("8");
    second.Status = StatusLinkError;
    // The second device's status is set before filling the slot, and show is never called for it,
    // so only syncAll brings it into the metrics.
    m_devices.FillSlot(1, second);
    m_observer.setPollRunning(true);
    show(StatusNormal);
    m_observer.syncAll();
    m_metrics.setStore(QStringLiteral("sqlite"), true);
    // The line is built as the polling state, then the meter count, then a count for each status,
    // then the store name with its availability.
    EXPECT_EQ(m_metrics.summaryLine(),
              QStringLiteral("Опрос идёт; приборов 2: Норма 1, Ошибка связи 1; база sqlite "
                             "доступна"));
    m_observer.pollingEnded();
    m_metrics.setStore(QStringLiteral("postgresql"), false);
    EXPECT_EQ(m_metrics.summaryLine(),
              QStringLiteral("Опрос остановлен; приборов 2: Норма 1, Ошибка связи 1; база "
                             "postgresql недоступна"));
}

// Requests arriving a byte at a time, pipelined, with a body: each is whole and in order.
TEST(HttpRequestParserTest, requestsSplitAnywhereAreReadWholeAndInOrder) {
    // Three pipelined requests: a GET with a query, an HTTP/1.0 POST with a 3-byte body, and a
    // HEAD with Connection: close.
    const QByteArray stream =
        "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
        "POST /b HTTP/1.0\r\nContent-Length: 3\r\n\r\nxyz"
        "HEAD /c HTTP/1.1\r\nConnection: close\r\n\r\n";
    HttpRequestParser parser;
    QList<HttpRequest> got;
    // One byte is fed at a time and next() is drained after each, so every position in the stream
    // becomes a split point.
    for (char c : stream) {
        parser.feed(QByteArray(1, c));
        HttpRequest r;
        int refusal = 0;
        while (parser.next(&r, &refusal) == HttpRequestParser::Result::Request) got << r;
        ASSERT_EQ(refusal, 0);
    }
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got[0].path, "/a");
    EXPECT_EQ(got[0].query, "x=1");
    EXPECT_EQ(got[0].header("host"), "h");
    // HTTP/1.1 without a Connection header keeps the connection alive, while HTTP/1.0 and
    // "Connection: close" do not.
    EXPECT_TRUE(got[0].keepsAlive());
    EXPECT_EQ(got[1].method, "POST");
    EXPECT_EQ(got[1].minorVersion, 0);
    EXPECT_EQ(got[1].body, "xyz");
    EXPECT_FALSE(got[1].keepsAlive());
    EXPECT_EQ(got[2].method, "HEAD");
    EXPECT_FALSE(got[2].keepsAlive());
    // Nothing may remain buffered once the last request is taken, so no byte was lost or held
    // back.
    EXPECT_EQ(parser.buffered(), 0);
}

TEST(HttpResponseTest, headKeepsTheLengthAndDropsTheBody) {
    const HttpResponse r = HttpResponse::text(200, "hello");
    // With the arguments (0, true, true) the head is HTTP/1.0 with Connection: close and no body,
    // yet Content-Length stays 5. With (1, false, false) the body follows the head.
    EXPECT_EQ(r.serialize(0, true, true),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 5\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.serialize(1, false, false).endsWith("Content-Length: 5\r\n\r\nhello"));
}

struct LogCase {
    const char* name;
    const char* text;
    int level;
    // -1 means no link error code is expected from the line.
    int code;
};

class LinkErrorCodeTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LinkErrorCodeTest, readsTheCodeOfLinkFailures) {
    // The table expects the number in brackets to be read only from device link errors logged at
    // error level. The same write-timeout text logged as plain, a database error line, and a line
    // with no brackets all give -1.
    EXPECT_EQ(HostObserver::LinkErrorCode(QString::fromUtf8(GetParam().text), GetParam().level),
              GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkErrorCodeTest,
    ::testing::Values(
        LogCase{"read_timeout",
                "(7): Ошибка чтения из прибора. Дополнительная информация: Тайм-аут [2]", LogError,
                2},
        LogCase{"tcp_connect",
                "(7): Ошибка WINSOCK соединения. Дополнительная информация: Ошибка "
                "соединения WinSock [111]",
                LogError, 111},
        LogCase{"write_error_is_not_an_error_line",
                "(7): Ошибка записи в прибор. Дополнительная информация: Тайм-аут [2]", LogPlain,
                -1},
        LogCase{"database_error", "Ошибка: no such table [1]", LogError, -1},
        LogCase{"no_code",
                "(7): Ошибка идентификации прибора. Дополнительная информация: ", LogError, -1}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Journal priorities ----

struct PriorityCase {
    const char* name;
    int level;
    int priority;
};

class JournalPriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(JournalPriorityTest, mapsTheLevel) {
    // Matches the syslog priorities: error maps to 3, info to 5, and every other level (including
    // an unknown 9) to 6.
    EXPECT_EQ(journalstream::PriorityOfLevel(GetParam().level), GetParam().priority);
    const QString line = QStringLiteral("    1 ! text");
    // The "<n>" prefix is added only when the last argument is true; otherwise the line comes back
    // unchanged.
    EXPECT_EQ(journalstream::Decorate(line, GetParam().level, true),
              u'<' + QString::number(GetParam().priority) + u'>' + line);
    EXPECT_EQ(journalstream::Decorate(line, GetParam().level, false), line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalPriorityTest,
    ::testing::Values(PriorityCase{"plain", LogPlain, 6}, PriorityCase{"success", LogSuccess, 6},
                      PriorityCase{"error", LogError, 3}, PriorityCase{"action", LogAction, 6},
                      PriorityCase{"spare", LogSpare, 6}, PriorityCase{"info", LogInfo, 5},
                      PriorityCase{"above_five", 9, 6}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JournalStreamTest, everyPieceOfAMultiLineTextKeepsThePriority) {
    // Both CRLF and LF split the text; each piece gets its own prefix, and the pieces are joined
    // again with LF.
    EXPECT_EQ(journalstream::Decorate(QStringLiteral("a\r\nb\nc"), LogError, true),
              QStringLiteral("<3>a\n<3>b\n<3>c"));
}

// ---- Watchdog: keep-alives only while the poll thread lives ----

struct GateCase {
    const char* name;
    // Each pair gives whether polling runs and the heartbeat count seen at that tick.
    std::vector<std::pair<bool, int>> ticks;  // (polling runs, heartbeat) at each tick
    std::vector<bool> fed;
};

class WatchdogGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(WatchdogGateTest, feedsOnlyWhileTheHeartbeatMoves) {
    // With 2, one tick without a new beat is forgiven and the second fails. For example, beats
    // 1,1,1,1 give true,true,false,false. When polling is not running, every tick feeds regardless
    // of the beat.
    WatchdogGate gate(2);
    std::vector<bool> fed;
    for (auto [running, beat] : GetParam().ticks)
        fed.push_back(gate.tick(running, std::uint64_t(beat)));
    EXPECT_EQ(fed, GetParam().fed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogGateTest,
    ::testing::Values(
        GateCase{"beating", {{true, 1}, {true, 5}, {true, 9}}, {true, true, true}},
        GateCase{
            "one_quiet_tick_is_forgiven", {{true, 1}, {true, 1}, {true, 2}}, {true, true, true}},
        GateCase{"hung", {{true, 1}, {true, 1}, {true, 1}, {true, 1}}, {true, true, false, false}},
        GateCase{
            "stopped_poll_is_not_hung", {{false, 1}, {false, 1}, {false, 1}}, {true, true, true}},
        GateCase{"recovers_when_it_beats_again",
                 {{true, 1}, {true, 1}, {true, 1}, {true, 2}},
                 {true, true, false, true}}),
    [](const auto& row) { return std::string(row.param.name); });

// A poll thread that beats in its waits, then hangs: the keep-alives reaching NOTIFY_SOCKET stop
// after the one quiet tick the gate forgives.
TEST(WatchdogTest, aHungPollThreadStopsTheKeepAlives) {
    QTemporaryDir dir;
    NotifySocket socket(dir.filePath("notify"));
    ASSERT_TRUE(socket.bound());
    // Points systemdnotify::KeepAlive at the test's socket; it is unset again once the poll thread
    // has been joined.
    qputenv("NOTIFY_SOCKET", socket.path());

    // The poll thread's wait steps, one per request of the test; once hung it takes no more.
    std::binary_semaphore step{0}, stepDone{0};
    // Shared with the poll thread, hence atomic; hung stops its beats and quit ends its loop.
    std::atomic<bool> hung{false}, quit{false};
    std::thread poll([&] {
        for (;;) {
            step.acquire();
            if (quit) return;
            if (!hung) pollheartbeat::beat();
            stepDone.release();
        }
    });
    // The release/acquire handshake makes each step's beat (or its absence) happen before tick
    // reads pollheartbeat::count.
    auto waitStep = [&] {
        step.release();
        stepDone.acquire();
    };
    WatchdogGate gate(2);
    auto tick = [&] {
        if (gate.tick(true, pollheartbeat::count())) systemdnotify::KeepAlive();
    };
    // Three beating steps give three keep-alives.
    for (int i = 0; i < 3; ++i) {
        waitStep();
        tick();
    }
    hung = true;
    // Four hung ticks: the first quiet tick is forgiven and sends one more keep-alive, and the
    // other three send none, for 3 + 1 in all.
    for (int i = 0; i < 4; ++i) {
        waitStep();
        tick();
    }
    // quit must be set before the step is released, or the thread would wait on step.acquire
    // forever and join would never return.
    quit = true;
    step.release();
    poll.join();
    qunsetenv("NOTIFY_SOCKET");

    // The datagrams are all queued by now: sending is synchronous.
    for (int i = 0; i < 3 + 1; ++i) EXPECT_EQ(socket.next(0), QByteArray("WATCHDOG=1")) << i;
    // No fifth datagram may be queued.
    EXPECT_EQ(socket.next(0), QByteArray());
}

}  // namespace
