#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include "core/LogSink.h"

// Benchmarks print one figure per line: "bench <name>: <value> <unit>".
namespace bench {

// Serves the main thread's events until `done` holds; false after `timeoutMs` without it.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
}

inline void print(const std::string& name, double value, const char* unit) {
    std::printf("bench %s: %.4g %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// Quick mode (ULM_BENCH_QUICK set, scripts/bench --quick): one run of each measurement and
// smaller data, to show that every benchmark still runs; its figures are not for comparing.
inline bool quick() {
    const char* q = std::getenv("ULM_BENCH_QUICK");
    return q && *q && std::string(q) != "0";
}

// Median wall time in seconds of `runs` runs of `body` (one in quick mode).
inline double medianSeconds(int runs, const std::function<void()>& body) {
    if (quick()) runs = 1;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A log that keeps nothing: the benchmarks measure work, not logging.
class QuietLog : public LogSink {
public:
    void AddLogLine(const QString&, int) override {}
};

}  // namespace bench
