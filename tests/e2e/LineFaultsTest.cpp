// One line's fault stays that line's: a modem that cannot be reached, a fast modem's answer, one
// converter or one serial device written several ways, and the program's own limits with many
// lines. The real engine (or the real program) against the simulator.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <thread>

#include "PollFixture.h"
#include "link/Tmod07.h"

namespace {

class LineFaults : public PollFixture {
protected:
    int countLogged(const QString& text) const {
        const auto t = texts();
        return int(std::count(t.begin(), t.end(), text));
    }
    int countWith(const std::function<bool(const LogLine&)>& match) const {
        int n = 0;
        for (const LogLine& l : m_core->log().lines()) n += match(l);
        return n;
    }
    std::vector<QString> errorLines() const {
        std::vector<QString> out;
        for (const LogLine& l : m_core->log().lines())
            if (l.level == LogError) out.push_back(l.text);
        return out;
    }
    bool anyOwnLine(const QString& number, const QString& text) const {
        return logged(u'(' + number + QStringLiteral("): ") + text);
    }
    // The lines logged while polling ran.
    std::vector<QString> pollingLines() const {
        std::vector<QString> out;
        bool inside = false;
        for (const QString& t : texts()) {
            if (t == "-= Останов опроса приборов =-") inside = false;
            if (inside) out.push_back(t);
            if (t == "-= Запуск опроса приборов =-") inside = true;
        }
        return out;
    }
    const TDevItem& device(const QString& number) const {
        for (int i = 0; i < kDeviceSlots; ++i)
            if (m_core->devices()[i].InUse && m_core->devices()[i].DevNumber == number)
                return m_core->devices()[i];
        static TDevItem none;
        return none;
    }
};

// --- A modem that cannot be reached is its meter's failure for the turn, not polling's end. ---

struct DeadModemCase {
    const char* name;
    int parallelLines;
    const char* phone;  // empty: the dial fails right after the modem's "OK"
    std::vector<std::string> answers;
    const char* failureLine;  // what the failed dial says
};

class DeadModem : public LineFaults, public ::testing::WithParamInterface<DeadModemCase> {};

TEST_P(DeadModem, theMetersAfterItArePolledEveryCycleUntilAStop) {
    const DeadModemCase& c = GetParam();
    sim::ModemConfig modem;
    modem.enabled = true;
    modem.answers = c.answers;
    modem.dialDelayMs = 0;
    const QString modemLine = addPtyLine({meter(5, 30)}, modem);
    const int port = addTcpLine({meter(1, 30), meter(2, 30)});
    startCore(("[Main]\r\nQueryTimeout=0\r\nParallelLines=" + QString::number(c.parallelLines) +
               "\r\n[Ports]\r\nCOM9=" + modemLine + "\r\n")
                  .toUtf8());
    // The modem meter comes first in slot order, so the single engine meets it before the others.
    addDevice("M", 5, 1, 9).PhoneNo = QString::fromUtf8(c.phone);
    addDevice("T1", 1, 2, port);
    addDevice("T2", 2, 2, port);
    int ended = 0;
    QObject::connect(m_poll.get(), &PollControl::pollingEnded, [&] { ++ended; });
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    ASSERT_TRUE(waitFor([&] { return m_cycles >= 2 || ended > 0; }, 180000));
    EXPECT_EQ(ended, 0) << "polling ended by itself";
    EXPECT_TRUE(m_poll->PollRunning());
    m_poll->Stop();

    const QString failure = QString::fromUtf8(c.failureLine);
    EXPECT_GE(countWith([&](const LogLine& l) {
                  return l.level == LogError && l.text.endsWith(failure);
              }),
              2)
        << "the next cycle dials again";
    EXPECT_EQ(device("M").Status, StatusLinkError);
    EXPECT_FALSE(anyOwnLine("M", "Определение типа устройства..."));
    for (const char* n : {"T1", "T2"}) {
        EXPECT_GE(countWith([&](const LogLine& l) {
                      return l.text.startsWith(
                          QStringLiteral("(%1): Чтение данных успешно завершено").arg(n));
                  }),
                  2)
            << n;
        EXPECT_EQ(device(QString::fromUtf8(n)).Status, StatusNormal) << n;
    }
    EXPECT_EQ(countLogged("-= Останов опроса приборов =-"), 1);
    EXPECT_EQ(texts().back(), "-= Останов опроса приборов =-");
}

INSTANTIATE_TEST_SUITE_P(LineFaults, DeadModem,
                         ::testing::Values(DeadModemCase{"noPhoneNumberOneLine",
                                                         1,
                                                         "",
                                                         {"connect"},
                                                         "!!!ОШИБКА: Отсутствует номер телефона."},
                                           DeadModemCase{"noPhoneNumberSeveralLines",
                                                         4,
                                                         "",
                                                         {"connect"},
                                                         "!!!ОШИБКА: Отсутствует номер телефона."}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A modem that answers within one read of its echo. ---

struct FastModemCase {
    const char* name;
    std::string answer;
    const char* logged;  // the answer's line
    int level;
    bool polled;
};

class FastModem : public LineFaults, public ::testing::WithParamInterface<FastModemCase> {};

TEST_P(FastModem, theAnswerAfterTheEchoIsTaken) {
    const FastModemCase& c = GetParam();
    sim::ModemConfig modem;
    modem.enabled = true;
    modem.answers = {c.answer};
    modem.dialDelayMs = 0;  // echo and answer arrive in one read
    const QString modemLine = addPtyLine({meter(5, 30)}, modem);
    m_answerWait = 8;
    startCore(("[Main]\r\nQueryTimeout=0\r\n[Ports]\r\nCOM9=" + modemLine + "\r\n").toUtf8());
    TDevItem& m = addDevice("M", 5, 1, 9);
    m.NPacket = 1500;
    m.SkipStat = true;
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    ASSERT_TRUE(waitFor([&] { return m_cycles >= 1; }, 120000));
    m_poll->Stop();
    EXPECT_FALSE(logged("!!!ОШИБКА: Модем не отвечает."));
    EXPECT_TRUE(loggedInOrder({">>>ATDT123", QString::fromUtf8(c.logged)}));
    EXPECT_EQ(levelOf(QString::fromUtf8(c.logged)), c.level);
    EXPECT_EQ(anyOwnLine("M", "Чтение текущих значений..."), c.polled);
    EXPECT_EQ(device("M").Status, c.polled ? StatusNormal : StatusLinkError);
}

INSTANTIATE_TEST_SUITE_P(
    LineFaults, FastModem,
    ::testing::Values(FastModemCase{"connect", "connect", "CONNECT 9600", LogPlain, true},
                      FastModemCase{"busy", "busy", "!!!ОШИБКА: BUSY", LogError, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A line is the converter or the serial device, however it is written. ---

TEST_F(LineFaults, oneConverterWrittenSeveralWaysIsOneLine) {
    const QStringList spellings = {"127.0.0.1", "127.0.0.1 ", "127.000.000.001", "127.1",
                                   "0x7f.0.0.1"};
    sim::LineConfig bus;
    bus.replyDelayMs = 2;  // a bus that takes its time, so that talking over it shows
    for (int a = 1; a <= int(spellings.size()); ++a)
        bus.meters.push_back(meter(std::uint8_t(a), 30));
    std::string error;
    ASSERT_TRUE(m_sim.addLine(bus, &error)) << error;
    const int port = m_sim.tcpPort(0);
    // A pause between the cycles keeps their current-values rows in different seconds.
    startCore("[Main]\r\nQueryTimeout=1\r\nParallelLines=4\r\n");
    for (int a = 1; a <= int(spellings.size()); ++a)
        addDevice(QStringLiteral("C%1").arg(a), std::uint8_t(a), 2, port).SockIP = spellings[a - 1];
    ASSERT_TRUE(runCycles(2, 180000));
    EXPECT_EQ(m_sim.overlaps(), 0u) << "requests talked over the converter's bus";
    EXPECT_EQ(errorLines(), std::vector<QString>{});
    for (int a = 1; a <= int(spellings.size()); ++a) {
        const QString n = QStringLiteral("C%1").arg(a);
        EXPECT_EQ(device(n).Status, StatusNormal) << n.toStdString();
        EXPECT_EQ(scalar("SELECT count(*) FROM `" + n + "_H`"), 30) << n.toStdString();
        EXPECT_EQ(scalar("SELECT count(*) FROM `" + n + "_T`"), 2) << n.toStdString();
    }
}

TEST_F(LineFaults, oneSerialDeviceUnderTwoPortNumbersIsOneLine) {
    QTemporaryDir links;
    sim::LineConfig line;
    line.tcp = false;
    line.ptyLink = links.filePath("by-id/usb-meter-bus").toStdString();
    line.replyDelayMs = 5;  // a request sent while a meter answers shows as an overlap
    line.meters = {meter(1, 30), meter(2, 30), meter(3, 30)};
    std::string error;
    ASSERT_TRUE(m_sim.addLine(line, &error)) << error;
    const QString link = QString::fromStdString(m_sim.ptyPath(0));
    const QString canonical = QFileInfo(link).canonicalFilePath();
    ASSERT_FALSE(canonical.isEmpty());
    ASSERT_NE(canonical, link);
    startCore(("[Main]\r\nQueryTimeout=1\r\nParallelLines=4\r\n[Ports]\r\nCOM8=" + canonical +
               "\r\nCOM9=" + link + "\r\n")
                  .toUtf8());
    // One try each: a reply lost to another session shows as a reconnection.
    addDevice("S1", 1, 0, 8).NRepeat = 1;
    addDevice("S2", 2, 0, 9).NRepeat = 1;
    addDevice("S3", 3, 0, 8).NRepeat = 1;
    ASSERT_TRUE(runCycles(2, 180000));
    EXPECT_EQ(m_sim.overlaps(), 0u);
    EXPECT_EQ(errorLines(), std::vector<QString>{});
    EXPECT_EQ(countWith([](const LogLine& l) { return l.text.contains("Восстановление связи"); }),
              0);
    for (const char* n : {"S1", "S2", "S3"}) {
        EXPECT_EQ(device(QString::fromUtf8(n)).Status, StatusNormal) << n;
        EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM `%1_H`").arg(n)), 30) << n;
        EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM `%1_T`").arg(n)), 2) << n;
    }
}

// A reply of another meter where this one's was awaited (on a shared bus, a late reply) is
// refused and asked again, never stored as this meter's reading.
TEST_F(LineFaults, aReplyFromAnotherAddressIsRefusedAndAskedAgain) {
    const int port = addTcpLine({meter(1, 30), meter(2, 30)});
    startCore("[Main]\r\nQueryTimeout=0\r\n");
    TDevItem& d = addDevice("A", 1, 2, port);
    d.SkipStat = true;
    d.NRepeat = 1;  // the refused reply shows as a reconnection
    // Identification and configuration (41 requests), then the first current-values read is
    // answered from another address.
    m_sim.faults().script(sim::Fault::None, 41);
    m_sim.faults().script(sim::Fault::WrongAddress, 1);
    ASSERT_TRUE(runCycles(1));
    EXPECT_EQ(m_sim.faults().applied(sim::Fault::WrongAddress), 1u);
    EXPECT_TRUE(loggedInOrder(
        {"(A): Чтение текущих значений...", "Восстановление связи (осталось попыток:2)"}));
    EXPECT_EQ(device("A").Status, StatusNormal);
    // The reading stored is meter 1's own.
    const auto registers = m_sim.meter(1)->registers();
    double vplus = 0;
    for (int i = 16; i < 22; ++i) vplus = vplus * 256 + registers[std::size_t(i)];
    EXPECT_NEAR(scalar("SELECT Vplus FROM `A_T`"), vplus / 1e6, 0.05);  // stored as a float
}

// Two sessions on a converter that forwards its bus to every session: each hears the other's
// replies. A reply that is not the answer to its own request is refused, never taken as data,
// and the session waits on for its own.
TEST(SharedBus, aReplyCrossedFromAnotherSessionIsRefusedNeverTaken) {
    sim::Simulator simulator;
    sim::LineConfig bus;
    bus.sharedBus = true;
    bus.replyDelayMs = 1;
    sim::MeterConfig one;
    one.address = 1;
    one.historyHours = 24 * 40;
    one.speed = 0;
    sim::MeterConfig two = one;
    two.address = 2;
    two.startTime = sim::MeterModel::secondsOf(2031, 1, 1, 0, 0, 0);  // other records
    bus.meters = {one, two};
    std::string error;
    ASSERT_TRUE(simulator.addLine(bus, &error)) << error;
    const int port = simulator.tcpPort(0);
    std::atomic<int> good{0}, wrong{0}, refused{0}, failedOpens{0};
    auto session = [&](std::uint8_t address) {
        const std::vector<std::uint8_t> archive = simulator.meter(address)->archive();
        Tmod07 link;
        link.SetTcpMode(true);
        link.SetHost(QStringLiteral("127.0.0.1"));
        link.SetTcpPort(std::uint16_t(port));
        link.SetPacketTimeout(1000);
        link.SetByteTimeout(500);
        link.SetTries(1);
        if (!link.Open(0, 0)) {
            ++failedOpens;
            return;
        }
        for (int i = 0; i < 300; ++i) {
            const auto start = std::uint16_t(0x4000 + (i * 32) % (0xC700 - 0x4000));
            std::uint8_t out[16] = {};
            link.ReadArchive(address, start, 16, out);
            if (link.ErrorCode() == 0)
                (std::equal(out, out + 16, archive.begin() + start) ? good : wrong)++;
        }
        refused += int(link.counters().foreignReplies);
    };
    std::thread a(session, std::uint8_t(1)), b(session, std::uint8_t(2));
    a.join();
    b.join();
    simulator.stop();
    EXPECT_EQ(failedOpens, 0);
    EXPECT_EQ(wrong, 0) << "replies of the other meter taken as data";
    EXPECT_GT(refused, 0) << "no reply crossed: the bus was not shared";
    EXPECT_GT(good, 300);
}

// --- With several lines at once, every line of a turn says whose it is. ---

class TurnPrefix : public LineFaults {
protected:
    // A modem meter and a converter's meter, each on its own line; one request goes unanswered,
    // so one of them reconnects.
    void pollModemAndConverter(int parallelLines) {
        sim::ModemConfig modem;
        modem.enabled = true;
        modem.dialDelayMs = 0;
        const QString modemLine = addPtyLine({meter(5, 30)}, modem);
        const int port = addTcpLine({meter(1, 30)});
        m_answerWait = 8;
        startCore(("[Main]\r\nQueryTimeout=0\r\nParallelLines=" + QString::number(parallelLines) +
                   "\r\n[Ports]\r\nCOM9=" + modemLine + "\r\n")
                      .toUtf8());
        TDevItem& m = addDevice("M", 5, 1, 9);
        m.NPacket = 1500;
        m.NRepeat = 1;
        addDevice("T", 1, 2, port).NRepeat = 1;
        m_sim.faults().script(sim::Fault::None, 20);
        m_sim.faults().script(sim::Fault::NoReply, 1);
        ASSERT_TRUE(runCycles(1, 120000));
    }
    const std::vector<QString> m_deviceLess = {"Инициализация модема...",
                                               ">>>ATZ",
                                               "-=[Попытка дозвона 1 из 3]=-",
                                               ">>>ATDT123",
                                               "CONNECT 9600",
                                               ">>>+++ATH0"};
    const QString m_reconnection = QStringLiteral("Восстановление связи (осталось попыток:2)");
};

TEST_F(TurnPrefix, oneLineKeepsTheLinesAsWritten) {
    pollModemAndConverter(1);
    EXPECT_TRUE(loggedInOrder(m_deviceLess));
    EXPECT_TRUE(logged(m_reconnection));
    EXPECT_TRUE(logged("Запись статистики в БД"));
}

TEST_F(TurnPrefix, severalLinesPrefixEveryLineOfATurn) {
    pollModemAndConverter(2);
    std::vector<QString> prefixed;
    for (const QString& s : m_deviceLess) prefixed.push_back("(M): " + s);
    EXPECT_TRUE(loggedInOrder(prefixed));
    EXPECT_TRUE(logged("(M): " + m_reconnection) || logged("(T): " + m_reconnection));
    EXPECT_TRUE(logged("(M): Запись статистики в БД"));
    EXPECT_TRUE(logged("(T): Запись статистики в БД"));
    for (const QString& s : pollingLines())
        EXPECT_TRUE(s.startsWith("(M): ") || s.startsWith("(T): ")) << s.toStdString();
}

// --- Many lines under the service's open-file limit. ---

TEST(ManyLines, fiveHundredTwelveOneMeterLinesUnderAThousandOpenFiles) {
    constexpr int kLines = 512;
    sim::Simulator simulator;
    std::string error;
    QByteArray list = "[Main]\r\nItems=" + QByteArray::number(kLines) + "\r\n";
    for (int k = 0; k < kLines; ++k) {
        sim::LineConfig line;
        sim::MeterConfig m;
        m.address = 1;
        m.historyHours = 2;
        line.meters = {m};
        ASSERT_TRUE(simulator.addLine(line, &error)) << error;
        list += "[" + QByteArray::number(k + 1) + "]\r\nDevNumber=L" + QByteArray::number(k) +
                "\r\nNetAddr=1\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" +
                QByteArray::number(simulator.tcpPort(std::size_t(k))) +
                "\r\nSkipStat=1\r\nNPacket=2000\r\nNRepeat=3\r\n";
    }
    struct Case {
        int parallelLines;
        bool limitSaid;
    };
    for (const Case& c : {Case{8, false}, Case{512, true}}) {
        SCOPED_TRACE(c.parallelLines);
        QTemporaryDir dir;
        for (const auto& [name, bytes] :
             {std::pair<const char*, QByteArray>{"devices.lst", list},
              {"ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\nParallelLines=" +
                                  QByteArray::number(c.parallelLines) + "\r\n"}}) {
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // The program runs under the limit a service gets by default, soft and hard.
        QProcess p;
        p.start(QStringLiteral("/bin/sh"), {"-c", "ulimit -n 1024 && exec \"$0\" \"$@\"",
                                            QStringLiteral(ULM_BINARY_DIR "/ulm12db"), "--headless",
                                            "--cycles", "1", "--folder", dir.path()});
        ASSERT_TRUE(p.waitForFinished(600000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
        EXPECT_FALSE(out.contains("Too many open files") || err.contains("Too many open files"));
        EXPECT_EQ(out.count(QRegularExpression("\\(L\\d+\\): Чтение текущих значений\\.\\.\\.")),
                  kLines);
        EXPECT_FALSE(out.contains("Ошибка")) << out.toStdString();
        EXPECT_EQ(out.count("не может быть использовано"), c.limitSaid ? 1 : 0);
        EXPECT_EQ(QDir(dir.filePath("Logs")).entryList({"logfile-*.txt"}).size(), 1);
    }
    EXPECT_EQ(simulator.overlaps(), 0u);
}

}  // namespace
