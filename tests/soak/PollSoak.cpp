// Soak run: the headless program polls simulated meters while the simulator injects one fault
// class after another (about 10 % of the replies), then runs without faults. Checks that the
// program never crashes or hangs, stops cleanly on SIGTERM, resumes polling once the faults
// stop, and that every archive record it stored matches the simulator's memory.
// Usage: poll_soak [requests per fault class, default 10000] [classes, comma-separated, default
// all]
//        [nomodem: leave out the modem meter]
//        poll_soak hostile [stops, default 50]: healthy meters beside peers that are no meters
//        (noise streams, slow drips, accept-and-silence, reset on accept); the program is
//        started and stopped with SIGTERM again and again, at random moments. Every healthy
//        meter must complete its turn in every cycle, and every stop must end the program
//        within 2 s.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "Simulator.h"
#include "core/NumberText.h"
#include "devices/ValueDecoding.h"
#include "store/Database.h"

namespace {

int g_failures = 0;
void check(bool ok, const QString& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", qUtf8Printable(what));
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

int runHostile(int stops) {
    QTemporaryDir dir;
    sim::Simulator simulator;
    sim::LineConfig healthyLine;
    for (int a = 1; a <= 4; ++a) {
        sim::MeterConfig m;
        m.address = std::uint8_t(a);
        m.historyHours = 24 * 10;
        m.speed = 600;
        healthyLine.meters.push_back(m);
    }
    std::string error;
    if (!simulator.addLine(healthyLine, &error)) return 2;
    const sim::Peer peers[] = {sim::Peer::NoiseStream, sim::Peer::Drip, sim::Peer::Silent,
                               sim::Peer::ResetOnAccept};
    std::vector<int> hostilePorts;
    for (sim::Peer peer : peers) {
        sim::LineConfig line;
        line.peer = peer;
        if (!simulator.addLine(line, &error)) return 2;
        hostilePorts.push_back(simulator.tcpPort(simulator.lineCount() - 1));
    }
    // H1, noise, H2, drip, H3, silent, H4, reset: every healthy meter follows a hostile peer.
    QByteArray list = "[Main]\r\nItems=8\r\n";
    for (int k = 0; k < 4; ++k) {
        auto section = [&](int index, const QByteArray& number, int address, int port) {
            list += "[" + QByteArray::number(index) + "]\r\nDevNumber=" + number +
                    "\r\nNetAddr=" + QByteArray::number(address) +
                    "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" + QByteArray::number(port) +
                    "\r\nNByte=100\r\nNPacket=200\r\nNRepeat=3\r\n";
        };
        section(2 * k + 1, "H" + QByteArray::number(k + 1), k + 1, simulator.tcpPort(0));
        section(2 * k + 2, sim::peerName(peers[k]), 1, hostilePorts[std::size_t(k)]);
    }
    QFile f(dir.filePath("devices.lst"));
    f.open(QIODevice::WriteOnly);
    f.write(list);
    f.close();
    QFile ini(dir.filePath("ulm12db.ini"));
    ini.open(QIODevice::WriteOnly);
    ini.write("[Main]\r\nQueryTimeout=0\r\nReadDayStat=1\r\nMaxLogLines=20000\r\n");
    ini.close();

    std::mt19937 rng(2026);
    std::uniform_int_distribution<int> runFor(300, 20000);
    qint64 slowest = 0, slowestEngine = 0;
    int cycles = 0, missed = 0, slowStops = 0, badExits = 0;
    const QString output = dir.filePath("stdout.txt");
    auto outputHas = [&](const char* text) {
        QFile out(output);
        return out.open(QIODevice::ReadOnly) && out.readAll().contains(text);
    };
    for (int k = 1; k <= stops; ++k) {
        QProcess program;
        program.setStandardOutputFile(output);
        program.setStandardErrorFile(dir.filePath("stderr.txt"));
        program.start(QCoreApplication::applicationDirPath() + "/../ulm12db",
                      {"--headless", "--folder", dir.path()});
        if (!program.waitForStarted(10000)) return 2;
        // The stop is meant for a polling program, not one still starting up.
        while (!outputHas("-= Запуск опроса приборов =-") && program.state() == QProcess::Running)
            QThread::msleep(10);
        // Every fifth run is long enough for several complete cycles.
        QThread::msleep(static_cast<unsigned long>(k % 5 == 0 ? 45000 : runFor(rng)));
        QElapsedTimer stop;
        stop.start();
        program.terminate();
        qint64 engineMs = -1;
        while (program.state() == QProcess::Running && stop.elapsed() < 30000) {
            if (engineMs < 0 && outputHas("-= Останов опроса приборов =-"))
                engineMs = stop.elapsed();
            program.waitForFinished(5);
        }
        const bool ended = program.state() == QProcess::NotRunning;
        const qint64 ms = stop.elapsed();
        if (engineMs < 0) engineMs = ms;
        if (!ended) program.kill(), program.waitForFinished(5000);
        slowest = std::max(slowest, ms);
        slowestEngine = std::max(slowestEngine, engineMs);
        slowStops += ms > 2000 ? 1 : 0;
        badExits +=
            !ended || program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0;
        // A cycle is complete when the next one began; each of those has all four healthy turns.
        QFile out(dir.filePath("stdout.txt"));
        out.open(QIODevice::ReadOnly);
        const QStringList lines = QString::fromUtf8(out.readAll()).split(u'\n');
        std::map<QString, int> done;
        int starts = 0;
        for (const QString& line : lines) {
            if (line.contains(QStringLiteral("(H1): Определение типа устройства..."))) {
                if (starts > 0) {
                    ++cycles;
                    for (int h = 1; h <= 4; ++h)
                        if (done[QStringLiteral("H%1").arg(h)] < starts) ++missed;
                }
                ++starts;
            }
            for (int h = 1; h <= 4; ++h)
                if (line.contains(QStringLiteral("(H%1): Чтение данных успешно завершено").arg(h)))
                    ++done[QStringLiteral("H%1").arg(h)];
        }
        std::printf(
            "stop %d: poll thread ended after %lld ms, program after %lld ms, exit %d, "
            "complete cycles so far %d\n",
            k, static_cast<long long>(engineMs), static_cast<long long>(ms), program.exitCode(),
            cycles);
        std::fflush(stdout);
    }
    check(slowStops == 0,
          QStringLiteral("%1 stops with SIGTERM, slowest %2 ms (poll thread %3 ms), %4 over 2 s")
              .arg(stops)
              .arg(slowest)
              .arg(slowestEngine)
              .arg(slowStops));
    check(badExits == 0, QStringLiteral("%1 stops without a clean exit 0").arg(badExits));
    check(cycles > 0 && missed == 0,
          QStringLiteral("%1 complete cycles, %2 healthy turns missing").arg(cycles).arg(missed));
    simulator.stop();
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "hostile")
        return runHostile(argc > 2 ? std::atoi(argv[2]) : 50);
    const std::uint64_t perClass = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    const QStringList chosen =
        argc > 2 ? QString::fromLocal8Bit(argv[2]).split(u',') : QStringList();
    const bool withModem = !(argc > 3 && QByteArray(argv[3]) == "nomodem");
    QTemporaryDir dir;
    sim::Simulator simulator;
    sim::LineConfig tcp;
    for (int a = 1; a <= 8; ++a) {
        sim::MeterConfig m;
        m.address = std::uint8_t(a);
        m.historyHours = 24 * 60;
        m.speed = 600;  // ten minutes a second: new records every few turns
        tcp.meters.push_back(m);
    }
    std::string error;
    if (!simulator.addLine(tcp, &error)) return 2;
    sim::LineConfig modemLine;
    modemLine.tcp = false;
    modemLine.modem.enabled = true;
    // NO CARRIER on the first dial, then CONNECT. A dial that fails at the start of a turn ends
    // polling as a whole, and once reconnections have used up the thread's budget a turn dials
    // only once, so a modem that kept refusing would end the soak's polling.
    modemLine.modem.answers = {"nocarrier", "connect"};
    sim::MeterConfig modemMeter;
    modemMeter.address = 9;
    modemMeter.historyHours = 24 * 60;
    modemMeter.speed = 600;
    modemLine.meters.push_back(modemMeter);
    if (!simulator.addLine(modemLine, &error)) return 2;
    simulator.faults().setLateMs(250);

    QByteArray list =
        "[Main]\r\nItems=9\r\n[1]\r\nDevNumber=M9\r\nNetAddr=9\r\nConnType=1\r\nComPort=9\r\n"
        "PhoneNo=555\r\nNByte=50\r\nNPacket=100\r\nNRepeat=3\r\n";
    if (!withModem) list.replace("ConnType=1\r\n", "ConnType=1\r\nChecked=0\r\n");
    for (int a = 1; a <= 8; ++a)
        list += "[" + QByteArray::number(a + 1) + "]\r\nDevNumber=S" + QByteArray::number(a) +
                "\r\nNetAddr=" + QByteArray::number(a) +
                "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" +
                QByteArray::number(simulator.tcpPort(0)) +
                "\r\nNByte=50\r\nNPacket=100\r\nNRepeat=3\r\n";
    QFile f(dir.filePath("devices.lst"));
    f.open(QIODevice::WriteOnly);
    f.write(list);
    f.close();
    QFile ini(dir.filePath("ulm12db.ini"));
    ini.open(QIODevice::WriteOnly);
    ini.write(
        ("[Main]\r\nQueryTimeout=0\r\nReadDayStat=1\r\nMaxLogLines=20000\r\n[Ports]\r\nCOM9=" +
         QString::fromStdString(simulator.ptyPath(1)) + "\r\n")
            .toUtf8());
    ini.close();

    QProcess program;
    program.setStandardOutputFile(dir.filePath("stdout.txt"));
    program.setStandardErrorFile(dir.filePath("stderr.txt"));
    program.start(QCoreApplication::applicationDirPath() + "/../ulm12db",
                  {"--headless", "--folder", dir.path()});
    check(program.waitForStarted(10000), "the program starts");

    using F = sim::Fault;
    const F classes[] = {F::NoReply,  F::Noise, F::Complement, F::Checksum,
                         F::Oversize, F::Late,  F::Drop,       F::WrongAddress};
    QElapsedTimer total;
    total.start();
    for (F fault : classes) {
        if (!chosen.isEmpty() && !chosen.contains(QLatin1String(sim::faultName(fault)))) continue;
        simulator.faults().clear();
        simulator.faults().setProbability(fault, 0.10);
        const std::uint64_t start = simulator.requestsServed();
        const std::uint64_t applied0 = simulator.faults().applied(fault);
        QElapsedTimer t;
        t.start();
        auto pollingEnded = [&] {
            QFile out(dir.filePath("stdout.txt"));
            return out.open(QIODevice::ReadOnly) &&
                   out.readAll().contains("-= Останов опроса приборов =-");
        };
        while (simulator.requestsServed() - start < perClass &&
               program.state() == QProcess::Running && !pollingEnded())
            program.waitForFinished(500);
        check(program.state() == QProcess::Running && !pollingEnded(),
              QStringLiteral("%1: %2 requests, %3 faults, %4 s, still polling")
                  .arg(sim::faultName(fault))
                  .arg(simulator.requestsServed() - start)
                  .arg(simulator.faults().applied(fault) - applied0)
                  .arg(double(t.elapsed()) / 1000, 0, 'f', 1));
    }
    // The modem meter comes first in the list, so its first turn dials with the full budget and
    // gets past the NO CARRIER.
    if (withModem)
        check(simulator.dials() > 0,
              QStringLiteral("modem dialled %1 times").arg(simulator.dials()));

    // Faults off: polling must go on and complete turns again.
    simulator.faults().clear();
    Database probe;
    auto rows = [&](const QString& table) {
        Database db;
        if (!db.open(dir.filePath("base.mdb"))) return -1.0;
        auto c = db.prepare("SELECT count(*) FROM `" + table + "`");
        return c && c->next() ? c->columnDouble(0) : -1.0;
    };
    const double before = rows("S1_T");
    const std::uint64_t servedBefore = simulator.requestsServed();
    program.waitForFinished(30000);
    check(rows("S1_T") > before && simulator.requestsServed() > servedBefore + 100,
          "polling resumes after the faults stop");

    QElapsedTimer stop;
    stop.start();
    program.terminate();
    const bool ended = program.waitForFinished(60000);
    check(ended && program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
          QStringLiteral("SIGTERM ends the program cleanly in %1 ms").arg(stop.elapsed()));

    // Every stored archive record that the meter still holds matches it.
    Database db;
    db.open(dir.filePath("base.mdb"));
    std::uint64_t compared = 0, mismatched = 0;
    for (int a = 1; a <= (withModem ? 9 : 8); ++a) {
        const auto archive = simulator.meter(std::uint8_t(a))->archive();
        std::map<double, ArchiveRecord> memory;
        for (int k = 0; k < kHourlyRecords; ++k)
            if (auto r =
                    DecodeArchiveRecord(archive.data(), kHourlyRingFirst + 32u * std::uint32_t(k)))
                memory[r->StatDate] = *r;
        const QString table = (a == 9 ? QStringLiteral("M9") : QStringLiteral("S%1").arg(a)) + "_H";
        auto c = db.prepare("SELECT StatDate, Vplus, Vminus, EVENTS FROM `" + table + "`");
        while (c && c->next()) {
            const auto it = memory.find(c->columnDouble(0));
            if (it == memory.end()) continue;  // overwritten in the ring since
            ++compared;
            // Stored values carry four decimals.
            if (numtext::roundedFixed4(it->second.Vplus) != c->columnDouble(1) ||
                numtext::roundedFixed4(it->second.Vminus) != c->columnDouble(2) ||
                it->second.EVENTS != c->columnInt(3)) {
                ++mismatched;
                std::printf("  differs: meter %d, %s: %.4f/%.4f %.4f/%.4f %d/%lld\n", a,
                            qUtf8Printable(QString::number(c->columnDouble(0), 'f', 6)),
                            it->second.Vplus, c->columnDouble(1), it->second.Vminus,
                            c->columnDouble(2), int(it->second.EVENTS),
                            static_cast<long long>(c->columnInt(3)));
            }
        }
    }
    check(compared > 1000 && mismatched == 0,
          QStringLiteral("%1 stored records compared with the meters, %2 differ")
              .arg(compared)
              .arg(mismatched));
    std::printf("soak: %llu requests in %.0f s, %d failures\n",
                static_cast<unsigned long long>(simulator.requestsServed()),
                double(total.elapsed()) / 1000, g_failures);
    simulator.stop();
    return g_failures == 0 ? 0 : 1;
}
