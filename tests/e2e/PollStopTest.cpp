#include "PollFixture.h"

#include <QTimer>
#include <map>
#include <mutex>
#include <optional>

#include "app/TKovixFrm.h"
#include "link/LinkClock.h"
#include "polling/TQueryThread.h"

// Where a stop request meets the poll engine, and what it still waits for after it. The engine's
// waits run on a clock that raises the stop at a chosen wait and adds up every wait the engine
// begins after it: what is decided is what the engine asks to wait for, never how long the machine
// took.
namespace {

class StopClock final : public LinkClock {
public:
    std::int64_t nowMs() override { return SteadyLinkClock::instance().nowMs(); }
    void sleepMs(int ms) override { SteadyLinkClock::instance().sleepMs(ms); }
    void waitBegins(WaitKind kind, std::int64_t ms) override {
        std::lock_guard lock(m_mutex);
        if (m_stopped) {
            m_after[kind] += ms;
            return;
        }
        if (kind == triggerKind && ++m_seen == triggerCount) {
            m_stopped = true;
            requestStop();
        }
    }
    bool stopped() {
        std::lock_guard lock(m_mutex);
        return m_stopped;
    }
    std::int64_t after(WaitKind kind) {
        std::lock_guard lock(m_mutex);
        return m_after[kind];
    }
    // Everything waited after the stop except a modem hang-up (its guard times and the reading
    // of the modem's answer).
    std::int64_t afterExceptHangUp() {
        std::lock_guard lock(m_mutex);
        std::int64_t sum = 0;
        for (const auto& [kind, ms] : m_after)
            if (kind != WaitKind::HangUp && kind != WaitKind::ModemText) sum += ms;
        return sum;
    }

    WaitKind triggerKind = WaitKind::Reply;
    int triggerCount = 1;
    std::function<void()> requestStop;

private:
    std::mutex m_mutex;
    bool m_stopped = false;
    int m_seen = 0;
    std::map<WaitKind, std::int64_t> m_after;
};

enum class Line { Tcp, Serial, Modem, SilentModem, NoiseStream, ThirtySilent };

struct StopCase {
    const char* name;
    Line line;
    WaitKind trigger;
    int triggerCount;
    bool failReadsAfterIdentify;  // every reply after the identification is lost
    int queryTimeout;
    std::vector<const char*> expectedInOrder;  // log lines, after the stop
    int hangUps;                               // ">>>+++ATH0" lines in the whole run
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

// About a second after the stop, whichever wait the engine was in; a modem line that may be
// connected is hung up once (3 s of guard times and up to 1.29 s of reading the modem's answer).
constexpr std::int64_t kStopBudgetMs = 1000;
constexpr std::int64_t kHangUpMs = 3000;

std::vector<StopCase> stopCases() {
    return {
        {"dialAnswerWait",
         Line::SilentModem,
         WaitKind::EngineStep,
         30,
         false,
         0,
         {">>>ATDT123", "!!!Прервано пользователем", ">>>+++ATH0", "-= Останов опроса приборов =-"},
         1},
        {"tcpReconnection",
         Line::Tcp,
         WaitKind::Reconnect,
         1,
         true,
         0,
         {"(S): Чтение конфигурации...", "-= Останов опроса приборов =-"},
         0},
        {"serialReconnection",
         Line::Serial,
         WaitKind::Reconnect,
         1,
         true,
         0,
         {"(S): Чтение конфигурации...", "-= Останов опроса приборов =-"},
         0},
        {"modemReconnectionHangsUpOnce",
         Line::Modem,
         WaitKind::Reconnect,
         1,
         true,
         0,
         {"(S): Чтение конфигурации...", ">>>+++ATH0", "-= Останов опроса приборов =-"},
         1},
        {"modemHangUp",
         Line::Modem,
         WaitKind::HangUp,
         1,
         true,
         0,
         {">>>+++ATH0", "-= Останов опроса приборов =-"},
         1},
        {"identification",
         Line::Tcp,
         WaitKind::Reply,
         2,
         true,
         0,
         {"(S): Определение типа устройства...", "-= Останов опроса приборов =-"},
         0},
        {"identificationAgainstNoise",
         Line::NoiseStream,
         WaitKind::Reply,
         20,
         false,
         0,
         {"(S): Определение типа устройства...", "-= Останов опроса приборов =-"},
         0},
        {"archiveWalk",
         Line::Tcp,
         WaitKind::Reply,
         5000,
         false,
         0,
         {"(S): Чтение часового архива...", "-= Останов опроса приборов =-"},
         0},
        {"pauseBetweenCycles",
         Line::Tcp,
         WaitKind::EngineStep,
         5,
         false,
         60,
         {"Ожидание 60с...", "-= Останов опроса приборов =-"},
         0},
        {"betweenSilentMeters",
         Line::ThirtySilent,
         WaitKind::Reply,
         2,
         false,
         0,
         {"(S): Определение типа устройства...", "-= Останов опроса приборов =-"},
         0},
    };
}

class PollStop : public PollFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PollStop, endsWithinAboutASecondWhereverTheEngineIs) {
    const StopCase& c = GetParam();
    QByteArray ini = "[Main]\r\nQueryTimeout=" + QByteArray::number(c.queryTimeout) + "\r\n";
    std::function<void()> addDevices;
    switch (c.line) {
        case Line::Tcp:
        case Line::ThirtySilent: {
            const int port = addTcpLine({meter(1)});
            startCore(ini);
            const int count = c.line == Line::ThirtySilent ? 30 : 1;
            for (int k = 0; k < count; ++k)
                addDevice("S", std::uint8_t(c.line == Line::ThirtySilent ? 40 + k : 1), 2, port);
            break;
        }
        case Line::NoiseStream: {
            sim::LineConfig noise;
            noise.peer = sim::Peer::NoiseStream;
            std::string error;
            ASSERT_TRUE(m_sim.addLine(noise, &error)) << error;
            startCore(ini);
            addDevice("S", 1, 2, m_sim.tcpPort(0));
            break;
        }
        case Line::Serial: {
            const QString pty = addPtyLine({meter(1)});
            startCore(ini + "[Ports]\r\nCOM8=" + pty.toUtf8() + "\r\n");
            addDevice("S", 1, 0, 8);
            break;
        }
        case Line::Modem:
        case Line::SilentModem: {
            sim::ModemConfig modem;
            modem.enabled = true;
            if (c.line == Line::SilentModem) modem.answers = {"silent"};
            const QString pty = addPtyLine({meter(1)}, modem);
            startCore(ini + "[Ports]\r\nCOM9=" + pty.toUtf8() + "\r\n");
            addDevice("S", 1, 1, 9);
            break;
        }
    }
    m_core->devices()[0].NRepeat = 1;
    if (c.failReadsAfterIdentify) {
        m_sim.faults().script(sim::Fault::None, 1);
        m_sim.faults().setProbability(sim::Fault::NoReply, 1.0);
    }
    StopClock clock;
    clock.triggerKind = c.trigger;
    clock.triggerCount = c.triggerCount;
    clock.requestStop = [this] { m_poll->RequestStop(); };
    m_poll->setClock(&clock);
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    // Only a guard against a hang: the figures below come from the clock.
    ASSERT_TRUE(waitFor([&] { return clock.stopped(); }, 180000));
    m_poll->Stop();

    EXPECT_LE(clock.afterExceptHangUp(), kStopBudgetMs);
    EXPECT_LE(clock.after(WaitKind::HangUp), c.hangUps * kHangUpMs);
    const auto all = texts();
    EXPECT_EQ(std::count(all.begin(), all.end(), ">>>+++ATH0"), c.hangUps);
    std::vector<QString> expected;
    for (const char* line : c.expectedInOrder) expected.push_back(QString::fromUtf8(line));
    EXPECT_TRUE(loggedInOrder(expected));
    // The turn under way ends there, and no later meter is visited.
    if (c.queryTimeout == 0) EXPECT_FALSE(logged("(S): Чтение данных успешно завершено (00:00)"));
    EXPECT_LE(std::count(all.begin(), all.end(), "(S): Определение типа устройства..."), 1);
    EXPECT_EQ(TQueryThread::LiveThreads(), 0);
}

INSTANTIATE_TEST_SUITE_P(PollEndToEnd, PollStop, ::testing::ValuesIn(stopCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class HostilePeers : public PollFixture {};

// Peers that are no meters beside a healthy one: each turn against them ends within its bounded
// wait, and the healthy meter is polled every cycle.
TEST_F(HostilePeers, healthyMeterIsPolledEveryCycle) {
    const int healthy = addTcpLine({meter(1, 48)});
    std::vector<std::pair<QString, int>> hostile;
    for (sim::Peer peer :
         {sim::Peer::NoiseStream, sim::Peer::Drip, sim::Peer::Silent, sim::Peer::ResetOnAccept}) {
        sim::LineConfig line;
        line.peer = peer;
        std::string error;
        ASSERT_TRUE(m_sim.addLine(line, &error)) << error;
        hostile.emplace_back(QString::fromLatin1(sim::peerName(peer)),
                             m_sim.tcpPort(m_sim.lineCount() - 1));
    }
    startCore("[Main]\r\nQueryTimeout=0\r\n");
    addDevice("H1", 1, 2, healthy);
    for (const auto& [name, port] : hostile) addDevice(name, 1, 2, port);
    addDevice("H2", 1, 2, healthy);
    ASSERT_TRUE(runCycles(2, 180000));
    const auto all = texts();
    for (const char* n : {"H1", "H2"})
        EXPECT_EQ(
            std::count_if(all.begin(), all.end(),
                          [&](const QString& s) {
                              return s.startsWith(
                                  QStringLiteral("(%1): Чтение данных успешно завершено").arg(n));
                          }),
            2)
            << n;
    for (const auto& [name, port] : hostile)
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [&](const QString& s) {
                                    // identification, or the connection itself for a peer
                                    // that resets it
                                    return s.startsWith(u'(' + name + "): Ошибка ");
                                }),
                  2)
            << name.toStdString();
}

// At most one poll thread, ever: while it ends, a start is refused and a close (a Stop entered
// from an event served during the stop) returns only once the thread has ended.
class PollControlStop : public PollFixture {
protected:
    void startPolling() {
        const int port = addTcpLine({meter(1, 24)});
        startCore("[Main]\r\nQueryTimeout=60\r\n");
        addDevice("1001", 1, 2, port);
        ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
        ASSERT_TRUE(waitFor([&] { return m_cycles >= 1; }, 30000));
    }
    // Runs `fn` from the event processing of the next stop: the thread cannot end before it,
    // because its last calls are queued behind it.
    void duringTheNextStop(std::function<void()> fn) {
        QMetaObject::invokeMethod(m_poll.get(), std::move(fn), Qt::QueuedConnection);
    }
};

TEST_F(PollControlStop, startDuringAStopIsRefused) {
    startPolling();
    std::optional<PollControl::StartResult> started;
    int liveThen = -1;
    duringTheNextStop([&] {
        started = m_poll->Start();
        liveThen = TQueryThread::LiveThreads();
    });
    m_poll->Stop();
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, PollControl::StartResult::Stopping);
    EXPECT_EQ(liveThen, 1);
    EXPECT_EQ(TQueryThread::LiveThreads(), 0);
    EXPECT_FALSE(m_poll->PollRunning());
    // A start after the stop is complete makes the one new thread.
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    m_poll->Stop();
    const auto all = texts();
    EXPECT_EQ(std::count(all.begin(), all.end(), "-= Запуск опроса приборов =-"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "-= Останов опроса приборов =-"), 2);
}

TEST_F(PollControlStop, aStopEnteredDuringAStopReturnsAfterTheThreadEnded) {
    startPolling();
    bool innerReturned = false;
    bool stopLoggedBeforeInnerReturned = false;
    int liveThen = -1;
    duringTheNextStop([&] {
        m_poll->Stop();
        innerReturned = true;
        stopLoggedBeforeInnerReturned = logged("-= Останов опроса приборов =-");
        liveThen = TQueryThread::LiveThreads();
    });
    m_poll->Stop();
    EXPECT_TRUE(innerReturned);
    EXPECT_TRUE(stopLoggedBeforeInnerReturned);
    EXPECT_EQ(liveThen, 0);
    EXPECT_FALSE(m_poll->PollRunning());
}

TEST_F(PollControlStop, closingTheWindowDuringAStopSavesAfterTheStop) {
    startPolling();
    TKovixFrm window(*m_core, *m_poll);
    window.FillDeviceList();
    bool closed = false;
    bool stoppedBeforeTheSave = false;
    duringTheNextStop([&] {
        closed = window.close();
        stoppedBeforeTheSave =
            logged("-= Останов опроса приборов =-") && TQueryThread::LiveThreads() == 0;
    });
    window.StopPolling();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(stoppedBeforeTheSave);
    EXPECT_TRUE(QFile::exists(m_dir.filePath("devices.lst")));
    EXPECT_EQ(TQueryThread::LiveThreads(), 0);
    const auto all = texts();
    EXPECT_EQ(std::count(all.begin(), all.end(), "-= Останов опроса приборов =-"), 1);
}

}  // namespace
