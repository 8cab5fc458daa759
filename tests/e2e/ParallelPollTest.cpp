// Several lines polled at once ([Main] ParallelLines): the real engines against the simulator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <map>

#include "PollFixture.h"
#include "SimFrame.h"

namespace {

// --- The simulator tells when a client talks over a line whose meter is still answering. ---

int connectTo(int port) {
    // A raw loopback connection outside the link code, so the test alone decides when each request
    // goes out.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Reads one reply frame (or gives up after the socket's time-out).
void readReply(int fd) {
    // The 2 s receive timeout bounds every recv, so a missing reply ends the read instead of
    // blocking the test.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t buf[128];
    // A frame is taken as 7 bytes until its sixth byte arrives, then as buf[5] + 7: with buf[5] =
    // 16 the reader waits for 23 bytes.
    std::size_t got = 0, want = 7;
    while (got < want) {
        const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        // On a timeout or a closed socket it returns with whatever it has; callers do not check
        // how much arrived.
        if (n <= 0) return;
        got += std::size_t(n);
        if (got >= 6) want = std::size_t(buf[5]) + 7;
    }
}

// Built once and sent as it stands by every case, to address 1.
const std::vector<std::uint8_t> kIdentify = sim::buildRequest(1, 0, 0, {});

// Each case gets a fresh simulator; the 300 ms reply delay leaves a window in which a second
// request lands while the meter is still answering.
TEST(SimulatorOverlap, countsRequestsThatTalkOverAnAnsweringMeter) {
    struct Case {
        const char* name;
        bool twoClientsAtOnce;
        bool twoRequestsInOneWrite;
        bool overlapExpected;
    };
    const Case cases[] = {
        {"oneClientWaitingForEachReply", false, false, false},
        {"secondClientWhileTheFirstIsAnswered", true, false, true},
        {"secondRequestBeforeTheFirstReply", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Simulator simulator;
        sim::LineConfig line;
        line.replyDelayMs = 300;
        sim::MeterConfig m;
        m.address = 1;
        m.speed = 0;
        line.meters = {m};
        std::string error;
        ASSERT_TRUE(simulator.addLine(line, &error)) << error;
        // Both clients connect in every case, so only the timing of the sends differs between
        // cases.
        const int a = connectTo(simulator.tcpPort(0));
        const int b = connectTo(simulator.tcpPort(0));
        // Both requests reach the line in one write, so the second arrives before the first reply.
        if (c.twoRequestsInOneWrite) {
            std::vector<std::uint8_t> two = kIdentify;
            two.insert(two.end(), kIdentify.begin(), kIdentify.end());
            ::send(a, two.data(), two.size(), 0);
            readReply(a);
            readReply(a);
        } else {
            ::send(a, kIdentify.data(), kIdentify.size(), 0);
            // Waiting for the first reply before the second client sends is the one order that
            // must not count as an overlap.
            if (!c.twoClientsAtOnce) readReply(a);
            ::send(b, kIdentify.data(), kIdentify.size(), 0);
            if (c.twoClientsAtOnce) readReply(a);
            readReply(b);
        }
        ::close(a);
        ::close(b);
        // Only whether any overlap was counted is compared, not how many.
        EXPECT_EQ(simulator.overlaps(0) > 0, c.overlapExpected);
        simulator.stop();
    }
}

TEST(SimulatorOverlap, twoRequestsAtOnceOnAPseudoTerminalLine) {
    sim::Simulator simulator;
    sim::LineConfig line;
    line.tcp = false;
    sim::MeterConfig m;
    m.address = 1;
    m.speed = 0;
    line.meters = {m};
    std::string error;
    ASSERT_TRUE(simulator.addLine(line, &error)) << error;
    // The terminal is opened directly, so both requests go to the line in a single write.
    const int fd = ::open(simulator.ptyPath(0).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> two = kIdentify;
    two.insert(two.end(), kIdentify.begin(), kIdentify.end());
    ASSERT_EQ(::write(fd, two.data(), two.size()), ssize_t(two.size()));
    QThread::msleep(200);  // not a limit: only gives the line time to read both
    ::close(fd);
    simulator.stop();
    // At least one overlap must be counted; the exact number is left to how the line splits its
    // reads.
    EXPECT_GE(simulator.overlaps(0), 1u);
}

// --- The program polling several lines at once. ---

class ParallelPoll : public PollFixture {
protected:
    // Lines of the test network: TCP converters and serial lines, each with its meters.
    struct Network {
        // Ports in the order the converter lines were added, which addNetworkDevices uses as their
        // index.
        std::vector<int> tcpPorts;
        std::vector<QString> serialPaths;  // as COM8, COM9, ...
    };

    // Converter meters take addresses 1 to metersEach; every serial line always gets two meters at
    // addresses 1 and 2, whatever metersEach is. EXPECT is used because the helper returns a
    // value.
    Network buildNetwork(int converters, int metersEach, int serialLines, int replyDelayMs) {
        Network net;
        for (int c = 0; c < converters; ++c) {
            sim::LineConfig line;
            line.replyDelayMs = replyDelayMs;
            for (int a = 1; a <= metersEach; ++a) line.meters.push_back(meter(std::uint8_t(a), 30));
            std::string error;
            EXPECT_TRUE(m_sim.addLine(line, &error)) << error;
            net.tcpPorts.push_back(m_sim.tcpPort(m_sim.lineCount() - 1));
        }
        for (int s = 0; s < serialLines; ++s)
            net.serialPaths.push_back(addPtyLine({meter(1, 30), meter(2, 30)}));
        return net;
    }

    // Serial line s is written as COM(8 + s), the port number addNetworkDevices gives its meters:
    // two serial lines give COM8 and COM9.
    static QByteArray portsSection(const Network& net) {
        QByteArray ports = "[Ports]\r\n";
        for (std::size_t s = 0; s < net.serialPaths.size(); ++s)
            ports +=
                "COM" + QByteArray::number(8 + int(s)) + "=" + net.serialPaths[s].toUtf8() + "\r\n";
        return ports;
    }

    // The devices of the network, interleaved across lines in slot order, so that a single
    // thread would hop from line to line.
    void addNetworkDevices(const Network& net, int metersEach) {
        // With 3 converters and 3 meters the slot order is T0_1, T1_1, T2_1, T0_2, and so on, so
        // neighbouring slots sit on different lines.
        for (int a = 1; a <= metersEach; ++a)
            for (std::size_t c = 0; c < net.tcpPorts.size(); ++c)
                addDevice(QStringLiteral("T%1_%2").arg(c).arg(a), std::uint8_t(a), 2,
                          net.tcpPorts[c]);
        for (int a = 1; a <= 2; ++a)
            for (std::size_t s = 0; s < net.serialPaths.size(); ++s)
                addDevice(QStringLiteral("S%1_%2").arg(s).arg(a), std::uint8_t(a), 0, 8 + int(s));
    }

    // Every stored row of every device, the poll time of the current values left out.
    std::map<QString, std::vector<QString>> storedRows() {
        // Values are read as doubles and printed to 15 significant digits with a space after each,
        // rows ordered by their first column; a null cursor leaves that table's list empty.
        std::map<QString, std::vector<QString>> rows;
        for (int i = 0; i < kDeviceSlots; ++i) {
            const TDevItem& d = m_core->devices()[i];
            if (!d.InUse) continue;
            const std::pair<const char*, const char*> tables[] = {
                {"_T", "Gplus, Gminus, Vplus, Vminus, Twork, CycleStart"},
                {"_H", "*"},
                {"_D", "*"}};
            for (const auto& [suffix, columns] : tables) {
                const QString table = d.DevNumber + QLatin1String(suffix);
                auto c = m_core->database().prepare(QStringLiteral("SELECT %1 FROM `%2` ORDER BY 1")
                                                        .arg(QLatin1String(columns), table));
                auto& out = rows[table];
                while (c && c->next()) {
                    QString row;
                    for (int k = 0; k < c->columnCount(); ++k)
                        row += QString::number(c->columnDouble(k), 'g', 15) + u' ';
                    out.push_back(row);
                }
            }
        }
        return rows;
    }

    // Keeps only the lines carrying this device's prefix, with the prefix stripped.
    std::vector<QString> linesOf(const QString& device) const {
        std::vector<QString> out;
        const QString prefix = u'(' + device + QStringLiteral("): ");
        for (const QString& t : texts())
            if (t.startsWith(prefix)) out.push_back(t.mid(prefix.size()));
        return out;
    }

    // Counts whole-line matches only.
    int countLogged(const QString& text) const {
        const auto t = texts();
        return int(std::count(t.begin(), t.end(), text));
    }
    // True as soon as one of the device's own lines starts with the given text.
    bool anyOwn(const QString& device, const QString& start) const {
        for (const QString& l : linesOf(device))
            if (l.startsWith(start)) return true;
        return false;
    }
};

// The same frozen meters are polled once with one line and once with four, and both runs must
// store identical rows.
TEST_F(ParallelPoll, oneAndFourLinesStoreTheSameRowsAndNeverTalkOverALine) {
    constexpr int kConverters = 3, kMetersEach = 3;
    const Network net = buildNetwork(kConverters, kMetersEach, 2, 1);
    std::map<int, std::map<QString, std::vector<QString>>> rowsBy;
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    for (int lines : {1, 4}) {
        SCOPED_TRACE(lines);
        // A fresh program folder, database and log for each run over the same frozen meters.
        m_poll.reset();
        m_core.reset();
        // The folders stay alive until the test ends, so the first run's database survives while
        // the second run uses its own.
        QTemporaryDir& dir = *folders.emplace_back(std::make_unique<QTemporaryDir>());
        // The program folder is set before the core is built and started, so the ini file written
        // below is read from it.
        programfolder::set(dir.path());
        QFile ini(dir.filePath("ulm12db.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Main]\r\nQueryTimeout=0\r\nReadDayStat=1\r\nParallelLines=" +
                  QByteArray::number(lines) + "\r\n" + portsSection(net));
        ini.close();
        m_core = std::make_unique<AppCore>();
        QString error;
        ASSERT_TRUE(m_core->Startup(&error)) << error.toStdString();
        m_poll = std::make_unique<PollControl>(*m_core);
        QObject::connect(m_poll.get(), &PollControl::cycleFinished,
                         [this](int n) { m_cycles = n; });
        addNetworkDevices(net, kMetersEach);
        // The simulator is shared by both runs, so only overlaps new in this run are compared.
        const std::uint64_t overlapsBefore = m_sim.overlaps();
        ASSERT_TRUE(runCycles(1, 120000));
        EXPECT_EQ(m_sim.overlaps(), overlapsBefore);

        rowsBy[lines] = storedRows();
        EXPECT_EQ(countLogged("-= Запуск опроса приборов =-"), 1);
        EXPECT_EQ(countLogged("-= Останов опроса приборов =-"), 1);
        // Each meter's own lines keep their order, whatever the other lines interleave.
        for (int i = 0; i < kDeviceSlots; ++i) {
            const TDevItem& d = m_core->devices()[i];
            if (!d.InUse) continue;
            SCOPED_TRACE(d.DevNumber.toStdString());
            const auto own = linesOf(d.DevNumber);
            // At least six own lines are needed before the first six are checked by index.
            ASSERT_GE(own.size(), 6u);
            EXPECT_EQ(own[0], "Определение типа устройства...");
            EXPECT_EQ(own[1], "Чтение конфигурации...");
            EXPECT_EQ(own[2], "Чтение текущих значений...");
            EXPECT_EQ(own[3], "Чтение часового архива...");
            EXPECT_EQ(own[4], "Чтение суточного архива...");
            EXPECT_TRUE(own[5].startsWith("Чтение данных успешно завершено ("))
                << own[5].toStdString();
            EXPECT_EQ(d.Status, StatusNormal);
            EXPECT_EQ(scalar("SELECT count(*) FROM `" + d.DevNumber + "_H`"), 30);
        }
    }
    // Identical rows mean polling four lines at once stored exactly what one line stored.
    EXPECT_EQ(rowsBy[1], rowsBy[4]);
    // 3 × 3 converter meters plus 2 × 2 serial meters give 13 devices, each with three tables: 39
    // entries.
    EXPECT_EQ(rowsBy[1].size(), std::size_t((kConverters * kMetersEach + 4) * 3));
}

// Two places, four lines: D's line with no meters never answers, and the other three converters
// must still be polled through the second place.
TEST_F(ParallelPoll, deadConverterHoldsOnlyItsOwnPlace) {
    // The dead converter comes first in slot order and keeps one of the two places busy; the
    // three healthy converters share the other one and finish while its meter still waits.
    const int dead = addTcpLine({});
    std::vector<int> healthy;
    for (int c = 0; c < 3; ++c) healthy.push_back(addTcpLine({meter(1, 30), meter(2, 30)}));
    startCore("[Main]\r\nQueryTimeout=0\r\nParallelLines=2\r\n");
    TDevItem& d = addDevice("D", 1, 2, dead);
    d.NPacket = 1000;
    d.NRepeat = 10;  // the identification alone waits about 20 s
    for (int c = 0; c < 3; ++c)
        for (int a = 1; a <= 2; ++a)
            addDevice(QStringLiteral("H%1_%2").arg(c).arg(a), std::uint8_t(a), 2, healthy[c])
                .SkipStat = true;
    QStringList busy;
    int mostBusy = 0;
    // Keeps the current list of busy lines and the largest size it ever reached.
    QObject::connect(m_poll.get(), &PollControl::busyLinesChanged, [&](const QStringList& l) {
        busy = l;
        mostBusy = std::max(mostBusy, int(l.size()));
    });
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    // Slots 1 to 6 are the six healthy meters added after D; the check also needs D's line to be
    // the only one left busy.
    auto healthyDone = [&] {
        for (int i = 1; i <= 6; ++i)
            if (m_core->devices()[i].Status != StatusNormal) return false;
        return busy.size() == 1;
    };
    ASSERT_TRUE(waitFor(healthyDone, 60000));
    // All six healthy meters were polled while the dead line's meter was still in its
    // identification: the dead line cost only its own place.
    EXPECT_EQ(m_core->devices()[0].Status, StatusPolling);
    EXPECT_EQ(linesOf("D"), std::vector<QString>{"Определение типа устройства..."});
    // The cycle ends only when the dead line has finished too.
    EXPECT_EQ(m_cycles, 0);
    // The dead line is named by host and port.
    EXPECT_EQ(busy, QStringList{QStringLiteral("127.0.0.1:%1").arg(dead)});
    EXPECT_EQ(mostBusy, 2);  // never more lines at once than allowed
    m_poll->Stop();
    EXPECT_EQ(countLogged("-= Останов опроса приборов =-"), 1);
    EXPECT_EQ(m_sim.overlaps(), 0u);
}

// Three lines are busy when the stop comes: the modem dialling, and two converters that are still
// reading a long archive.
TEST_F(ParallelPoll, stopWithSeveralLinesBusyOneDiallingEndsEveryWorkerOnce) {
    sim::ModemConfig modem;
    modem.enabled = true;
    modem.answers = {"silent"};  // the dial waits its whole answer time
    const QString modemLine = addPtyLine({meter(5, 30)}, modem);
    // Two converters answering slowly, each with a long archive walk to do.
    std::vector<int> slowPorts;
    for (int c = 0; c < 2; ++c) {
        // A 50 ms delay over 400 days of history keeps the archive reading going until the stop.
        sim::LineConfig slow;
        slow.replyDelayMs = 50;
        slow.meters = {meter(1, 24 * 400)};
        std::string error;
        ASSERT_TRUE(m_sim.addLine(slow, &error)) << error;
        slowPorts.push_back(m_sim.tcpPort(m_sim.lineCount() - 1));
    }
    startCore(("[Main]\r\nQueryTimeout=0\r\nParallelLines=4\r\nReadDayStat=1\r\n[Ports]\r\nCOM9=" +
               modemLine + "\r\n")
                  .toUtf8());
    addDevice("M", 5, 1, 9);
    addDevice("A", 1, 2, slowPorts[0]);
    addDevice("B", 1, 2, slowPorts[1]);
    QStringList busy;
    QObject::connect(m_poll.get(), &PollControl::busyLinesChanged,
                     [&](const QStringList& l) { busy = l; });
    int ended = 0;
    QObject::connect(m_poll.get(), &PollControl::pollingEnded, [&] { ++ended; });
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    // Waits until the modem has dialled and both converters have begun their archive reads.
    ASSERT_TRUE(waitFor(
        [&] {
            return logged("(M): >>>ATDT123") && logged("(A): Чтение часового архива...") &&
                   logged("(B): Чтение часового архива...");
        },
        60000));
    EXPECT_EQ(busy.size(), 3);
    m_poll->Stop();
    // Lets queued signals arrive, so pollingEnded and the emptied busy list are seen before the
    // checks.
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_poll->PollRunning());
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(busy.isEmpty());
    EXPECT_EQ(countLogged("-= Запуск опроса приборов =-"), 1);
    EXPECT_EQ(countLogged("-= Останов опроса приборов =-"), 1);
    EXPECT_EQ(texts().back(), "-= Останов опроса приборов =-");
    // With several lines at once the modem dialogue names its meter.
    EXPECT_EQ(countLogged("(M): !!!Прервано пользователем"), 1);
    EXPECT_TRUE(
        loggedInOrder({"(M): >>>ATDT123", "(M): !!!Прервано пользователем", "(M): >>>+++ATH0"}));
    // The busy lines' turns were cut short.
    EXPECT_FALSE(linesOf("A").back().startsWith("Чтение данных успешно завершено"));
    EXPECT_FALSE(linesOf("B").back().startsWith("Чтение данных успешно завершено"));
    EXPECT_EQ(m_sim.overlaps(), 0u);
}

// A busy answer fails only the modem meter's turn; the cycle still finishes on the other line.
TEST_F(ParallelPoll, aFailedDialFailsOnlyItsMetersTurn) {
    sim::ModemConfig modem;
    modem.enabled = true;
    modem.answers = {"busy"};
    modem.dialDelayMs = 0;
    const QString modemLine = addPtyLine({meter(5, 30)}, modem);
    const int port = addTcpLine({meter(1, 30)});
    startCore(
        ("[Main]\r\nQueryTimeout=0\r\nParallelLines=4\r\n[Ports]\r\nCOM9=" + modemLine + "\r\n")
            .toUtf8());
    addDevice("M", 5, 1, 9);
    addDevice("T", 1, 2, port);
    int ended = 0;
    QObject::connect(m_poll.get(), &PollControl::pollingEnded, [&] { ++ended; });
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    ASSERT_TRUE(waitFor([&] { return m_cycles >= 1 || ended > 0; }, 120000));
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(logged("(M): !!!ОШИБКА: Невозможно дозвониться по номеру 123"));
    // Slot 0 is M, the first device added.
    EXPECT_EQ(m_core->devices()[0].Status, StatusLinkError);
    EXPECT_TRUE(anyOwn("T", "Чтение данных успешно завершено"));
    // A full cycle has passed without the stop line, so polling went on after the failed dial.
    EXPECT_EQ(countLogged("-= Останов опроса приборов =-"), 0);
    m_poll->Stop();
    QCoreApplication::processEvents();  // the end is announced after the stop's own call
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(countLogged("-= Останов опроса приборов =-"), 1);
}

// With a 1 s pause and two lines, the cycle's end is announced once, by whichever line finishes
// it: two cycles log two pause lines, not four.
TEST_F(ParallelPoll, theLineThatEndsACycleAnnouncesTheOnePause) {
    const int a = addTcpLine({meter(1, 30)});
    const int b = addTcpLine({meter(1, 30), meter(2, 30)});
    startCore("[Main]\r\nQueryTimeout=1\r\nParallelLines=2\r\n");
    addDevice("A", 1, 2, a);
    addDevice("B1", 1, 2, b);
    addDevice("B2", 2, 2, b);
    ASSERT_TRUE(runCycles(2));
    EXPECT_GE(m_cycles, 2);
    EXPECT_EQ(countLogged("Ожидание 1с..."), m_cycles);
}

// The headless program is run with six meters on three lines and two cycles; each meter must
// complete exactly two turns.
TEST(HeadlessParallel, cyclesCountWholeCyclesOverEveryLine) {
    sim::Simulator simulator;
    std::string error;
    QByteArray list = "[Main]\r\nItems=6\r\n";
    int k = 0;
    for (int c = 0; c < 3; ++c) {
        sim::LineConfig line;
        for (std::uint8_t a : {1, 2}) {
            sim::MeterConfig m;
            m.address = a;
            m.historyHours = 24;
            line.meters.push_back(m);
        }
        ASSERT_TRUE(simulator.addLine(line, &error)) << error;
        for (int a : {1, 2}) {
            ++k;
            // Sections are numbered 1 to 6 in order, and device names join the line index and the
            // address, such as L2_1.
            list += "[" + QByteArray::number(k) + "]\r\nDevNumber=L" + QByteArray::number(c) + "_" +
                    QByteArray::number(a) + "\r\nNetAddr=" + QByteArray::number(a) +
                    "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" +
                    QByteArray::number(simulator.tcpPort(std::size_t(c))) + "\r\n";
        }
    }
    QTemporaryDir dir;
    // The ASSERT inside the loop leaves the test as soon as a file cannot be written.
    for (const auto& [name, bytes] :
         {std::pair<const char*, QByteArray>{"devices.lst", list},
          {"ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\nParallelLines=3\r\n"}}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QProcess p;
    p.start(QStringLiteral(ULM_BINARY_DIR "/ulm12db"),
            {"--headless", "--cycles", "2", "--folder", dir.path()});
    ASSERT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // Every meter of every line completed exactly two turns: no line ran ahead of the cycle.
    for (int c = 0; c < 3; ++c)
        for (int a : {1, 2})
            EXPECT_EQ(
                out.count(
                    QStringLiteral("(L%1_%2): Чтение данных успешно завершено").arg(c).arg(a)),
                2)
                << c << "_" << a;
    EXPECT_EQ(out.count("-= Останов опроса приборов =-"), 1);
    EXPECT_TRUE(out.trimmed().endsWith("-= Останов опроса приборов =-"));
    EXPECT_EQ(simulator.overlaps(), 0u);
}

// SIGTERM is sent while the modem line hangs in a silent dial and the converter line reads a long
// archive; the close sequence must run once.
TEST(HeadlessParallel, sigtermWhileALineDialsRunsTheCloseSequenceOnce) {
    sim::Simulator simulator;
    sim::LineConfig modemLine;
    modemLine.tcp = false;
    modemLine.modem.enabled = true;
    modemLine.modem.answers = {"silent"};
    sim::MeterConfig m;
    m.address = 5;
    m.historyHours = 30;
    modemLine.meters = {m};
    sim::LineConfig tcp;
    tcp.replyDelayMs = 20;
    // m was copied into the modem line before this, so changing its address and history affects
    // only the converter meter.
    m.address = 1;
    m.historyHours = 24 * 400;
    tcp.meters = {m};
    std::string error;
    ASSERT_TRUE(simulator.addLine(modemLine, &error)) << error;
    ASSERT_TRUE(simulator.addLine(tcp, &error)) << error;
    QTemporaryDir dir;
    // The ASSERT leaves only this lambda, not the test.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // COM9 is the first line's terminal, because the modem line was added first.
    write("ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\nParallelLines=4\r\n[Ports]\r\nCOM9=" +
                             QByteArray::fromStdString(simulator.ptyPath(0)) + "\r\n");
    write(
        "devices.lst",
        "[Main]\r\nItems=2\r\n[1]\r\nDevNumber=M\r\nNetAddr=5\r\nConnType=1\r\nComPort=9\r\n"
        "PhoneNo=123\r\nTone=1\r\nNPacket=1500\r\nNRepeat=3\r\n[2]\r\nDevNumber=T\r\nNetAddr=1\r\n"
        "ConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" +
            QByteArray::number(simulator.tcpPort(1)) + "\r\nNPacket=500\r\nNRepeat=3\r\n");
    QProcess p;
    p.start(QStringLiteral(ULM_BINARY_DIR "/ulm12db"), {"--headless", "--folder", dir.path()});
    QByteArray out;
    const auto bothBusy = [&] {
        return out.contains(">>>ATDT123") &&
               out.contains(QStringLiteral("(T): Чтение часового архива...").toUtf8());
    };
    // Collects output until both busy markers have appeared, the process has ended, or 60 s pass
    // with no new output.
    while (!bothBusy() && p.state() != QProcess::NotRunning && p.waitForReadyRead(60000))
        out += p.readAllStandardOutput();
    ASSERT_TRUE(bothBusy()) << out.constData();
    // QProcess::terminate sends SIGTERM on this platform.
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(30000));
    out += p.readAllStandardOutput();
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    const QString text = QString::fromUtf8(out);
    EXPECT_EQ(text.count("-= Останов опроса приборов =-"), 1);
    EXPECT_TRUE(text.trimmed().endsWith("-= Останов опроса приборов =-"));
    EXPECT_EQ(text.count("!!!Прервано пользователем"), 1);
    EXPECT_EQ(QDir(dir.filePath("Logs")).entryList({"logfile-*.txt"}).size(), 1);
    // The close sequence leaves devices.lst.bak beside the device list.
    EXPECT_TRUE(QFile::exists(dir.filePath("devices.lst.bak")));
    EXPECT_EQ(simulator.overlaps(), 0u);
}

}  // namespace
