// Replay of the outage spool: 1,000,000 spooled current-value rows of 10 meters written into a
// throwaway local server (tests/pg/pg-server) and into the program's file, while the main thread
// goes on storing a row every 100 ms as polling does. Figures: the replay's wall time, the peak
// memory it added, and the longest pause of the main thread meanwhile.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>

#include "BenchUtil.h"
#include "core/Settings.h"
#include "pg/PgTestServer.h"
#include "store/Database.h"
#include "store/OutageSpool.h"
#include "store/Schema.h"

namespace {

constexpr int kMeters = 10;

long peakMemoryKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

spool::Row row(int index) {
    const QDateTime when = QDateTime(QDate(2026, 1, 1), QTime(0, 0)).addSecs(index / kMeters);
    return {QStringLiteral("M%1").arg(index % kMeters),
            QStringLiteral("_T"),
            when.toString(QStringLiteral("dd.MM.yyyy")),
            when.toString(QStringLiteral("HH:mm:ss")),
            {QString::number(index) + QStringLiteral(".0000"), QStringLiteral("0.0000"),
             QStringLiteral("12.5000"), QStringLiteral("0.0000"), QStringLiteral("0")}};
}

void writeSpool(const QString& path, int rows) {
    spool::File file(path);
    for (int chunk = 0; chunk < rows; chunk += 10000) {
        std::vector<spool::Row> turn;
        for (int i = chunk; i < std::min(rows, chunk + 10000); ++i) turn.push_back(row(i));
        file.append(turn, nullptr);
    }
}

// Replays `rows` spooled rows into `db` (open, tables made) beside a main thread that stores a
// row every 100 ms; prints the figures under `name`.
void replay(const std::string& name, Database& db, const QString& folder, int rows) {
    const QString path = QDir(folder).filePath(QStringLiteral("store-spool.txt"));
    writeSpool(path, rows);
    db.setSpool(path);
    const long memoryBefore = peakMemoryKb();
    bench::QuietLog log;
    auto t0 = std::chrono::steady_clock::now();
    auto last = t0;
    double longestPause = 0;
    int turn = rows;
    db.collectWith(log);
    bench::waitFor(
        [&] {
            QThread::msleep(5);  // polling waits on its link most of the time
            const auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::milliseconds(100)) return !QFile::exists(path);
            longestPause =
                std::max(longestPause, std::chrono::duration<double>(now - last).count());
            last = now;
            db.storeRow(row(turn++));
            return !QFile::exists(path);
        },
        3600000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bench::print(name + ".replay_" + std::to_string(rows) + "_rows", seconds, "s");
    bench::print(name + ".replay_" + std::to_string(rows) + "_rows.goal", 30, "s");
    bench::print(name + ".replay_peak_memory_added", double(peakMemoryKb() - memoryBefore) / 1024,
                 "MB");
    bench::print(name + ".replay_peak_memory_added.goal", 100, "MB");
    bench::print(name + ".replay_longest_main_thread_pause", longestPause * 1000, "ms");
}

void makeTables(Database& db) {
    for (int m = 0; m < kMeters; ++m)
        db.ExecuteStatement(schema::CreateCurrentTable(QStringLiteral("M%1").arg(m)));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rows = bench::quick() ? 20000 : 1000000;

    QTemporaryDir fileFolder;
    {
        Database file;
        if (!file.open(fileFolder.filePath(QStringLiteral("base.mdb")))) return 1;
        makeTables(file);
        replay("spool.file", file, fileFolder.path(), rows);
    }

    const PgTestServer::Own pg(QStringLiteral("spoolbench"));
    if (!pg.started()) {
        std::fprintf(stderr, "bench_spool: the local server did not start: %s\n",
                     qPrintable(pg.error()));
        return 1;
    }
    DatabaseSettings s = PgTestServer::settingsFor(pg.dir(), QStringLiteral("postgres"));
    {
        Database admin;
        if (!admin.openServer(s, QString())) return 1;
        admin.ExecuteStatement(QStringLiteral("CREATE DATABASE spoolbench"));
    }
    s.name = QStringLiteral("spoolbench");
    QTemporaryDir serverFolder;
    Database server;
    QString error;
    if (!server.openServer(s, QString(), &error)) {
        std::fprintf(stderr, "bench_spool: %s\n", qPrintable(error));
        return 1;
    }
    makeTables(server);
    replay("spool.server", server, serverFolder.path(), rows);
    return 0;
}
