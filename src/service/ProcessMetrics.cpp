/*
 * Builds the Prometheus process families afresh at each call. CPU time, start time and memory come
 * from /proc/self/stat, the descriptor count from listing /proc/self/fd, and the limit from
 * getrlimit. Each family holds one unlabelled sample, and a part that cannot be read is left out
 * of the list.
 */
#include "service/ProcessMetrics.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace processmetrics {

namespace {

// Counter families carry the value as a counter sample; every other type carries it as a gauge
// sample.
prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
    prometheus::MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    prometheus::ClientMetric m;
    if (type == prometheus::MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    f.metric.push_back(m);
    return f;
}

#ifdef Q_OS_LINUX
QByteArray readProc(const QString& path) {
    QFile f(path);
    // /proc files report size 0: read until the end rather than by size.
    return f.open(QIODevice::ReadOnly | QIODevice::Unbuffered) ? f.readAll() : QByteArray();
}

// The fields of /proc/self/stat after the command name, which may hold blanks and parentheses.
QList<QByteArray> statFields() {
    const QByteArray stat = readProc(QStringLiteral("/proc/self/stat"));
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return {};
    // Skipping ")" and the blank after it makes the first element the state, field 3. An
    // unreadable file has no ')' and gives an empty list.
    return stat.mid(close + 2).trimmed().split(' ');
}

double bootTimeSeconds() {
    for (const QByteArray& line : readProc(QStringLiteral("/proc/stat")).split('\n'))
        if (line.startsWith("btime ")) return line.mid(6).trimmed().toDouble();
    // 0 when no btime line is found.
    return 0;
}
#endif

}  // namespace

std::vector<prometheus::MetricFamily> Collect() {
    std::vector<prometheus::MetricFamily> out;
#ifdef Q_OS_LINUX
    using prometheus::MetricType;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    const double pageSize = double(sysconf(_SC_PAGESIZE));
    // Fields numbered as in proc(5), minus 3: state is field 3.
    const QList<QByteArray> stat = statFields();
    // Index 21 (field 24, rss) is the highest one read, hence more than 21 fields are needed.
    // Checking ticks guards the divisions below.
    if (stat.size() > 21 && ticks > 0) {
        // utime and stime are in clock ticks: at 100 ticks a second, 250 and 50 make 3 CPU
        // seconds.
        const double cpu = (stat[14 - 3].toDouble() + stat[15 - 3].toDouble()) / ticks;
        out.push_back(family("process_cpu_seconds_total",
                             "Total user and system CPU time spent in seconds.",
                             MetricType::Counter, cpu));
        // starttime counts ticks since boot, so it is added to the boot time: btime B and 12345
        // ticks at 100 a second give B + 123.45.
        out.push_back(family(
            "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            MetricType::Gauge, bootTimeSeconds() + stat[22 - 3].toDouble() / ticks));
        out.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                             MetricType::Gauge, stat[23 - 3].toDouble()));
        // rss is in pages: 2500 pages of 4096 bytes give 10240000 bytes.
        out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.",
                             MetricType::Gauge, stat[24 - 3].toDouble() * pageSize));
    }
    const qsizetype open = QDir(QStringLiteral("/proc/self/fd"))
                               .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                               .size();
    // The listing itself holds one descriptor while it reads.
    out.push_back(family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         double(std::max<qsizetype>(0, open - 1))));
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0)
        out.push_back(family("process_max_fds", "Maximum number of open file descriptors.",
                             MetricType::Gauge, double(files.rlim_cur)));
#endif
    return out;
}

}  // namespace processmetrics
