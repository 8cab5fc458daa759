// Poll engine speed and memory against the meter simulator:
// - one cycle over 32 meters on 4 simulated converters (current values only), against a raw
//   client making the same requests over its own connections;
// - a first visit with full archive backfill over loopback TCP, storage included;
// - the resident size of the headless program polling 512 meters over many cycles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <fstream>

#include "BenchUtil.h"
#include "SimFrame.h"
#include "Simulator.h"
#include "app/AppCore.h"
#include "app/PollControl.h"
#include "core/ProgramFolder.h"

namespace {

QByteArray deviceList(const std::vector<std::pair<int, int>>& meters, bool skipStat) {
    QByteArray list = "[Main]\r\nItems=" + QByteArray::number(int(meters.size())) + "\r\n";
    int k = 0;
    for (const auto& [port, address] : meters) {
        ++k;
        list += "[" + QByteArray::number(k) + "]\r\nDevNumber=M" + QByteArray::number(k) +
                "\r\nNetAddr=" + QByteArray::number(address) +
                "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" + QByteArray::number(port) +
                "\r\nNPacket=150\r\nNRepeat=3\r\nSkipStat=" + (skipStat ? "1" : "0") + "\r\n";
    }
    return list;
}

// The requests of a current-values turn, made by a minimal client: connect, identify, 5 reads.
double rawCycle(const std::vector<std::pair<int, int>>& meters) {
    // Each entry holds the command, the sub and then the request data; every meter gets these six
    // in order.
    const std::vector<std::vector<std::uint8_t>> frames = {
        {0, 0}, {12, 1, 0, 180, 4}, {15, 2, 8, 16}, {15, 2, 16, 8}, {15, 2, 22, 8}, {15, 2, 28, 4}};
    QElapsedTimer t;
    t.start();
    std::uint8_t buf[128];
    // Each meter gets a fresh connection, closed after its six requests, so connection setup is
    // part of the reference time.
    for (const auto& [port, address] : meters) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const auto& f : frames) {
            const auto req =
                sim::buildRequest(std::uint8_t(address), f[0], f[1], {f.begin() + 2, f.end()});
            ::send(fd, req.data(), req.size(), 0);
            std::size_t got = 0, want = 7;
            // The reply is read as in LinkBench, with want growing to byte 5 plus 7. A failed recv
            // here ends only this request's read, and the next request is still sent.
            while (got < want) {
                const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
                if (n <= 0) break;
                got += std::size_t(n);
                if (got >= 6) want = std::size_t(buf[5]) + 7;
            }
        }
        ::close(fd);
    }
    // Wall time of the whole pass over all meters.
    return double(t.nsecsElapsed()) / 1e9;
}

// Returns the VmRSS figure from /proc/<pid>/status, in the kB that file uses; std::stol skips the
// leading blanks. Returns -1 if no such line is read.
long rssKb(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    sim::Simulator simulator;
    std::vector<std::pair<int, int>> meters32;
    // Four lines of 8 meters, addresses 1..8. Each line's port is taken from the line just added.
    for (int line = 0; line < 4; ++line) {
        sim::LineConfig cfg;
        for (int a = 1; a <= 8; ++a) {
            sim::MeterConfig m;
            m.address = std::uint8_t(a);
            m.historyHours = 24;
            m.speed = 0;
            cfg.meters.push_back(m);
        }
        std::string error;
        simulator.addLine(cfg, &error);
        for (int a = 1; a <= 8; ++a)
            meters32.emplace_back(simulator.tcpPort(simulator.lineCount() - 1), a);
    }

    // 32 meters, current values only, measured in-process on the real engine.
    {
        QTemporaryDir dir;
        programfolder::set(dir.path());
        bench::writeFile(dir.filePath("ulm12db.ini"),
                         "[Main]\r\nQueryTimeout=0\r\nMaxLogLines=5000\r\n");
        bench::writeFile(dir.filePath("devices.lst"), deviceList(meters32, true));
        AppCore core;
        QString error;
        core.Startup(&error);
        PollControl poll(core);
        std::vector<qint64> ends;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&poll, &PollControl::cycleFinished,
                         [&](int) { ends.push_back(clock.nsecsElapsed()); });
        poll.Start();
        // 42 cycle ends leave 40 intervals once the first two ends are dropped; quick mode waits
        // for 5.
        const std::size_t wanted = bench::quick() ? 5 : 42;
        bench::waitFor([&] { return ends.size() >= wanted; }, 120000);
        poll.Stop();
        std::vector<double> cycles;
        // Each cycle after the first (which reads the configuration) ends 100 ms of pause later.
        for (std::size_t i = 2; i < ends.size(); ++i)
            cycles.push_back(double(ends[i] - ends[i - 1]) / 1e9 - 0.1);
        std::sort(cycles.begin(), cycles.end());
        // The median interval, less the 100 ms pause.
        const double cycle = cycles[cycles.size() / 2];
        std::vector<double> raws;
        // The raw client runs 41 times (3 in quick mode), and the median is kept.
        for (int i = 0, n = bench::quick() ? 3 : 41; i < n; ++i) raws.push_back(rawCycle(meters32));
        std::sort(raws.begin(), raws.end());
        const double raw = raws[raws.size() / 2];
        // Six requests per meter, 192 in all.
        const int requests = 32 * 6;
        bench::print("poll.cycle_32_meters", cycle * 1000, "ms");
        bench::print("poll.cycle_32_meters.reference_raw_client", raw * 1000, "ms");
        bench::print("poll.cycle_32_meters.ratio_to_reference", cycle / raw, "x");
        // For example, a 250 ms cycle and a 58 ms raw pass give (192 ms / 192) = 1000 µs per
        // request.
        bench::print("poll.engine_overhead_per_request", (cycle - raw) / requests * 1e6, "us");
    }

    // First visit with full backfill (1080 hourly and 366 daily records), storage included.
    {
        sim::LineConfig cfg;
        sim::MeterConfig m;
        m.address = 1;
        // 400 days of hours, more than the 1080 hourly and 366 daily records the visit reads.
        m.historyHours = 24 * 400;
        m.speed = 0;
        cfg.meters.push_back(m);
        std::string error;
        simulator.addLine(cfg, &error);
        const int port = simulator.tcpPort(simulator.lineCount() - 1);
        std::vector<double> visits;
        // Each of the five runs uses a fresh folder and AppCore, so every run is a first visit;
        // the device list is written with skipStat false.
        for (int run = 0; run < 5; ++run) {
            QTemporaryDir dir;
            programfolder::set(dir.path());
            bench::writeFile(dir.filePath("ulm12db.ini"),
                             "[Main]\r\nQueryTimeout=0\r\nReadDayStat=1\r\n");
            bench::writeFile(dir.filePath("devices.lst"), deviceList({{port, 1}}, false));
            AppCore core;
            QString e;
            core.Startup(&e);
            PollControl poll(core);
            bool done = false;
            QElapsedTimer t;
            // The first cycle end marks the visit done; t starts just before Start.
            QObject::connect(&poll, &PollControl::cycleFinished, [&](int) { done = true; });
            t.start();
            poll.Start();
            // waitFor gives up after 60 s, and the elapsed time is recorded either way.
            bench::waitFor([&] { return done; }, 60000);
            visits.push_back(double(t.nsecsElapsed()) / 1e9);
            // With ULM_BENCH_DEBUG set, each visit's time and then the program log go to stderr.
            if (qEnvironmentVariableIsSet("ULM_BENCH_DEBUG"))
                std::fprintf(stderr, "visit %.3f s\n", visits.back());
            poll.Stop();
            if (qEnvironmentVariableIsSet("ULM_BENCH_DEBUG"))
                for (const LogLine& l : core.log().lines())
                    std::fprintf(stderr, "%s\n", qUtf8Printable(l.text));
        }
        std::sort(visits.begin(), visits.end());
        bench::print("poll.first_visit_full_backfill_tcp", visits[visits.size() / 2], "s");
    }

    // Memory: the headless program polling 512 meters (2 converters of 256) cycle after cycle.
    {
        // A positive ULM_BENCH_CYCLES wins; otherwise 1000 cycles, or 10 in quick mode.
        const int cycles = qEnvironmentVariableIntValue("ULM_BENCH_CYCLES") > 0
                               ? qEnvironmentVariableIntValue("ULM_BENCH_CYCLES")
                               : (bench::quick() ? 10 : 1000);
        std::vector<std::pair<int, int>> meters512;
        for (int line = 0; line < 2; ++line) {
            sim::LineConfig cfg;
            // Two lines of 256 meters each, addresses 0..255, each meter with 2 hours of history.
            for (int a = 0; a < 256; ++a) {
                sim::MeterConfig m;
                m.address = std::uint8_t(a);
                m.historyHours = 2;
                m.speed = 0;
                cfg.meters.push_back(m);
            }
            std::string error;
            simulator.addLine(cfg, &error);
            for (int a = 0; a < 256; ++a)
                meters512.emplace_back(simulator.tcpPort(simulator.lineCount() - 1), a);
        }
        QTemporaryDir dir;
        // The folder is not set in this process; the child gets it through --folder.
        bench::writeFile(dir.filePath("ulm12db.ini"),
                         "[Main]\r\nQueryTimeout=0\r\nMaxLogLines=2000\r\n");
        bench::writeFile(dir.filePath("devices.lst"), deviceList(meters512, true));
        QProcess program;
        program.setStandardOutputFile(QProcess::nullDevice());
        // The program is started from the directory above the benchmark binary.
        program.start(QCoreApplication::applicationDirPath() + "/../ulm12db",
                      {"--headless", "--cycles", QString::number(cycles), "--folder", dir.path()});
        program.waitForStarted();
        std::vector<long> samples;
        QElapsedTimer t;
        t.start();
        // Samples the size about once a second: waitForFinished(1000) returns when the program
        // exits or after 1 s.
        while (program.state() == QProcess::Running) {
            const long kb = rssKb(program.processId());
            // Failed reads (-1) are not kept.
            if (kb > 0) samples.push_back(kb);
            program.waitForFinished(1000);
        }
        const double seconds = double(t.elapsed()) / 1000;
        // At least 4 samples are needed. early is the sample at the first quarter and late is the
        // second-to-last.
        if (samples.size() >= 4) {
            const long early = samples[samples.size() / 4];
            const long late = samples[samples.size() - 2];
            bench::print("poll.rss_512_meters.after_first_quarter", double(early) / 1024, "MiB");
            bench::print("poll.rss_512_meters.at_end", double(late) / 1024, "MiB");
            bench::print("poll.rss_512_meters.growth", double(late - early) / 1024, "MiB");
        }
        bench::print("poll.cycles_512_meters", cycles, "cycles");
        // The cycle time is total wall time, startup included, divided by the cycle count.
        bench::print("poll.cycle_512_meters", seconds / cycles * 1000, "ms");
    }
    simulator.stop();
    return 0;
}
