#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <memory>

#include "NotifySocket.h"
#include "Promtool.h"
#include "Simulator.h"
#include "devices/TDevItem.h"
#include "pg/PgTestServer.h"
#include "service/HttpClient.h"

// The real program, headless, polling the simulator over loopback TCP with --http on a free
// loopback port, watched the way systemd and Prometheus watch it.
namespace {

const QString kProgram = QStringLiteral(ULM_BINARY_DIR "/ulm12db");
// Device numbers as a list may hold them, with the characters the exposition must escape.
const QByteArray kHostileNumber = "Q\"x\\y";

class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        sim::LineConfig line;
        for (std::uint8_t a : {1, 2}) {
            sim::MeterConfig m;
            m.address = a;
            m.historyHours = 48;
            m.speed = 600;
            line.meters.push_back(m);
        }
        std::string error;
        ASSERT_TRUE(m_sim.addLine(line, &error)) << error;
        const QByteArray port = QByteArray::number(m_sim.tcpPort(0));
        auto device = [&](int index, const QByteArray& number, int address) {
            return "[" + QByteArray::number(index) + "]\r\nDevNumber=" + number +
                   "\r\nNetAddr=" + QByteArray::number(address) +
                   "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" + port +
                   "\r\nNByte=50\r\nNPacket=100\r\nNRepeat=1\r\nChecked=1\r\n";
        };
        // Address 3 answers nobody: its turns fail with time-outs (link error code 2).
        write("devices.lst", "[Main]\r\nItems=3\r\n" + device(1, "1001", 1) +
                                 device(2, kHostileNumber, 2) + device(3, "1003", 3));
        write("ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\nReadDayStat=1\r\n");
    }
    void TearDown() override {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.kill();
            m_program.waitForFinished(10000);
        }
        if (HasFailure()) std::printf("%s\n", readStdout().left(4000).constData());
        m_sim.stop();
    }

    void write(const QString& name, const QByteArray& data) {
        QFile f(m_dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    QByteArray readStdout() const {
        QFile f(m_dir.filePath("stdout.txt"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Starts the program with `env` added; stdout goes to a file. Returns the HTTP port it bound.
    quint16 start(const QStringList& env = {}) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove(QStringLiteral("NOTIFY_SOCKET"));
        e.remove(QStringLiteral("JOURNAL_STREAM"));
        e.remove(QStringLiteral("WATCHDOG_USEC"));
        for (const QString& kv : env) e.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
        m_program.setProcessEnvironment(e);
        m_program.setStandardOutputFile(m_dir.filePath("stdout.txt"));
        m_program.start(kProgram,
                        {"--headless", "--folder", m_dir.path(), "--http", "127.0.0.1:0"});
        EXPECT_TRUE(m_program.waitForStarted(10000));
        static const QRegularExpression kListening(
            QStringLiteral("HTTP: http://127\\.0\\.0\\.1:(\\d+)/"));
        for (int i = 0; i < 300; ++i) {
            const QRegularExpressionMatch m = kListening.match(QString::fromUtf8(readStdout()));
            if (m.hasMatch()) return quint16(m.captured(1).toUInt());
            if (m_program.waitForFinished(100)) break;
        }
        ADD_FAILURE() << "no HTTP line";
        return 0;
    }

    // Scrapes until `done` holds for the exposition (each scrape a real request), at most
    // `scrapes` times, 100 ms apart.
    QByteArray scrapeUntil(quint16 port, const std::function<bool(const QByteArray&)>& done,
                           int scrapes = 600) {
        QByteArray text;
        for (int i = 0; i < scrapes; ++i) {
            text = httpGet(port, "/metrics").body;
            if (done(text)) return text;
            QThread::msleep(100);
        }
        ADD_FAILURE() << "metrics never got there:\n" << text.constData();
        return text;
    }

    void terminate() {
        m_program.terminate();
        ASSERT_TRUE(m_program.waitForFinished(30000));
        EXPECT_EQ(m_program.exitCode(), 0);
    }

    QTemporaryDir m_dir;
    sim::Simulator m_sim;
    QProcess m_program;
};

TEST_F(ServiceEndToEnd, metricsFollowPollingAreValidAndEscapedAndTheStatusParses) {
    const quint16 port = start();
    ASSERT_NE(port, 0);
    const QByteArray ok1001 = "ulm12db_device_turns_total{device=\"1001\",result=\"ok\"}";
    const QByteArray first = scrapeUntil(
        port, [](const QByteArray& t) { return sample(t, "ulm12db_cycles_total") >= 1; });
    const double turnsBefore = sample(first, ok1001);
    EXPECT_GE(turnsBefore, 1);
    const QByteArray later = scrapeUntil(port, [&](const QByteArray& t) {
        return sample(t, "ulm12db_cycles_total") >= 3 && sample(t, ok1001) > turnsBefore;
    });

    EXPECT_GT(
        sample(later, "ulm12db_archive_records_stored_total{archive=\"hourly\",device=\"1001\"}"),
        40);
    EXPECT_GE(
        sample(later, "ulm12db_archive_records_stored_total{archive=\"daily\",device=\"1001\"}"),
        1);
    EXPECT_EQ(sample(later, "ulm12db_device_status{device=\"1001\"}"), 1);
    // 1003 fails each turn; a scrape may find it in the middle of one.
    const double status1003 = sample(later, "ulm12db_device_status{device=\"1003\"}");
    EXPECT_TRUE(int(status1003) == StatusLinkError || int(status1003) == StatusPolling)
        << status1003;
    EXPECT_GE(sample(later, "ulm12db_device_turns_total{device=\"1003\",result=\"error\"}"), 3);
    EXPECT_GE(sample(later, "ulm12db_link_errors_total{code=\"2\"}"), 3);
    EXPECT_GT(sample(later, "ulm12db_device_volume_m3{device=\"1001\",direction=\"plus\"}"), 0);
    EXPECT_GT(sample(later, "ulm12db_device_last_poll_timestamp_seconds{device=\"1001\"}"), 1.7e9);
    EXPECT_GE(sample(later, "ulm12db_cycle_duration_seconds"), 0);
    EXPECT_EQ(sample(later, "ulm12db_store_up"), 1);
    EXPECT_EQ(sample(later, "ulm12db_polling"), 1);
    // The hostile number: quote and backslash escaped.
    EXPECT_EQ(sample(later, "ulm12db_device_status{device=\"Q\\\"x\\\\y\"}"), 1)
        << later.constData();

    EXPECT_TRUE(promtoolAccepts(later));

    const HttpReply metrics = httpGet(port, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_TRUE(metrics.headers.contains("text/plain; version=0.0.4"))
        << metrics.headers.constData();
    const HttpReply status = httpGet(port, "/status");
    EXPECT_EQ(status.status, 200);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(status.body, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << status.body.constData();
    EXPECT_TRUE(doc["polling"].toBool());
    EXPECT_TRUE(doc["store"]["up"].toBool());
    const QJsonArray devices = doc["devices"].toArray();
    ASSERT_EQ(devices.size(), 3);
    EXPECT_EQ(devices[0]["number"].toString(), QStringLiteral("1001"));
    EXPECT_EQ(devices[1]["number"].toString(), QString::fromUtf8(kHostileNumber));
    EXPECT_EQ(devices[2]["statusText"].toString(), StatusText(devices[2]["status"].toInt()));
    EXPECT_EQ(StatusText(StatusLinkError), QStringLiteral("Ошибка связи"));
    EXPECT_TRUE(devices[0]["lastPoll"].isString());
    EXPECT_TRUE(devices[0]["flow_m3h"].isDouble());
    EXPECT_EQ(httpGet(port, "/nothing").status, 404);
    terminate();
}

// With lines polled in parallel the storage steps reach the service through the line's own host.
TEST_F(ServiceEndToEnd, recordsStoredByParallelLinesAreCounted) {
    write("ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\nReadDayStat=1\r\nParallelLines=2\r\n");
    const quint16 port = start();
    ASSERT_NE(port, 0);
    const QByteArray hourly =
        "ulm12db_archive_records_stored_total{archive=\"hourly\",device=\"1001\"}";
    const QByteArray daily =
        "ulm12db_archive_records_stored_total{archive=\"daily\",device=\"1001\"}";
    const QByteArray text = scrapeUntil(port, [&](const QByteArray& t) {
        return sample(t, "ulm12db_cycles_total") >= 1 && sample(t, hourly) > 40;
    });
    EXPECT_GE(sample(text, daily), 1);
    terminate();
}

TEST_F(ServiceEndToEnd, tellsSystemdItsStatesAndTheJournalItsPriorities) {
    NotifySocket notify(m_dir.filePath("notify"));
    ASSERT_TRUE(notify.bound());
    // Standard output is a file here; naming its device and inode in JOURNAL_STREAM is what
    // systemd does for the journal's stream.
    write("stdout.txt", "");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(m_dir.filePath("stdout.txt")).constData(), &st), 0);
    const QString stream =
        QStringLiteral("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino));
    const quint16 port = start({"NOTIFY_SOCKET=" + QString::fromLocal8Bit(notify.path()),
                                "WATCHDOG_USEC=400000", "JOURNAL_STREAM=" + stream});
    ASSERT_NE(port, 0);
    QByteArray seen;
    EXPECT_TRUE(notify.waitFor("READY=1", 30000, &seen)) << seen.constData();
    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", 30000, &seen)) << seen.constData();
    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", 30000, &seen)) << seen.constData();
    scrapeUntil(port, [](const QByteArray& t) { return sample(t, "ulm12db_cycles_total") >= 1; });
    // The state line for systemctl status: polling, the meters by status, the store.
    for (int i = 0; i < 300 && !seen.contains("STATUS=Опрос идёт; приборов 3: "); ++i)
        seen += notify.next(100) + '\n';
    EXPECT_TRUE(seen.contains("STATUS=Опрос идёт; приборов 3: ")) << seen.constData();
    EXPECT_TRUE(seen.contains("; база sqlite доступна")) << seen.constData();
    EXPECT_LT(seen.indexOf("READY=1"), seen.indexOf("STATUS="));
    m_program.terminate();
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 30000, &seen)) << seen.constData();
    ASSERT_TRUE(m_program.waitForFinished(30000));
    EXPECT_EQ(m_program.exitCode(), 0);

    // Every line carries its priority; exactly the error lines (level 2, "!") are <3>.
    const QList<QByteArray> lines = readStdout().split('\n');
    int errors = 0;
    for (const QByteArray& line : lines) {
        if (line.isEmpty()) continue;
        ASSERT_TRUE(line.startsWith('<')) << line.constData();
        const bool errorLine = line.mid(3, 8).contains(" ! ");
        EXPECT_EQ(line.startsWith("<3>"), errorLine) << line.constData();
        errors += errorLine;
    }
    EXPECT_GE(errors, 1);
    EXPECT_TRUE(readStdout().contains("<5>    1 i ")) << "the start line is a notice";
}

// The thread of the program whose name is `name`, or 0.
pid_t threadNamed(qint64 pid, const QByteArray& name) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + "/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return pid_t(tid.toInt());
    }
    return 0;
}

// The real poll thread of the real program made to hang (stopped alone through ptrace, while the
// main thread runs on): the keep-alives stop, and come back once it runs again.
TEST_F(ServiceEndToEnd, aHungPollThreadStopsTheWatchdogKeepAlives) {
    NotifySocket notify(m_dir.filePath("notify"));
    ASSERT_TRUE(notify.bound());
    const quint16 port =
        start({"NOTIFY_SOCKET=" + QString::fromLocal8Bit(notify.path()), "WATCHDOG_USEC=400000"});
    ASSERT_NE(port, 0);
    QByteArray seen;
    ASSERT_TRUE(notify.waitFor("READY=1", 30000, &seen)) << seen.constData();
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 30000, &seen)) << seen.constData();

    const pid_t poll = threadNamed(m_program.processId(), "TQueryThread");
    ASSERT_NE(poll, 0);
    if (ptrace(PTRACE_SEIZE, poll, nullptr, nullptr) != 0)
        GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, poll, nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(waitpid(poll, &status, __WALL), poll);  // the thread has stopped
    while (!notify.next(0).isEmpty()) {               // what was sent before it stopped
    }

    // Keep-alives are sent every 100 ms; the gate forgives one quiet tick, and one may have been
    // on its way. Two seconds hold twenty ticks.
    int keepAlives = 0;
    for (int i = 0; i < 20; ++i) {
        QThread::msleep(100);
        for (QByteArray m = notify.next(0); !m.isEmpty(); m = notify.next(0))
            keepAlives += m == "WATCHDOG=1";
    }
    EXPECT_LE(keepAlives, 2);
    EXPECT_EQ(httpGet(port, "/status").status, 200) << "the main side lives on";

    ASSERT_EQ(ptrace(PTRACE_DETACH, poll, nullptr, nullptr), 0);
    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", 30000, &seen)) << "keep-alives come back";
    terminate();
}

// Polling that ends by itself (a modem that cannot be dialled) is not a hang: the metrics say
// that polling stopped, and the keep-alives go on.
// A modem that cannot be dialled is its meter's failed turn: the metrics say so, and polling
// (with its keep-alives) goes on rather than ending unseen.
TEST_F(ServiceEndToEnd, aModemThatCannotBeDialledIsAFailedTurnAndPollingGoesOn) {
    sim::LineConfig modemLine;
    modemLine.tcp = false;
    modemLine.modem.enabled = true;
    modemLine.modem.answers = {"busy"};
    modemLine.modem.dialDelayMs = 0;
    sim::MeterConfig m;
    m.address = 5;
    m.historyHours = 48;
    modemLine.meters.push_back(m);
    std::string error;
    ASSERT_TRUE(m_sim.addLine(modemLine, &error)) << error;
    write("devices.lst",
          "[Main]\r\nItems=1\r\n[1]\r\nDevNumber=M5\r\nNetAddr=5\r\nConnType=1\r\nComPort=9\r\n"
          "PhoneNo=123\r\nNByte=50\r\nNPacket=100\r\nNRepeat=1\r\nChecked=1\r\n");
    write("ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\n[Ports]\r\nCOM9=" +
                             QByteArray::fromStdString(m_sim.ptyPath(m_sim.lineCount() - 1)) +
                             "\r\n");
    NotifySocket notify(m_dir.filePath("notify"));
    ASSERT_TRUE(notify.bound());
    const quint16 port =
        start({"NOTIFY_SOCKET=" + QString::fromLocal8Bit(notify.path()), "WATCHDOG_USEC=400000"});
    ASSERT_NE(port, 0);
    // Three dial attempts with their waits take about half a minute.
    const QByteArray failed = "ulm12db_device_turns_total{device=\"M5\",result=\"error\"}";
    const QByteArray after = scrapeUntil(
        port, [&](const QByteArray& t) { return sample(t, failed) >= 1; }, 3000);
    EXPECT_GE(sample(after, failed), 1);
    EXPECT_EQ(sample(after, "ulm12db_polling"), 1);
    EXPECT_TRUE(QJsonDocument::fromJson(httpGet(port, "/status").body)["polling"].toBool());
    while (!notify.next(0).isEmpty()) {
    }
    QByteArray seen;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(notify.waitFor("WATCHDOG=1", 30000, &seen)) << seen.constData();
    terminate();
}

// A service manager that does not read its socket (its queue full after a few hundred
// keep-alives) stalls neither the main thread nor polling.
TEST_F(ServiceEndToEnd, aManagerThatDoesNotReadItsSocketStallsNothing) {
    NotifySocket notify(m_dir.filePath("notify"));
    ASSERT_TRUE(notify.bound());
    // A keep-alive every 5 ms: the socket's queue is full within a few seconds.
    const quint16 port =
        start({"NOTIFY_SOCKET=" + QString::fromLocal8Bit(notify.path()), "WATCHDOG_USEC=20000"});
    ASSERT_NE(port, 0);
    const double cycles = sample(
        scrapeUntil(port,
                    [](const QByteArray& t) { return sample(t, "ulm12db_cycles_total") >= 1; }),
        "ulm12db_cycles_total");
    scrapeUntil(port, [&](const QByteArray& t) {
        return sample(t, "ulm12db_cycles_total") >= cycles + 30;
    });
    terminate();
}

TEST_F(ServiceEndToEnd, terminalOutputHasNoPriorityPrefixes) {
    const quint16 port = start();
    ASSERT_NE(port, 0);
    scrapeUntil(port, [](const QByteArray& t) { return sample(t, "ulm12db_cycles_total") >= 1; });
    terminate();
    EXPECT_TRUE(readStdout().startsWith("    1 i ")) << readStdout().left(200).constData();
    EXPECT_FALSE(readStdout().contains("\n<"));
}

// /healthz through its states in the real program: 200 while it polls, 503 with the reason while
// the store is away (the server stopped under it), 200 again when it is back; /status answers
// 200 all along.
TEST_F(ServiceEndToEnd, healthFollowsTheStoreAway) {
    const PgTestServer::Own server(QStringLiteral("health"));
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const DatabaseSettings db = PgTestServer::freshDatabase(server.dir());
    write("ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\n[Database]\r\nDriver=PostgreSQL\r\nHost=" +
                             db.host.toUtf8() + "\r\nPort=5432\r\nName=" + db.name.toUtf8() +
                             "\r\nUser=postgres\r\n");
    const quint16 port = start();
    ASSERT_NE(port, 0);
    scrapeUntil(port, [](const QByteArray& t) { return sample(t, "ulm12db_cycles_total") >= 1; });
    auto healthUntil = [&](int status, const QByteArray& body) {
        HttpReply r;
        for (int i = 0; i < 600; ++i) {
            r = httpGet(port, "/healthz");
            if (r.status == status && r.body == body) return true;
            QThread::msleep(100);
        }
        ADD_FAILURE() << r.status << " " << r.body.constData();
        return false;
    };
    EXPECT_TRUE(healthUntil(200, "ok\n"));

    ASSERT_TRUE(PgTestServer::run(QStringLiteral("pause"), server.dir()));
    EXPECT_TRUE(healthUntil(503, "store away (postgresql)\n"));
    const HttpReply status = httpGet(port, "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_FALSE(QJsonDocument::fromJson(status.body)["store"]["up"].toBool());

    ASSERT_TRUE(PgTestServer::run(QStringLiteral("resume"), server.dir()));
    EXPECT_TRUE(healthUntil(200, "ok\n"));
    terminate();
}

// With no meter in the list polling cannot start: the service runs on, and says why it is not
// healthy.
TEST_F(ServiceEndToEnd, healthSaysWhyWithAnEmptyList) {
    write("devices.lst", "[Main]\r\nItems=0\r\n");
    const quint16 port = start();
    ASSERT_NE(port, 0);
    HttpReply health;
    for (int i = 0; i < 100; ++i) {
        health = httpGet(port, "/healthz");
        if (health.status == 503) break;
        QThread::msleep(100);
    }
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "no meters in the device list\npolling stopped\n");
    EXPECT_EQ(httpGet(port, "/status").status, 200);
    const QByteArray text = httpGet(port, "/metrics").body;
    EXPECT_NEAR(sample(text, "process_start_time_seconds"),
                double(QDateTime::currentSecsSinceEpoch()), 600);
    EXPECT_GT(sample(text, "process_resident_memory_bytes"), 1e6);
    EXPECT_GE(sample(text, "process_open_fds"), 3);
    terminate();
}

// The window program with an address it cannot use says so and runs on: it reports itself ready
// and closes normally.
TEST_F(ServiceEndToEnd, theWindowProgramRunsOnWithoutItsListenAddress) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    write("ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\nHttpListen=127.0.0.1:" +
                             QByteArray::number(holder.serverPort()) + "\r\n");
    NotifySocket notify(m_dir.filePath("notify"));
    ASSERT_TRUE(notify.bound());
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(notify.path()));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_program.setProcessEnvironment(e);
    m_program.setStandardErrorFile(m_dir.filePath("stderr.txt"));
    m_program.start(kProgram, {"--folder", m_dir.path()});
    ASSERT_TRUE(m_program.waitForStarted(10000));
    QByteArray seen;
    EXPECT_TRUE(notify.waitFor("READY=1", 60000, &seen)) << seen.constData();
    EXPECT_FALSE(m_program.waitForFinished(500)) << "the window program ended";
    QFile errors(m_dir.filePath("stderr.txt"));
    ASSERT_TRUE(errors.open(QIODevice::ReadOnly));
    EXPECT_TRUE(errors.readAll().contains("не удалось принимать соединения на 127.0.0.1:"));
    terminate();
}

int openDescriptors(qint64 pid) {
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)
                   .size());
}

// A request without end, a 10 MB header and a thousand connections cost the program only those
// clients' sockets: it keeps polling, keeps answering scrapes and holds a bounded number of
// descriptors.
TEST_F(ServiceEndToEnd, hostileClientsCostOnlyTheirOwnSockets) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);

    const quint16 port = start();
    ASSERT_NE(port, 0);
    scrapeUntil(port, [](const QByteArray& t) { return sample(t, "ulm12db_cycles_total") >= 1; });
    const int baseline = openDescriptors(m_program.processId());

    // A 10 MB header: the program closes the connection long before it has taken it all.
    QTcpSocket big;
    big.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(big.waitForConnected(10000));
    big.write("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: ");
    const QByteArray chunk(64 * 1024, 'a');
    qint64 sent = 0;
    while (sent < 10 * 1024 * 1024 && big.state() == QAbstractSocket::ConnectedState) {
        big.write(chunk);
        if (!big.waitForBytesWritten(10000)) break;
        sent += chunk.size();
    }
    EXPECT_LT(sent, 10 * 1024 * 1024) << "the whole header was taken";
    EXPECT_EQ(httpGet(port, "/metrics").status, 200);

    // A thousand idle connections.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 1000; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!s->waitForConnected(10000)) break;
        flood.push_back(std::move(s));
    }
    EXPECT_EQ(flood.size(), 1000u);
    const HttpReply during = httpGet(port, "/metrics");
    EXPECT_EQ(during.status, 200) << "a scrape gets through the flood";
    EXPECT_LE(openDescriptors(m_program.processId()), baseline + 64 + 8);
    flood.clear();

    // A request that never ends.
    QTcpSocket endless;
    endless.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(endless.waitForConnected(10000));
    endless.write("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    endless.waitForBytesWritten(10000);

    EXPECT_EQ(httpGet(port, "/metrics").status, 200);
    // The endless request, trickling on, ends with the connection's lifetime.
    for (int i = 0; i < 900 && endless.state() == QAbstractSocket::ConnectedState; ++i) {
        if (i % 10 == 0) endless.write("a");
        endless.waitForDisconnected(100);
    }
    EXPECT_NE(endless.state(), QAbstractSocket::ConnectedState);

    // Polling went on all the while.
    const double cycles = sample(httpGet(port, "/metrics").body, "ulm12db_cycles_total");
    scrapeUntil(port,
                [&](const QByteArray& t) { return sample(t, "ulm12db_cycles_total") > cycles; });
    terminate();
}

// A listen address that cannot be used ends the service before it says it is ready: a clear
// line on standard error and exit 1, as exporters do, rather than a collector nobody can watch.
struct BindCase {
    const char* name;
    const char* httpArgument;  // --http; "" = none; "TAKEN" = a port the test holds
    const char* httpListen;    // [Main] HttpListen, "TAKEN" as above
    const char* says;          // on standard error
};

void PrintTo(const BindCase& c, std::ostream* os) {
    *os << c.name;
}

class BindFailureTest : public ServiceEndToEnd, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindFailureTest, exitsWithOneBeforeReady) {
    const BindCase& c = GetParam();
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    auto resolve = [&](QByteArray text) {
        return text == "TAKEN" ? "127.0.0.1:" + QByteArray::number(holder.serverPort()) : text;
    };
    const QString http = QString::fromUtf8(resolve(c.httpArgument));
    write("ulm12db.ini",
          "[Main]\r\nQueryTimeout=0\r\nHttpListen=" + resolve(c.httpListen) + "\r\n");
    NotifySocket notify(m_dir.filePath("notify"));
    ASSERT_TRUE(notify.bound());
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(notify.path()));
    m_program.setProcessEnvironment(e);
    QStringList args{"--headless", "--folder", m_dir.path()};
    if (!http.isEmpty()) args << "--http" << http;
    m_program.start(kProgram, args);
    ASSERT_TRUE(m_program.waitForFinished(60000));
    EXPECT_EQ(m_program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_program.exitCode(), 1);
    const QByteArray stderrText = m_program.readAllStandardError();
    EXPECT_TRUE(stderrText.contains(c.says)) << stderrText.constData();
    QByteArray seen;
    for (QByteArray m = notify.next(0); !m.isEmpty(); m = notify.next(0)) seen += m + '\n';
    EXPECT_FALSE(seen.contains("READY=1")) << seen.constData();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BindFailureTest,
    ::testing::Values(
        BindCase{"portTaken", "TAKEN", "", "не удалось принимать соединения на 127.0.0.1:"},
        BindCase{"portTakenFromTheSettings", "", "TAKEN",
                 "не удалось принимать соединения на 127.0.0.1:"},
        // TEST-NET-1: an address no machine of this test holds.
        BindCase{"addressNotOnTheMachine", "192.0.2.1:9712", "",
                 "не удалось принимать соединения на 192.0.2.1:9712"},
        BindCase{"badHttpListen", "", "localhost:99999", "адрес HTTP задаётся как"},
        BindCase{"hostNameInHttpListen", "", "metrics.example:9712", "адрес HTTP задаётся как"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
