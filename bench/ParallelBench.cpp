// Several lines polled at once against the meter simulator: 16 converters with 32 meters each,
// every reply 10 ms after its request, current values only.
// - a cycle with ParallelLines 16, beside the slowest line's own cycle (that line polled alone)
//   and beside a cycle with ParallelLines 1;
// - with one converter dead (never answers, NPacket 1000), how long the other lines take for
//   their meters in a cycle (from the cycle's first turn to the last of their passes), beside
//   the same lines with the dead converter's meters unticked.
// ULM_BENCH_CONVERTERS and ULM_BENCH_METERS make the network smaller for a quick look.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <set>

#include "BenchUtil.h"
#include "Simulator.h"
#include "app/AppCore.h"
#include "app/PollControl.h"
#include "core/ProgramFolder.h"
#include "devices/DeviceTable.h"
#include "polling/PollLine.h"

namespace {

int envOr(const char* name, int fallback) {
    const int v = qEnvironmentVariableIntValue(name);
    return v > 0 ? v : fallback;
}

// One program over the converters: its devices, and the times its cycles and lines take.
class Network {
public:
    // `deadPort` > 0: the first converter's meters are reached at that port, where nothing
    // answers.
    Network(const std::vector<int>& ports, int meters, int deadPort) {
        programfolder::set(m_dir.path());
        bench::writeFile(m_dir.filePath("ulm12db.ini"),
                         "[Main]\r\nQueryTimeout=0\r\nMaxLogLines=0\r\nParallelLines=1\r\n");
        QByteArray list =
            "[Main]\r\nItems=" + QByteArray::number(int(ports.size()) * meters) + "\r\n";
        int k = 0;
        for (std::size_t c = 0; c < ports.size(); ++c)
            for (int a = 1; a <= meters; ++a) {
                ++k;
                const int port = c == 0 && deadPort > 0 ? deadPort : ports[c];
                list +=
                    "[" + QByteArray::number(k) + "]\r\nDevNumber=M" + QByteArray::number(k) +
                    "\r\nNetAddr=" + QByteArray::number(a) +
                    "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" + QByteArray::number(port) +
                    (port == deadPort ? "\r\nNPacket=1000\r\nNRepeat=1"
                                      : "\r\nNPacket=500\r\nNRepeat=3") +
                    "\r\nSkipStat=1\r\n";
            }
        bench::writeFile(m_dir.filePath("devices.lst"), list);
        QString error;
        m_core.Startup(&error);
        m_poll = std::make_unique<PollControl>(m_core);
        QObject::connect(m_poll.get(), &PollControl::cycleFinished,
                         [this](int) { m_cycleEnds.push_back(m_clock.nsecsElapsed()); });
        QObject::connect(m_poll.get(), &PollControl::busyLinesChanged,
                         [this](const QStringList& busy) { lineChanges(busy); });
        m_clock.start();
    }

    // Runs `cycles` cycles after a first one with `parallelLines` and the devices of `onlyLine`
    // (all when empty) ticked; returns the median cycle time in seconds, less the 100 ms pause.
    // The first cycle is left out: its time holds the start (the tables are checked).
    // `exceptLine` (when set) is left unticked.
    double cycleTime(int parallelLines, int cycles, const QString& onlyLine = {},
                     const QString& exceptLine = {}) {
        m_core.settings().parallelLines = parallelLines;
        for (int i = 0; i < kDeviceSlots; ++i) {
            TDevItem& d = m_core.devices()[i];
            if (d.InUse)
                d.Checked = (onlyLine.isEmpty() || PollLineOf(d) == onlyLine) &&
                            PollLineOf(d) != exceptLine;
        }
        m_cycleEnds.clear();
        m_passes.clear();
        m_poll->Start();
        bench::waitFor([&] { return int(m_cycleEnds.size()) > cycles; }, 3600 * 1000);
        m_poll->Stop();
        std::vector<double> times;
        for (std::size_t i = 1; i < m_cycleEnds.size(); ++i)
            times.push_back(double(m_cycleEnds[i] - m_cycleEnds[i - 1]) / 1e9 - 0.1);
        std::sort(times.begin(), times.end());
        return times.empty() ? 0 : times[times.size() / 2];
    }

    // The first cycle reads every meter's configuration; later ones only current values.
    void readConfiguration(int parallelLines) { cycleTime(parallelLines, 0); }

    // Of the lines' passes since the last cycleTime: the median over cycles of the time from
    // the cycle's start to the moment the last line other than `except` finished its pass.
    double passTimeOfOthers(const QString& except) const {
        std::vector<double> times;
        for (const auto& [cycle, pass] : m_passes) {
            // A pass begun after the last cycle end is not complete.
            if (cycle >= int(m_cycleEnds.size())) continue;
            qint64 first = -1, last = -1;
            for (const auto& [line, span] : pass) {
                if (first < 0 || span.first < first) first = span.first;
                if (line != except && span.second > last) last = span.second;
            }
            if (first >= 0 && last > first) times.push_back(double(last - first) / 1e9);
        }
        std::sort(times.begin(), times.end());
        return times.empty() ? 0 : times[times.size() / 2];
    }

    QStringList lines() {
        QStringList out;
        for (int i = 0; i < kDeviceSlots; ++i)
            if (m_core.devices()[i].InUse && !out.contains(PollLineOf(m_core.devices()[i])))
                out << PollLineOf(m_core.devices()[i]);
        return out;
    }

private:
    void lineChanges(const QStringList& busy) {
        const qint64 now = m_clock.nsecsElapsed();
        const int cycle = int(m_cycleEnds.size());
        for (const QString& line : busy)
            if (!m_busy.count(line)) m_passes[cycle][line] = {now, now};
        for (const QString& line : m_busy)
            if (!busy.contains(line) && m_passes[cycle].count(line))
                m_passes[cycle][line].second = now;
        m_busy = std::set<QString>(busy.begin(), busy.end());
    }

    QTemporaryDir m_dir;
    AppCore m_core;
    std::unique_ptr<PollControl> m_poll;
    QElapsedTimer m_clock;
    std::vector<qint64> m_cycleEnds;
    std::set<QString> m_busy;
    // cycle number -> line -> (first turn began, pass finished), in ns on m_clock
    std::map<int, std::map<QString, std::pair<qint64, qint64>>> m_passes;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int converters = envOr("ULM_BENCH_CONVERTERS", 16);
    const int meters = envOr("ULM_BENCH_METERS", 32);
    sim::Simulator simulator;
    std::vector<int> ports;
    for (int c = 0; c < converters; ++c) {
        sim::LineConfig line;
        line.replyDelayMs = 10;
        for (int a = 1; a <= meters; ++a) {
            sim::MeterConfig m;
            m.address = std::uint8_t(a);
            m.historyHours = 24;
            m.speed = 0;
            line.meters.push_back(m);
        }
        std::string error;
        simulator.addLine(line, &error);
        ports.push_back(simulator.tcpPort(simulator.lineCount() - 1));
    }
    // A converter that accepts connections and never answers.
    sim::LineConfig deadLine;
    std::string error;
    simulator.addLine(deadLine, &error);
    const int deadPort = simulator.tcpPort(simulator.lineCount() - 1);
    const QString tag = QStringLiteral("%1x%2").arg(converters).arg(meters);
    const auto name = [&](const QString& what) {
        return QStringLiteral("parallel.%1.%2").arg(tag, what).toStdString();
    };
    const QString all = QStringLiteral("cycle_lines_%1").arg(converters);

    {
        Network net(ports, meters, 0);
        net.readConfiguration(converters);
        const double parallel = net.cycleTime(converters, 5);
        double slowestAlone = 0;
        // Each line alone, the median of its cycles; the slowest of the lines.
        for (const QString& line : net.lines())
            slowestAlone = std::max(slowestAlone, net.cycleTime(1, 2, line));
        const double single = net.cycleTime(1, 2);
        bench::print(name(all), parallel, "s");
        bench::print(name(all + ".reference_slowest_line_alone"), slowestAlone, "s");
        bench::print(name(all + ".ratio_to_slowest_line"), parallel / slowestAlone, "x");
        bench::print(name("cycle_lines_1"), single, "s");
        bench::print(name(all + ".speedup_over_lines_1"), single / parallel, "x");
    }
    {
        // The first converter's meters are moved to the dead one; the others are as before.
        // Rounds with the dead line unticked and ticked alternate, so that a change of the
        // machine's load touches both alike.
        Network net(ports, meters, deadPort);
        const QString deadLine = QStringLiteral("127.0.0.1:%1").arg(deadPort);
        net.cycleTime(converters, 0, {}, deadLine);  // reads the configurations
        std::vector<double> without, with;
        for (int round = 0; round < 2; ++round) {
            net.cycleTime(converters, 2, {}, deadLine);
            without.push_back(net.passTimeOfOthers(deadLine));
            net.cycleTime(converters, 0);
            with.push_back(net.passTimeOfOthers(deadLine));
        }
        const double others = (with[0] + with[1]) / 2, reference = (without[0] + without[1]) / 2;
        bench::print(name("other_lines_pass_one_dead"), others, "s");
        bench::print(name("other_lines_pass_one_dead.reference_no_dead"), reference, "s");
        bench::print(name("other_lines_pass_one_dead.growth"), (others / reference - 1) * 100, "%");
    }
    return 0;
}
