/*
 * Drives the Tmod07 link against the meter simulator over loopback TCP and pseudo-terminals: reads
 * are compared byte for byte with the simulated meter's memory, writes are checked on the meter,
 * and failed opens and injected faults must end in the error codes the tests list. The fixture
 * adds simulator lines and keeps the TCP port of the line added last. Each test builds its own
 * link and sets its timeouts and tries before Open. The fault test tallies every announced wait
 * through a LinkClock of its own and reopens the link after each failed request, as the poll
 * engine does.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include "Simulator.h"
#include "link/LinkClock.h"
#include "link/Tmod07.h"

#include <map>

// The link against the meter simulator over loopback TCP and pseudo-terminals.
namespace {

// Every fixture line uses this config: only the address and a speed of 0 are set, and the rest
// keep the simulator's defaults.
sim::MeterConfig frozenMeter(std::uint8_t address) {
    sim::MeterConfig m;
    m.address = address;
    m.speed = 0;
    return m;
}

class LinkEndToEnd : public ::testing::Test {
protected:
    // m_port always follows the line added last, so calling this twice leaves the first line's
    // port unreachable through tcpLink; the ASSERT only returns from this helper, not from the
    // test.
    void startTcp(std::vector<std::uint8_t> addresses) {
        sim::LineConfig line;
        for (auto a : addresses) line.meters.push_back(frozenMeter(a));
        std::string error;
        ASSERT_TRUE(m_sim.addLine(line, &error)) << error;
        m_port = std::uint16_t(m_sim.tcpPort(m_sim.lineCount() - 1));
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value; on failure the returned path may be empty.
    QString startPty(std::uint8_t address, int baud = 0) {
        sim::LineConfig line;
        line.tcp = false;
        line.baud = baud;
        line.meters.push_back(frozenMeter(address));
        std::string error;
        EXPECT_TRUE(m_sim.addLine(line, &error)) << error;
        return QString::fromStdString(m_sim.ptyPath(m_sim.lineCount() - 1));
    }
    // Needs startTcp first, or the port is still 0; the short packet and byte timeouts keep a
    // missing reply from stalling a test.
    void tcpLink(Tmod07& link) {
        link.SetTcpMode(true);
        link.SetHost(QStringLiteral("127.0.0.1"));
        link.SetTcpPort(m_port);
        link.SetPacketTimeout(200);
        link.SetByteTimeout(100);
        link.SetTries(3);
    }

    sim::Simulator m_sim;
    std::uint16_t m_port = 0;
};

TEST_F(LinkEndToEnd, tcpReadsMatchTheMetersMemory) {
    startTcp({1, 2});
    Tmod07 link;
    tcpLink(link);
    ASSERT_TRUE(link.Open(0, 0)) << link.ErrorText().toStdString();
    EXPECT_TRUE(link.Identify(2).contains(QStringLiteral("ULM-312")));
    const auto regs = m_sim.meter(2)->registers();
    std::uint8_t out[16] = {};
    link.ReadRegisters(2, 8, 16, out);
    ASSERT_EQ(link.ErrorCode(), 0);
    EXPECT_TRUE(std::equal(out, out + 16, regs.begin() + 8));
    const auto archive = m_sim.meter(1)->archive();
    // The two registers form a big-endian archive pointer: with 0x41 and 0x20 the pointer is
    // 0x4120, and the read starts 32 bytes below it at 0x4100.
    const std::uint16_t pointer = std::uint16_t(regs[40] << 8 | regs[41]);
    link.ReadArchive(1, std::uint16_t(pointer - 32), 16, out);
    ASSERT_EQ(link.ErrorCode(), 0);
    EXPECT_TRUE(std::equal(out, out + 16, archive.begin() + (pointer - 32)));
    // An address nobody answers times out.
    link.SetTries(1);
    // No meter has address 7 on this line; with a single try the request ends in code 2, the same
    // code the fault test expects for a missing reply.
    link.Identify(7);
    EXPECT_EQ(link.ErrorCode(), 2);
}

TEST_F(LinkEndToEnd, setClockAndResetReachTheMeter) {
    startTcp({1});
    Tmod07 link;
    tcpLink(link);
    ASSERT_TRUE(link.Open(0, 0));
    // Only the year, month, day, hour and minute are compared below, so a second that passes
    // between the write and the read does not matter.
    link.SetClockTo(1, 2031, 7, 15, 2, 13, 45, 30);
    ASSERT_EQ(link.ErrorCode(), 0);
    const auto c = sim::MeterModel::civil(m_sim.meter(1)->clockSeconds());
    EXPECT_EQ(std::vector<int>({c.year, c.month, c.day, c.hour, c.minute}),
              std::vector<int>({2031, 7, 15, 13, 45}));
    link.ResetIntegrators(1);
    ASSERT_EQ(link.ErrorCode(), 0);
    EXPECT_EQ(m_sim.meter(1)->resets(), 1);
    EXPECT_EQ(m_sim.meter(1)->forwardMicro(), 0u);
}

TEST_F(LinkEndToEnd, tcpOpenFailures) {
    struct Case {
        const char* name;
        QStringList hosts;  // SetHost calls in order
        quint16 port;
        int code;
    };
    // Binding and then closing gives a loopback port on which nothing listens while the cases run.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    // Every host text rejected before any connection is tried ends in 111; only a valid dotted
    // address reaches the connect, which fails with 105 on the closed port.
    const std::vector<Case> cases = {
        {"never a host", {}, closedPort, 111},
        {"empty host", {""}, closedPort, 111},
        {"name without a point", {"localhost"}, closedPort, 111},
        {"not dotted IPv4", {"1.2.3.x"}, closedPort, 111},
        {"all ones", {"255.255.255.255"}, closedPort, 111},
        {"a later host without a point is not the earlier meter's address",
         {"127.0.0.1", "abc"},
         closedPort,
         111},
        {"nothing listens", {"127.0.0.1"}, closedPort, 105},
    };
    for (const Case& c : cases) {
        Tmod07 link;
        link.SetTcpMode(true);
        link.SetTcpPort(c.port);
        for (const QString& h : c.hosts) link.SetHost(h);
        EXPECT_FALSE(link.Open(0, 0)) << c.name;
        EXPECT_EQ(link.ErrorCode(), c.code) << c.name;
        EXPECT_FALSE(link.IsOpen()) << c.name;
    }
    // A rejected host leaves the earlier accepted text in place for host(), even though Open then
    // fails with 111, as the case above shows.
    Tmod07 link;
    link.SetHost(QStringLiteral("127.0.0.1"));
    link.SetHost(QStringLiteral("abc"));
    EXPECT_EQ(link.host(), QStringLiteral("127.0.0.1"));  // the stored text stays
}

// Without Open there is no socket, so a request in TCP mode ends in 101 at once.
TEST_F(LinkEndToEnd, tcpWithoutSocketGives101) {
    Tmod07 link;
    link.SetTcpMode(true);
    link.SetTries(1);
    link.Identify(1);
    EXPECT_EQ(link.ErrorCode(), 101);
}

// Only port 7 maps to the simulator's terminal; any other port number names a path that does not
// exist.
TEST_F(LinkEndToEnd, ptySerialLineAndExclusiveOpen) {
    const QString path = startPty(3);
    auto namer = [path](int port) {
        return port == 7 ? path : QStringLiteral("/dev/null-nonexistent");
    };
    Tmod07 link;
    link.SetPortNamer(namer);
    link.SetPacketTimeout(200);
    link.SetByteTimeout(100);
    link.SetTries(2);
    ASSERT_TRUE(link.Open(7, 9600)) << link.ErrorText().toStdString();
    EXPECT_TRUE(link.Identify(3).contains(QStringLiteral("ULM-312")));
    std::uint8_t out[16] = {};
    link.ReadSettings(3, 0, 16, out);
    EXPECT_EQ(link.ErrorCode(), 0);
    // A default simulated meter is expected to hold 4 at offset 8 of its settings block.
    EXPECT_EQ(out[8], 4);

    Tmod07 second;
    second.SetPortNamer(namer);
    // The open fails with 100 while the first link holds the terminal, and with 100 again for a
    // path that does not exist; after Close the same port opens.
    EXPECT_FALSE(second.Open(7, 9600));
    EXPECT_EQ(second.ErrorCode(), 100);
    EXPECT_FALSE(second.Open(8, 9600));
    EXPECT_EQ(second.ErrorCode(), 100);
    link.Close();
    EXPECT_TRUE(second.Open(7, 9600));
}

// With no modem on the line, ReadText gives an empty text only after its full wait of at least
// 1250 ms; the write afterwards shows the port still works.
TEST_F(LinkEndToEnd, ptyTextChannelWithoutModemAnswerIsEmptyAfterItsWait) {
    const QString path = startPty(3);
    Tmod07 link;
    link.SetPortNamer([path](int) { return path; });
    ASSERT_TRUE(link.Open(1, 9600));
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(link.ReadText().isEmpty());
    EXPECT_GE(t.elapsed(), 1250);
    link.WriteText("ATZ", Tmod07::kTextEndingCrLf);
    EXPECT_EQ(link.ErrorCode(), 0);
}

// Adds up what the link waits for in one request, without deciding by the machine's time.
class WaitTally final : public LinkClock {
public:
    std::int64_t nowMs() override { return SteadyLinkClock::instance().nowMs(); }
    void sleepMs(int ms) override { SteadyLinkClock::instance().sleepMs(ms); }
    // Sums each wait the link announces, whatever it really lasted, so the budget check does not
    // depend on how fast the machine is; time and sleep stay real.
    void waitBegins(WaitKind, std::int64_t ms) override { waited += ms; }
    std::int64_t waited = 0;
};

TEST_F(LinkEndToEnd, faultsEndInTheirCodesAndAcceptedRepliesAreExact) {
    startTcp({1});
    // A fixed seed makes the fault sequence the same on every run.
    m_sim.faults().reseed(7);
    // Each of the eight faults is drawn with probability 0.0125 per request.
    for (auto f :
         {sim::Fault::NoReply, sim::Fault::Noise, sim::Fault::Complement, sim::Fault::Checksum,
          sim::Fault::Oversize, sim::Fault::Late, sim::Fault::Drop, sim::Fault::WrongAddress})
        m_sim.faults().setProbability(f, 0.0125);
    const auto archive = m_sim.meter(1)->archive();
    WaitTally clock;
    Tmod07 link(clock);
    tcpLink(link);
    link.SetPacketTimeout(100);
    link.SetByteTimeout(50);
    link.SetTries(1);
    ASSERT_TRUE(link.Open(0, 0));
    using F = sim::Fault;
    auto applied = [&](F f) { return int(m_sim.faults().applied(f)); };
    // What one request may ask to wait, each slice counted whole: a wait of at most 100 ms for
    // each of up to 5 noise bytes and the start byte, and 60 ms for each of the other 22 bytes.
    constexpr std::int64_t kRequestBound = 6 * 100 + 22 * 60;
    // kRequestBound comes to 6 × 100 + 22 × 60 = 1920 ms of announced waits per request.
    std::map<int, int> codes;
    int mismatches = 0, wrongAddressRefused = 0, noiseAccepted = 0;
    const int requests = 3000;
    for (int i = 0; i < requests; ++i) {
        // Starts walk up from 0x4000 in steps of 16 modulo 0x8700, so they wrap back to 0x4000
        // after 2160 requests.
        const std::uint16_t start = std::uint16_t(0x4000 + (i * 16) % (0xC700 - 0x4000));
        std::uint8_t out[16] = {};
        // Counts taken before the request tie any fault applied during it to this request's
        // outcome.
        const int wrongBefore = applied(F::WrongAddress), noiseBefore = applied(F::Noise);
        clock.waited = 0;
        link.ReadArchive(1, start, 16, out);
        ASSERT_LE(clock.waited, kRequestBound) << "a request overran its budget";
        ++codes[link.ErrorCode()];
        const bool exact = std::equal(out, out + 16, archive.begin() + start);
        // A failed request's buffer is not compared here; only accepted replies must match the
        // archive exactly.
        if (link.ErrorCode() == 0) mismatches += !exact;
        // A well-formed reply from another address is refused: on a shared bus it is another
        // meter's late reply, never this one's data.
        if (applied(F::WrongAddress) > wrongBefore) {
            EXPECT_EQ(link.ErrorCode(), 5) << "request " << i;
            EXPECT_TRUE(std::all_of(out, out + 16, [](std::uint8_t b) { return b == 0; }))
                << "request " << i;
            ++wrongAddressRefused;
        }
        if (applied(F::Noise) > noiseBefore) {
            EXPECT_EQ(link.ErrorCode(), 0) << "request " << i;
            ++noiseAccepted;
        }
        // Every failure is followed by a fresh Open, so no fault carries over into the next
        // request.
        if (link.ErrorCode() != 0) ASSERT_TRUE(link.Open(0, 0));  // as the poll engine reconnects
    }
    EXPECT_EQ(mismatches, 0);
    // Each equality requires one failure of the listed code per injected fault; since the success
    // count equals what remains, no other code may appear.
    EXPECT_EQ(codes[5], applied(F::Complement) + applied(F::WrongAddress));
    EXPECT_EQ(codes[4], applied(F::Checksum));
    EXPECT_EQ(codes[3], applied(F::Oversize));
    EXPECT_EQ(codes[2], applied(F::NoReply) + applied(F::Late) + applied(F::Drop));
    EXPECT_EQ(codes[0], requests - codes[2] - codes[3] - codes[4] - codes[5]);
    EXPECT_GT(wrongAddressRefused, 0);
    EXPECT_EQ(wrongAddressRefused, applied(F::WrongAddress));
    EXPECT_GT(noiseAccepted, 0);
    EXPECT_GT(codes[2], 0);
    // The total, noise and refused replies included, is recorded in the test report.
    RecordProperty("faults", codes[2] + codes[3] + codes[4] + codes[5] + applied(F::Noise) +
                                 applied(F::WrongAddress));
}

}  // namespace
