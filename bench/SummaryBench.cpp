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
#include <cmath>
#include <memory>

#include "BenchUtil.h"
#include "core/IniFile.h"
#include "core/OleDate.h"
#include "core/Settings.h"
#include "devices/DeviceTable.h"
#include "devices/TDevItem.h"
#include "graphs/TGraphFrm.h"
#include "polling/StorageSteps.h"
#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"
#include "store/SeriesQuery.h"
#include "store/postgres/PgDialect.h"

namespace {

const QString kScript = QStringLiteral(ULM_SOURCE_DIR "/tests/pg/pg-server");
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

void exec(PGconn* c, const std::string& sql) {
    PQclear(PQexec(c, sql.c_str()));
}

void fillServer(PGconn* raw, int rows) {
    exec(raw, "BEGIN");
    exec(raw, "COPY \"Y_T\" (QueryDate, Gplus, Gminus, Vplus, Vminus) FROM STDIN");
    std::string text;
    char line[160];
    for (int i = 0; i < rows; ++i) {
        double g, v;
        rowValues(i, &g, &v);
        const int len =
            std::snprintf(line, sizeof line, "%s\t%.4f\t%.4f\t%.4f\t0\n",
                          pgdialect::TimestampText(kStart + i / 1440.0).toLatin1().constData(),
                          g > 0 ? g : 0, g > 0 ? 0 : -g, v);
        text.append(line, std::size_t(len));
        if (text.size() > (1 << 20)) {
            PQputCopyData(raw, text.data(), int(text.size()));
            text.clear();
        }
    }
    PQputCopyData(raw, text.data(), int(text.size()));
    PQputCopyEnd(raw, nullptr);
    PQclear(PQgetResult(raw));
    exec(raw, "COMMIT");
    exec(raw, "VACUUM ANALYZE \"Y_T\"");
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

// One cycle's storage steps of `meters` meters, in seconds per cycle (median of 5 runs of
// `cycles` cycles).
double cycleStorage(Database& db, int meters, int cycles, const QString& prefix) {
    std::vector<TDevItem> items(static_cast<std::size_t>(meters));
    for (int m = 0; m < meters; ++m) items[std::size_t(m)].DevNumber = prefix + QString::number(m);
    bench::QuietLog log;
    QDateTime now = oledate::toDateTime(oledate::fromParts(2026, 3, 1));
    return bench::medianSeconds(5,
                                [&] {
                                    for (int c = 0; c < cycles; ++c) {
                                        now = now.addSecs(60);
                                        for (TDevItem& slot : items) {
                                            slot.Gplus = float(c % 17);
                                            slot.Vplus = float(c);
                                            storage::StoreCurrentValues(db, slot, log, now, false);
                                        }
                                    }
                                }) /
           cycles;
}

// The same rows through one prepared statement per meter, kept from cycle to cycle: what the
// storage step costs when it keeps its statements (the engine then compiles the trigger once).
double cycleStoragePrepared(Database& db, int meters, int cycles, const QString& prefix) {
    std::vector<std::unique_ptr<SqlCursor>> inserts;
    for (int m = 0; m < meters; ++m)
        inserts.push_back(db.prepare(
            QStringLiteral("INSERT INTO ") + schema::TableName(prefix + QString::number(m), "_T") +
            QStringLiteral(" (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES (:d, :a, "
                           "0, :c, 0, 0)")));
    double now = oledate::fromParts(2026, 6, 1);
    return bench::medianSeconds(5,
                                [&] {
                                    for (int c = 0; c < cycles; ++c) {
                                        now += 1.0 / 1440;
                                        for (auto& insert : inserts) {
                                            insert->bindDouble(":d", now);
                                            insert->bindDouble(":a", c % 17);
                                            insert->bindDouble(":c", c);
                                            insert->run();
                                        }
                                    }
                                }) /
           cycles;
}

void storageCost(Database& db, const char* store) {
    const int meters = 200, cycles = bench::quick() ? 2 : 10;
    for (int m = 0; m < meters; ++m) {
        db.ExecuteStatement(schema::CreateCurrentTable(QStringLiteral("P%1").arg(m)));
        db.ExecuteStatement(schema::CreateCurrentTable(QStringLiteral("Q%1").arg(m)));
        summaries::Prepare(db, QStringLiteral("Q%1").arg(m));
    }
    const double without = cycleStorage(db, meters, cycles, QStringLiteral("P"));
    const double with = cycleStorage(db, meters, cycles, QStringLiteral("Q"));
    const std::string name = std::string("summaries.") + store + ".cycle_storage_200_meters";
    bench::print(name, with * 1000, "ms");
    bench::print(name + ".reference_without_summaries", without * 1000, "ms");
    bench::print(name + ".added", (with / without - 1) * 100, "%");
    bench::print(name + ".added.goal", 10, "%");
    const double preparedWithout = cycleStoragePrepared(db, meters, cycles, QStringLiteral("P"));
    const double preparedWith = cycleStoragePrepared(db, meters, cycles, QStringLiteral("Q"));
    bench::print(name + ".prepared", preparedWith * 1000, "ms");
    bench::print(name + ".prepared.reference_without_summaries", preparedWithout * 1000, "ms");
    bench::print(name + ".prepared.added", (preparedWith / preparedWithout - 1) * 100, "%");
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
    storageCost(file, "file");

    // The server.
    const QString pgDir =
        QStringLiteral("/tmp/ulm-pg-bench-sum-") + QString::number(app.applicationPid());
    if (QProcess::execute(kScript, {QStringLiteral("start"), pgDir}) != 0) {
        std::fprintf(stderr, "bench_summaries: the local server did not start\n");
        return 1;
    }
    struct Stop {
        QString dir;
        ~Stop() { QProcess::execute(kScript, {QStringLiteral("stop"), dir}); }
    } stop{pgDir};
    DatabaseSettings where;
    where.driver = QStringLiteral("PostgreSQL");
    where.host = pgDir;
    where.name = QStringLiteral("postgres");
    where.user = QStringLiteral("postgres");
    Database server;
    QString error;
    if (!server.openServer(where, QString(), &error)) {
        std::fprintf(stderr, "bench_summaries: %s\n", qPrintable(error));
        return 1;
    }
    const std::string conninfo = "host=" + pgDir.toStdString() + " dbname=postgres user=postgres";
    PGconn* raw = PQconnectdb(conninfo.c_str());
    server.ExecuteStatement(schema::CreateCurrentTable(QStringLiteral("Y")));
    fillServer(raw, rows);
    QElapsedTimer t;
    t.start();
    const auto onServer = summaries::Build(server, QStringLiteral("Y"));
    bench::print("summaries.server.build_rows_per_second",
                 double(onServer.rows) / (double(t.nsecsElapsed()) / 1e9), "rows/s");
    windowFigures(server, rows, "server");
    storageCost(server, "server");
    PQfinish(raw);
    return onServer.ok ? 0 : 1;
}
