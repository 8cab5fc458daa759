#include "PollFixture.h"

#include <QDir>
#include <QProcess>
#include <set>

#include "app/EventLog.h"
#include "core/OleDate.h"
#include "core/Settings.h"
#include "devices/ValueDecoding.h"
#include "store/Schema.h"
#include "../store/SummaryCheck.h"

namespace {

class PollEndToEnd : public PollFixture {
protected:
    bool anyLine(const std::function<bool(const QString&)>& match) const {
        const auto all = texts();
        return std::any_of(all.begin(), all.end(), match);
    }
};

// StatDate of every sound record of one ring of the simulator's memory.
std::set<double> soundStamps(const std::vector<std::uint8_t>& archive, std::uint32_t first,
                             int records) {
    std::set<double> out;
    for (int k = 0; k < records; ++k)
        if (const auto r = DecodeArchiveRecord(archive.data(), first + 32u * std::uint32_t(k)))
            out.insert(r->StatDate);
    return out;
}

std::set<double> storedStamps(Database& db, const QString& table) {
    std::set<double> out;
    auto c = db.prepare("SELECT StatDate FROM `" + table + "`");
    while (c && c->next()) out.insert(c->columnDouble(0));
    return out;
}

TEST_F(PollEndToEnd, firstVisitStoresEveryRecordAndTheNextOnlyNewOnes) {
    const int port = addTcpLine({meter(1, 24 * 400, 3600)});
    sim::MeterModel* m = m_sim.meter(1);
    const auto before = soundStamps(m->archive(), kHourlyRingFirst, kHourlyRecords);
    // Damage two hourly records: a stamp that is no time, and a check byte.
    const std::uint16_t newest = m->newestHourly();
    m->patchArchive(std::uint16_t(newest - 32 * 10), 0x25);
    m->patchArchive(std::uint16_t(newest - 32 * 20 + 20), 0x77);
    startCore("[Main]\r\nReadDayStat=1\r\nQueryTimeout=0\r\n");
    addDevice("1001", 1, 2, port);

    ASSERT_TRUE(runCycles(1));
    Database& db = m_core->database();
    const auto archive = m->archive();
    auto simHourly = soundStamps(archive, kHourlyRingFirst, kHourlyRecords);
    simHourly.insert(before.begin(), before.end());  // the ring moved on during the visit
    auto hourly = storedStamps(db, "1001_H");
    EXPECT_GE(hourly.size(),
              1077u);  // 1080 less the two damaged ones, less any hour written meanwhile
    EXPECT_LE(hourly.size(), 1078u);
    for (double t : hourly)
        EXPECT_TRUE(simHourly.count(t)) << oledate::dateTimeText(t).toStdString();
    EXPECT_EQ(storedStamps(db, "1001_D").size(), 366u);
    EXPECT_TRUE(
        loggedInOrder({"-= Запуск опроса приборов =-", "(1001): Определение типа устройства...",
                       "(1001): Чтение конфигурации...", "(1001): Чтение текущих значений...",
                       "(1001): Чтение часового архива...", "(1001): Чтение суточного архива..."}));
    const auto t = texts();
    const auto done = std::find_if(t.begin(), t.end(), [](const QString& s) {
        return s.startsWith("(1001): Чтение данных успешно завершено (00:0");
    });
    ASSERT_NE(done, t.end());
    EXPECT_EQ(*(done + 1), "Запись статистики в БД");
    EXPECT_EQ(*(done + 2), "Запись статистики в БД успешно завершена");
    EXPECT_EQ(m_core->devices()[0].Status, StatusNormal);
    EXPECT_GT(m_core->devices()[0].LastQuery, 0);
    EXPECT_TRUE(m_core->devices()[0].ConfigRead);
    EXPECT_EQ(scalar("SELECT count(*) FROM `1001_T`"), 1);

    // Simulated time goes on (an hour a second); the next visit adds only the hours since.
    QThread::msleep(2200);
    m->freeze();  // no hour may be written while the second visit reads
    ASSERT_TRUE(runCycles(1));
    const auto after = storedStamps(db, "1001_H");
    const auto nowInSim = soundStamps(m->archive(), kHourlyRingFirst, kHourlyRecords);
    const double newestBefore = *hourly.rbegin();
    std::size_t newer = 0;
    for (double s : nowInSim) newer += s > newestBefore ? 1 : 0;
    EXPECT_GE(newer, 1u);
    EXPECT_EQ(after.size(), hourly.size() + newer);
    const auto all = texts();
    EXPECT_EQ(std::count(all.begin(), all.end(), "(1001): Чтение конфигурации..."),
              1);  // read once per run
    ExpectSummariesMatchRawRows(db, "1001");
}

TEST_F(PollEndToEnd, tcpSerialAndModemEachCompleteATurn) {
    const int port = addTcpLine({meter(1, 48)});
    const QString serial = addPtyLine({meter(4, 48)});
    sim::ModemConfig modem;
    modem.enabled = true;
    const QString modemLine = addPtyLine({meter(5, 48)}, modem);
    startCore(
        ("[Main]\r\nQueryTimeout=0\r\n[Ports]\r\nCOM8=" + serial + "\r\nCOM9=" + modemLine + "\r\n")
            .toUtf8());
    addDevice("T", 1, 2, port);
    addDevice("S", 4, 0, 8);
    addDevice("M", 5, 1, 9).NPacket = 1500;
    ASSERT_TRUE(runCycles(1, 90000));
    for (const char* n : {"T", "S", "M"}) {
        EXPECT_TRUE(anyLine([&](const QString& s) {
            return s.startsWith(QStringLiteral("(%1): Чтение данных успешно завершено").arg(n));
        })) << n;
        EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM `%1_H`").arg(n)), 48) << n;
    }
    EXPECT_TRUE(loggedInOrder({"Инициализация модема...", ">>>ATZ", "-=[Попытка дозвона 1 из 3]=-",
                               ">>>ATDT123", "CONNECT 9600", "(M): Определение типа устройства...",
                               ">>>+++ATH0"}));
    EXPECT_EQ(levelOf("Инициализация модема..."), LogInfo);
    EXPECT_EQ(levelOf("CONNECT 9600"), LogPlain);
    EXPECT_EQ(m_sim.dials(), 1u);
    EXPECT_GE(m_sim.hangups(), 1u);
}

TEST_F(PollEndToEnd, busyModemIsTriedAttemptsTimesThenItsTurnFails) {
    sim::ModemConfig modem;
    modem.enabled = true;
    modem.answers = {"busy"};
    const QString line = addPtyLine({meter(5, 48)}, modem);
    startCore(("[Main]\r\nQueryTimeout=0\r\n[Ports]\r\nCOM9=" + line + "\r\n").toUtf8());
    TDevItem& d = addDevice("M", 5, 1, 9);
    d.Tone = false;
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    ASSERT_TRUE(waitFor([&] { return m_core->devices()[0].Status == StatusLinkError; }, 120000));
    const std::uint64_t dials = m_sim.dials();
    // The failed dial is the meter's failure for the turn; polling goes on until stopped.
    EXPECT_TRUE(m_poll->PollRunning());
    EXPECT_FALSE(logged("-= Останов опроса приборов =-"));
    m_poll->Stop();
    std::vector<QString> expected = {"Инициализация модема..."};
    for (int k = 1; k <= 3; ++k) {
        expected.push_back(QStringLiteral("-=[Попытка дозвона %1 из 3]=-").arg(k));
        expected.push_back(">>>ATDP123");
        expected.push_back("!!!ОШИБКА: BUSY");
        expected.push_back(">>>+++ATH0");
        if (k < 3) expected.push_back(">>>Пауза 5 сек перед повтором...");
    }
    expected.push_back("!!!ОШИБКА: Невозможно дозвониться по номеру 123");
    expected.push_back("-= Останов опроса приборов =-");
    EXPECT_TRUE(loggedInOrder(expected));
    EXPECT_EQ(dials, 3u);
    EXPECT_EQ(levelOf("!!!ОШИБКА: BUSY"), LogError);
    EXPECT_FALSE(logged("(M): Определение типа устройства..."));
}

// A stop during the modem's answer wait: the dialAnswerWait row of the stop table.

TEST_F(PollEndToEnd, linkFaultsDuringTheWalkReconnectThenGiveUpKeepingWhatWasRead) {
    const int port = addTcpLine({meter(1)});
    startCore("[Main]\r\nQueryTimeout=0\r\n");
    TDevItem& d = addDevice("1001", 1, 2, port);
    d.NRepeat = 1;
    d.NPacket = 100;
    // 47 requests reach the walk; its 200th read fails once, its 300th for good.
    m_sim.faults().script(sim::Fault::None, 47 + 199);
    m_sim.faults().script(sim::Fault::NoReply, 1);
    m_sim.faults().script(sim::Fault::None, 100);
    m_sim.faults().script(sim::Fault::NoReply, 3);
    ASSERT_TRUE(runCycles(1));
    const QString error =
        "(1001): Ошибка чтения из прибора. Дополнительная информация: Тайм-аут [2]";
    EXPECT_TRUE(loggedInOrder(
        {"(1001): Чтение часового архива...", "Восстановление связи (осталось попыток:2)",
         "Восстановление связи (осталось попыток:1)", "Восстановление связи (осталось попыток:0)",
         error, "Запись статистики в БД", "Запись статистики в БД успешно завершена"}));
    EXPECT_EQ(levelOf(error), LogError);
    EXPECT_EQ(levelOf("Восстановление связи (осталось попыток:2)"), LogInfo);
    EXPECT_EQ(m_core->devices()[0].Status, StatusLinkError);
    EXPECT_FALSE(anyLine([](const QString& s) { return s.contains("успешно завершено ("); }));
    // Every record read before the failure is stored, and each matches the meter.
    const auto stored = storedStamps(m_core->database(), "1001_H");
    EXPECT_GE(stored.size(), 148u);
    EXPECT_LE(stored.size(), 151u);
    const auto sim = soundStamps(m_sim.meter(1)->archive(), kHourlyRingFirst, kHourlyRecords);
    for (double t : stored) EXPECT_TRUE(sim.count(t));
}

TEST_F(PollEndToEnd, skipStatResetSyncTimeAndEmptyNumber) {
    sim::MeterConfig far = meter(2, 48);
    far.startTime = sim::MeterModel::secondsOf(2031, 1, 1, 0, 0, 0);
    const int port = addTcpLine({meter(1, 48), far, meter(3, 48)});
    startCore("[Main]\r\nQueryTimeout=0\r\nSyncTime=1\r\n");
    addDevice("A", 1, 2, port).SkipStat = true;
    TDevItem& b = addDevice("B", 2, 2, port);
    b.ResetRequest = true;
    b.NRepeat = 1;
    addDevice("", 3, 2, port);
    // A: 1 + 40 + 5 + clock = 47 requests; B: identify and 40 configuration reads, then the reset
    // fails.
    m_sim.faults().script(sim::Fault::None, 47 + 41);
    m_sim.faults().script(sim::Fault::NoReply, 1);
    ASSERT_TRUE(runCycles(1));

    const TDevItem& a = m_core->devices()[0];
    EXPECT_EQ(a.Status, StatusNormal);
    EXPECT_EQ(a.LastQuery, 0);
    EXPECT_FALSE(logged("(A): Чтение часового архива..."));
    EXPECT_EQ(scalar("SELECT count(*) FROM `A_T`"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM `A_H`"), 0);

    EXPECT_TRUE(
        loggedInOrder({"(B): Сброс интеграторов",
                       "(B): Ошибка записи в прибор. Дополнительная информация: Тайм-аут [2]",
                       "(B): Синхронизация времени..."}));
    EXPECT_EQ(levelOf("(B): Ошибка записи в прибор. Дополнительная информация: Тайм-аут [2]"),
              LogPlain);
    EXPECT_EQ(scalar("SELECT CycleStart FROM `B_T`"), 1);
    EXPECT_FALSE(m_core->devices()[1].ResetRequest);
    const auto clock = sim::MeterModel::civil(m_sim.meter(2)->clockSeconds());
    EXPECT_EQ(clock.year, QDate::currentDate().year());

    EXPECT_TRUE(logged("(): Чтение текущих значений..."));
    EXPECT_TRUE(anyLine([](const QString& s) { return s.startsWith("Ошибка: "); }));
    EXPECT_FALSE(m_core->database().TableNames().contains("_T"));
}

TEST_F(PollEndToEnd, deletedSlotGetsNoResultsOfItsTurn) {
    const int port = addTcpLine({meter(1, 48)});
    startCore("[Main]\r\nQueryTimeout=0\r\n");
    addDevice("1001", 1, 2, port);
    // The meter's first answer waits until the test has replaced the device, so the whole turn
    // runs after the slot changed hands.
    m_sim.holdReplies(true);
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    ASSERT_TRUE(waitFor([&] { return m_sim.requestsHeld() >= 1; }, 10000));
    m_core->devices().FreeSlot(0);
    TDevItem other;
    other.InUse = true;
    other.DevNumber = "other";
    m_core->devices().FillSlot(0, other);
    m_sim.holdReplies(false);
    ASSERT_TRUE(waitFor([&] { return m_cycles >= 1; }, 20000));
    m_poll->Stop();
    EXPECT_TRUE(logged("(1001): Чтение текущих значений..."));  // the turn went on to its end
    EXPECT_FALSE(m_core->devices()[0].ConfigRead);
    EXPECT_EQ(m_core->devices()[0].Vplus, 0);
    EXPECT_EQ(m_core->devices()[0].Status, 0);
    EXPECT_EQ(m_core->devices()[0].DevNumber, "other");
}

// A new-cycle request made while a turn runs: carried out by this turn when it came before the
// reset step, by the next turn when it came after; the CycleStart row always belongs to the turn
// that sent the reset.
struct ResetCase {
    const char* name;
    const char* arrivesWith;  // the request is made when this line of the turn is logged
    int resetsAfterFirstTurn;
    double firstRowCycleStart;
    bool stillRequestedAfterFirstTurn;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class ResetDuringTurn : public PollFixture, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetDuringTurn, theRowOfTheTurnThatSentTheResetMarksTheCycle) {
    const ResetCase& c = GetParam();
    const int port = addTcpLine({meter(1, 24)});
    startCore("[Main]\r\nQueryTimeout=0\r\n");
    addDevice("R", 1, 2, port);
    // Log lines reach the main thread before the engine's next blocking call, so the request is
    // in the slot exactly when the named step has begun.
    bool requested = false;
    QObject::connect(&m_core->log(), &EventLog::lineAdded, [&](const LogLine& line) {
        if (requested || line.text != QString::fromUtf8(c.arrivesWith)) return;
        requested = true;
        m_core->devices()[0].ResetRequest = true;
    });
    ASSERT_TRUE(runCycles(1));
    ASSERT_TRUE(requested);
    EXPECT_EQ(m_sim.meter(1)->resets(), c.resetsAfterFirstTurn);
    EXPECT_EQ(scalar("SELECT CycleStart FROM `R_T`"), c.firstRowCycleStart);
    EXPECT_EQ(m_core->devices()[0].ResetRequest, c.stillRequestedAfterFirstTurn);

    // Rows of current values are keyed by the second of their turn.
    const int second = QTime::currentTime().second();
    waitFor([&] { return QTime::currentTime().second() != second; }, 3000);
    ASSERT_TRUE(runCycles(1));
    EXPECT_EQ(m_sim.meter(1)->resets(), 1);
    EXPECT_EQ(scalar("SELECT sum(CycleStart) FROM `R_T`"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM `R_T`"), 2);
    EXPECT_FALSE(m_core->devices()[0].ResetRequest);
}

INSTANTIATE_TEST_SUITE_P(
    PollEndToEnd, ResetDuringTurn,
    ::testing::Values(
        ResetCase{"duringIdentification", "(R): Определение типа устройства...", 1, 1, false},
        ResetCase{"duringConfiguration", "(R): Чтение конфигурации...", 1, 1, false},
        ResetCase{"afterTheResetStep", "(R): Чтение текущих значений...", 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A walk whose link fails for good part of the way: the records it read are stored, later turns
// with a healthy link read the rest, also after a restart of the program, and every record the
// meter holds ends up stored exactly once.
struct GapCase {
    const char* name;
    bool daily;               // the break falls into the daily walk (else the hourly one)
    std::vector<int> breaks;  // per broken run: sound records read by the walk before the break
};

void PrintTo(const GapCase& c, std::ostream* os) {
    *os << c.name;
}

class WalkGap : public PollFixture, public ::testing::WithParamInterface<GapCase> {
protected:
    static constexpr int kHistoryHours = 24 * 40;
    const QByteArray kIni = "[Main]\r\nQueryTimeout=0\r\nReadDayStat=1\r\n";

    // A restart: a new core on the same folder and database, the device entered again.
    void restart(int port) {
        m_poll.reset();
        m_core.reset();
        startCore(kIni);
        TDevItem& d = addDevice("G", 1, 2, port);
        d.NRepeat = 1;
        d.NPacket = 100;
    }
    // Requests a walk over an empty ring takes: one per position, two per written one.
    static int wholeRingReads(const std::vector<std::uint8_t>& archive, std::uint32_t first,
                              int records) {
        int reads = 0;
        for (int k = 0; k < records; ++k)
            reads += BcdStampValid(BcdStampAt(&archive[first + 32u * std::uint32_t(k)])) ? 2 : 1;
        return reads;
    }
    std::size_t gapRows() {
        return std::size_t(scalar("SELECT count(*) FROM `ArchiveWalks` WHERE DevNumber = 'G'"));
    }
};

TEST_P(WalkGap, laterTurnsReadWhatABrokenWalkDidNotReach) {
    const GapCase& c = GetParam();
    const int port = addTcpLine({meter(1, kHistoryHours)});
    sim::MeterModel* m = m_sim.meter(1);
    const auto archive = m->archive();
    const auto hourly = soundStamps(archive, kHourlyRingFirst, kHourlyRecords);
    const auto daily = soundStamps(archive, kDailyRingFirst, kDailyRecords);
    ASSERT_EQ(hourly.size(), std::size_t(kHistoryHours));
    ASSERT_GE(daily.size(), 40u);

    constexpr int kBeforeWalk = 1 + 40 + 5 + 1;  // identify, configuration, values, pointers
    const int hourlyWalk = wholeRingReads(archive, kHourlyRingFirst, kHourlyRecords);
    for (std::size_t run = 0; run < c.breaks.size(); ++run) {
        restart(port);
        m_sim.faults().clear();
        // The first run walks from the newest record over the empty tables; a later one reads
        // the newest record (stored) and the one below it, then goes on at its gap.
        int before = kBeforeWalk + (run == 0 ? 0 : 2 * 2);
        if (c.daily) before += run == 0 ? hourlyWalk : 2 * 2;
        m_sim.faults().script(sim::Fault::None, before + 2 * c.breaks[run]);
        m_sim.faults().setProbability(sim::Fault::NoReply, 1.0);
        ASSERT_TRUE(runCycles(1)) << "run " << run;
        EXPECT_EQ(m_core->devices()[0].Status, StatusLinkError) << "run " << run;
        EXPECT_EQ(gapRows(), 1u) << "run " << run;
    }
    m_sim.faults().clear();
    restart(port);
    ASSERT_TRUE(runCycles(1));
    EXPECT_EQ(m_core->devices()[0].Status, StatusNormal);
    EXPECT_EQ(storedStamps(m_core->database(), "G_H"), hourly);
    EXPECT_EQ(storedStamps(m_core->database(), "G_D"), daily);
    EXPECT_EQ(scalar("SELECT count(*) FROM `G_H`"), double(hourly.size()));  // each once
    EXPECT_EQ(gapRows(), 0u);  // a completed walk leaves no gap behind

    // A turn after that reads only the newest records again.
    const std::uint64_t served = m_sim.requestsServed();
    ASSERT_TRUE(runCycles(1));
    EXPECT_LE(m_sim.requestsServed() - served, std::uint64_t(1 + 5 + 1 + 2 * 2 + 2 * 2));
}

INSTANTIATE_TEST_SUITE_P(PollEndToEnd, WalkGap,
                         ::testing::Values(GapCase{"hourlyBreaksOnce", false, {50}},
                                           GapCase{"hourlyBreaksTwice", false, {50, 30}},
                                           GapCase{"dailyBreaksOnce", true, {20}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Settings changed while a cycle runs count from the next turn, not the next cycle.
TEST_F(PollEndToEnd, turnSettingsAreReadAtEachTurn) {
    const int port = addTcpLine({meter(1, 24), meter(2, 24)});
    startCore("[Main]\r\nQueryTimeout=0\r\n");
    addDevice("A", 1, 2, port);
    addDevice("B", 2, 2, port);
    QObject::connect(&m_core->log(), &EventLog::lineAdded, [&](const LogLine& line) {
        if (!line.text.startsWith("(A): Чтение данных успешно завершено")) return;
        Settings& s = m_core->settings();
        s.debugMode = true;
        s.readDayStat = true;
        s.syncTime = true;
    });
    m_core->database().ExecuteStatement(schema::CreateDailyTable("B"));
    ASSERT_TRUE(runCycles(1));
    EXPECT_FALSE(logged("(A): Синхронизация времени..."));
    EXPECT_FALSE(logged("(A): Чтение суточного архива..."));
    EXPECT_TRUE(loggedInOrder({"(B): Синхронизация времени...", "(B): Чтение часового архива...",
                               "DEBUG: h:1080", "(B): Чтение суточного архива..."}));
    EXPECT_GT(scalar("SELECT count(*) FROM `B_D`"), 0);
}

// A modem meter whose reads keep failing: each reconnection dials, the last one too (with the
// budget of attempts used up it dials once rather than take an unconnected line as connected).
TEST_F(PollEndToEnd, everyModemReconnectionDials) {
    sim::ModemConfig modem;
    modem.enabled = true;
    const QString line = addPtyLine({meter(5, 24)}, modem);
    startCore(("[Main]\r\nQueryTimeout=0\r\n[Ports]\r\nCOM9=" + line + "\r\n").toUtf8());
    addDevice("M", 5, 1, 9).NRepeat = 1;
    m_sim.faults().script(sim::Fault::None, 1);  // the identification, then nothing more
    m_sim.faults().setProbability(sim::Fault::NoReply, 1.0);
    ASSERT_TRUE(runCycles(1, 300000));
    EXPECT_EQ(m_sim.dials(), 4u);  // the turn's own dial and three reconnections
    EXPECT_TRUE(
        loggedInOrder({"Восстановление связи (осталось попыток:2)", "-=[Попытка дозвона 1 из 2]=-",
                       "Восстановление связи (осталось попыток:1)", "-=[Попытка дозвона 1 из 1]=-",
                       "Восстановление связи (осталось попыток:0)", "-=[Попытка дозвона 1 из 1]=-",
                       "(M): Ошибка чтения из прибора. Дополнительная информация: Тайм-аут [2]"}));
    EXPECT_EQ(m_core->devices()[0].Status, StatusLinkError);
}

TEST(HeadlessEndToEnd, oneCycleOverSeveralMeters) {
    sim::Simulator simulator;
    sim::LineConfig line;
    for (std::uint8_t a : {1, 2, 3}) {
        sim::MeterConfig m;
        m.address = a;
        m.historyHours = 72;
        line.meters.push_back(m);
    }
    std::string error;
    ASSERT_TRUE(simulator.addLine(line, &error));
    QTemporaryDir dir;
    QByteArray list = "[Main]\r\nItems=3\r\n";
    for (int k = 1; k <= 3; ++k)
        list += "[" + QByteArray::number(k) + "]\r\nDevNumber=H" + QByteArray::number(k) +
                "\r\nNetAddr=" + QByteArray::number(k) +
                "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" +
                QByteArray::number(simulator.tcpPort(0)) + "\r\n";
    QFile f(dir.filePath("devices.lst"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(list);
    f.close();
    QProcess p;
    p.start(QStringLiteral(ULM_BINARY_DIR "/ulm12db"),
            {"--headless", "--cycles", "1", "--folder", dir.path()});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    EXPECT_TRUE(out.contains("(H3): Чтение данных успешно завершено"));
    EXPECT_TRUE(out.trimmed().endsWith("-= Останов опроса приборов =-"));
    Database db;
    ASSERT_TRUE(db.open(dir.filePath("base.mdb")));
    for (const char* n : {"H1", "H2", "H3"}) {
        auto c = db.prepare(QStringLiteral("SELECT count(*) FROM `%1_H`").arg(n));
        ASSERT_TRUE(c && c->next());
        EXPECT_EQ(c->columnInt(0), 72);
        EXPECT_EQ(summaries::StateOf(db, n), summaries::State::Complete);
        ExpectSummariesMatchRawRows(db, n);
    }
    EXPECT_EQ(QDir(dir.filePath("Logs")).entryList({"logfile-*.txt"}).size(), 1);
    QFile saved(dir.filePath("devices.lst"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    EXPECT_TRUE(bytes.endsWith("[Main]\r\nItems=3\r\n"));
    EXPECT_FALSE(
        bytes.contains("LastQuery= 0.00000000000000E+0000"));  // every meter completed a turn
    EXPECT_TRUE(QFile::exists(dir.filePath("devices.lst.bak")));
}

}  // namespace
