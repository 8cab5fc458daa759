// Hourly summaries of current values. Ten years of one-minute rows of one meter (5.3 million):
// the graphs window's load and first draw of the whole period from the summaries, on the file
// and on a throwaway local server, beside the same window loading the raw rows; --build-summaries
// on the file in rows per second; and what keeping the summaries adds to a cycle's storage steps
// (200 meters, one row each) beside the same steps without them.
#include <libpq-fe.h>
#include <qcustomplot.h>
#include <sqlite3.h>
#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "ArchiveImage.h"
#include "BenchUtil.h"
#include "ServerRows.h"
#include "core/IniFile.h"
#include "core/OleDate.h"
#include "core/Settings.h"
#include "devices/DeviceTable.h"
#include "devices/TDevItem.h"
#include "graphs/TGraphFrm.h"
#include "pg/PgTestServer.h"
#include "polling/StorageSteps.h"
#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"
#include "store/SeriesQuery.h"
#include "store/postgres/PgDialect.h"

namespace {

const double kStart = oledate::fromParts(2016, 1, 1);

int rowCount() {
    return bench::quick() ? 100000 : 10 * 525960;  // ten years of minutes
}

// The values of row i: a flow that swings over the day, and its volume.
void rowValues(int i, double* g, double* v) {
    static double volume = 0;
    if (i == 0) volume = 0;
    *g = 5 * std::sin(i / 240.0) + 2;
    volume += *g > 0 ? *g / 60 : 0;
    *v = volume;
}

void fillFile(const QString& path, int rows) {
    sqlite3* raw = nullptr;
    sqlite3_open(path.toUtf8().constData(), &raw);
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO \"Y_T\" (QueryDate, Gplus, Gminus, Vplus, Vminus) VALUES "
                       "(?1, ?2, ?3, ?4, 0)",
                       -1, &st, nullptr);
    for (int i = 0; i < rows; ++i) {
        double g, v;
        rowValues(i, &g, &v);
        sqlite3_bind_double(st, 1, kStart + i / 1440.0);
        sqlite3_bind_double(st, 2, g > 0 ? g : 0);
        sqlite3_bind_double(st, 3, g > 0 ? 0 : -g);
        sqlite3_bind_double(st, 4, v);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
}

void fillServer(PGconn* raw, int rows) {
    bench::CopyCurrentRows(raw, "\"Y_T\"", rows, [](int i, double* stamp, double* g, double* v) {
        *stamp = kStart + i / 1440.0;
        rowValues(i, g, v);
    });
}

// The graphs window's load and first draw of the whole period, in seconds (median of `runs`).
double windowLoad(Database& db, int rows, int runs, bool* hourly) {
    Settings settings;
    DeviceTable devices;
    IniFile ini;
    bench::QuietLog log;
    TGraphFrm window(db, devices, settings, ini, log);
    window.resize(1200, 800);
    window.show();
    window.deviceBox()->setEditText(QStringLiteral("Y"));
    window.setInterval(kStart - 1, kStart + rows / 1440.0 + 1);
    QCustomPlot* plot = window.chart();
    const double t = bench::medianSeconds(runs, [&] {
        window.LoadGraph();
        plot->replot(QCustomPlot::rpImmediateRefresh);
    });
    *hourly = window.loaded().hourly;
    return t;
}

// The meters of one side of the storage comparison, and the time of their next row.
struct Cycles {
    std::vector<TDevItem> items;
    QDateTime now;
    int cycle = 0;
    Cycles(const QString& prefix, int meters)
        : items(std::size_t(meters)), now(oledate::toDateTime(oledate::fromParts(2026, 3, 1))) {
        for (int m = 0; m < meters; ++m)
            items[std::size_t(m)].DevNumber = prefix + QString::number(m);
    }
    // One cycle's storage steps, a minute after the last, in seconds: the current values alone,
    // or the whole turn as the poll runs it (the current values, the archives' resume points and
    // walk, and the archive records read, which are none but once an hour the hour just ended).
    double run(Database& db, LogSink& log, bool archives) {
        const QDateTime last = now;
        now = now.addSecs(60);
        ++cycle;
        std::vector<std::uint8_t> image = bench::EmptyArchive();
        if (now.time().hour() != last.time().hour())
            bench::PutArchiveRecord(image, kHourlyRingFirst, oledate::fromDateTime(last), cycle);
        const auto t0 = std::chrono::steady_clock::now();
        for (TDevItem& slot : items) {
            slot.Gplus = float(cycle % 17);
            slot.Vplus = float(cycle);
            storage::StoreCurrentValues(db, slot, log, now, false);
            if (!archives) continue;
            storage::FindResumePoints(db, slot, false, false, log);
            storage::LoadWalkGaps(db, slot.DevNumber);
            storage::StoreArchives(db, slot.DevNumber, image.data(), false, log);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What keeping the summaries adds to the storage steps of a cycle of 200 meters: the same
// cycles stored into meters with and without summaries, taken in turns so that the machine's
// noise falls on both alike, after a first cycle that prepares every statement (a station
// does that once in months). Rows run on past hour ends, so the hours' summaries are written.
// `archives`: the whole turn, else the current values' step alone.
void storageCost(Database& db, const std::string& store, bool archives, int rounds) {
    const int meters = 200;
    if (bench::quick()) rounds = 5;
    static int sets = 0;
    const QString tag = QStringLiteral("C%1_").arg(++sets);
    for (int m = 0; m < meters; ++m)
        for (const QString& side : {QStringLiteral("P"), QStringLiteral("Q")}) {
            const QString n = tag + side + QString::number(m);
            db.ExecuteStatement(schema::CreateCurrentTable(n));
            db.ExecuteStatement(schema::CreateHourlyTable(n));
            if (side == QLatin1String("Q")) summaries::Prepare(db, n);
        }
    bench::QuietLog log;
    Cycles without(tag + QStringLiteral("P"), meters), with(tag + QStringLiteral("Q"), meters);
    without.run(db, log, archives);
    with.run(db, log, archives);
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        // Each side first in every other round: the first of a pair pays for what the machine
        // did just before.
        if (r % 2 == 0) b.push_back(with.run(db, log, archives));
        a.push_back(without.run(db, log, archives));
        if (r % 2 != 0) b.push_back(with.run(db, log, archives));
    }
    const double plain = median(a), kept = median(b);
    const std::string name =
        "summaries." + store +
        (archives ? ".cycle_storage_200_meters" : ".current_values_200_meters");
    bench::print(name, kept * 1000, "ms");
    bench::print(name + ".reference_without_summaries", plain * 1000, "ms");
    bench::print(name + ".added", (kept / plain - 1) * 100, "%");
    if (archives) bench::print(name + ".added.goal", 10, "%");
}

// A durable commit waits for the disk, so fewer rounds of it (its noise is the disk's).
void storageCosts(Database& db, const std::string& store, int rounds = 150) {
    storageCost(db, store, true, rounds);
    storageCost(db, store, false, rounds);
}

void windowFigures(Database& db, int rows, const char* store) {
    const std::string name = std::string("summaries.") + store + ".graphs_" + std::to_string(rows) +
                             "_rows.load_first_draw";
    series::Request request{
        QStringLiteral("Y"),
        {series::Value::G, series::Value::V, series::Value::Vplus, series::Value::Vminus},
        kStart - 1,
        kStart + rows / 1440.0 + 1,
        1100};
    std::size_t points = 0;
    const double query =
        bench::medianSeconds(5, [&] { points = series::Query(db, request).stamps.size(); });
    bench::print(std::string("summaries.") + store + ".series_query_whole_period_" +
                     std::to_string(points) + "_points",
                 query * 1000, "ms");
    bool hourly = false;
    const double fromSummaries = windowLoad(db, rows, 5, &hourly);
    if (!hourly) std::fprintf(stderr, "bench_summaries: the window did not use the summaries\n");
    summaries::Reset(db, QStringLiteral("Y"));  // the window falls back to the raw rows
    bool raw = true;
    const double fromRows = windowLoad(db, rows, 1, &raw);
    bench::print(name, fromSummaries * 1000, "ms");
    bench::print(name + ".goal", 200, "ms");
    bench::print(name + ".reference_raw_rows", fromRows * 1000, "ms");
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rows = rowCount();

    // The file.
    QTemporaryDir dir;
    Database file;
    file.open(dir.filePath(QStringLiteral("base.mdb")));
    file.ExecuteStatement(schema::CreateCurrentTable(QStringLiteral("Y")));
    fillFile(file.path(), rows);
    double built = 0;
    const double buildTime = bench::medianSeconds(3, [&] {
        summaries::Drop(file, QStringLiteral("Y"));
        built = double(summaries::Build(file, QStringLiteral("Y")).rows);
    });
    bench::print("summaries.file.build_rows_per_second", built / buildTime, "rows/s");
    bench::print("summaries.file.build_rows_per_second.goal", 1000000, "rows/s");
    windowFigures(file, rows, "file");
    storageCosts(file, "file", 600);  // the file's cycles are short: more of them

    // The server.
    const PgTestServer::Own pg(QStringLiteral("bench-sum"));
    if (!pg.started()) {
        std::fprintf(stderr, "bench_summaries: the local server did not start: %s\n",
                     qPrintable(pg.error()));
        return 1;
    }
    Database server;
    QString error;
    if (!server.openServer(PgTestServer::settingsFor(pg.dir(), QStringLiteral("postgres")),
                           QString(), &error)) {
        std::fprintf(stderr, "bench_summaries: %s\n", qPrintable(error));
        return 1;
    }
    const std::string conninfo =
        "host=" + pg.dir().toStdString() + " dbname=postgres user=postgres";
    PGconn* raw = PQconnectdb(conninfo.c_str());
    server.ExecuteStatement(schema::CreateCurrentTable(QStringLiteral("Y")));
    fillServer(raw, rows);
    QElapsedTimer t;
    t.start();
    const auto onServer = summaries::Build(server, QStringLiteral("Y"));
    bench::print("summaries.server.build_rows_per_second",
                 double(onServer.rows) / (double(t.nsecsElapsed()) / 1e9), "rows/s");
    windowFigures(server, rows, "server");
    storageCosts(server, "server");
    // The same on a server that makes every commit durable, as a station's server does (the
    // throwaway one above writes nothing through to the disk).
    qputenv("ULM_PG_DURABLE", "1");
    const PgTestServer::Own durablePg(QStringLiteral("bench-sum-durable"));
    if (!durablePg.started()) {
        std::fprintf(stderr, "bench_summaries: the durable local server did not start: %s\n",
                     qPrintable(durablePg.error()));
        return 1;
    }
    Database durable;
    if (!durable.openServer(PgTestServer::settingsFor(durablePg.dir(), QStringLiteral("postgres")),
                            QString(), &error)) {
        std::fprintf(stderr, "bench_summaries: %s\n", qPrintable(error));
        return 1;
    }
    storageCosts(durable, "server_durable", 30);
    PQfinish(raw);
    return onServer.ok ? 0 : 1;
}
