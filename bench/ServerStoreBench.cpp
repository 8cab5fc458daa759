// Database server speed, on a throwaway local server (tests/pg/pg-server): storing one turn of
// 1,446 hourly archive records through the program's store against a raw libpq client storing
// the same rows its fastest way (COPY in one transaction); reading 1,000,000 current-value rows
// for a graph against raw libpq reading the same query in binary; and the graphs window's load,
// fill and first draw of those rows from the server.
#include <libpq-fe.h>
#include <qcustomplot.h>
#include <QApplication>
#include <QProcess>
#include <cstring>
#include <vector>

#include "ArchiveImage.h"
#include "BenchUtil.h"
#include "ServerRows.h"
#include "core/IniFile.h"
#include "core/OleDate.h"
#include "core/Settings.h"
#include "devices/DeviceTable.h"
#include "devices/ValueDecoding.h"
#include "graphs/TGraphFrm.h"
#include "pg/PgTestServer.h"
#include "polling/StorageSteps.h"
#include "store/Database.h"
#include "store/Schema.h"
#include "store/postgres/PgDialect.h"

namespace {

// libpq's binary results carry float8 in network (big-endian) byte order; the bytes are shifted
// into a 64-bit integer most-significant first, then copied bit for bit into a double. Example: 3F
// F0 00 00 00 00 00 00 gives 1.0.
double bigEndianDouble(const char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

long long bigEndianInt64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return static_cast<long long>(v);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before QApplication is built, so the graphs window can be shown and drawn without a
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const PgTestServer::Own pg(QStringLiteral("bench"));
    if (!pg.started()) {
        std::fprintf(stderr, "bench_server_store: the local server did not start: %s\n",
                     qPrintable(pg.error()));
        return 1;
    }
    // The server's folder; it serves as the socket directory for both clients below.
    const QString& dir = pg.dir();
    Database db;
    QString error;
    if (!db.openServer(PgTestServer::settingsFor(dir, QStringLiteral("postgres")), QString(),
                       &error)) {
        std::fprintf(stderr, "bench_server_store: %s\n", qPrintable(error));
        return 1;
    }
    // A host that is a directory path makes libpq connect through the Unix-domain socket there, to
    // the same database the program's store opened.
    const std::string conninfo = "host=" + dir.toStdString() + " dbname=postgres user=postgres";
    PGconn* raw = PQconnectdb(conninfo.c_str());

    const auto image = bench::FullArchive(oledate::fromParts(2026, 12, 1, 23), false);
    // One counter shared by both timed loops gives every repetition a fresh table: S0–S8 for the
    // program's store, then R9–R17 for the raw client.
    int run = 0;
    const double ours = bench::medianSeconds(9, [&] {
        const QString n = QStringLiteral("S%1").arg(run++);
        db.ExecuteStatement(schema::CreateHourlyTable(n));
        storage::StoreRing(db, n, QStringLiteral("_H"), image.data(), kHourlyRingFirst,
                           kHourlyRecords);
    });
    const double reference = bench::medianSeconds(9, [&] {
        // Double quotes keep the mixed-case name as written on the server.
        const std::string table = "\"R" + std::to_string(run++) + "_H\"";
        bench::ServerExec(
            raw, "CREATE TABLE " + table +
                     " (StatDate timestamp PRIMARY KEY, Vplus double precision DEFAULT 0, Vminus "
                     "double precision DEFAULT 0, Twork double precision DEFAULT 0, Tmin double "
                     "precision DEFAULT 0, Tmax double precision DEFAULT 0, Ttn double precision "
                     "DEFAULT 0, EVENTS smallint DEFAULT 0)");
        bench::ServerExec(raw, "BEGIN");
        bench::ServerExec(raw, "COPY " + table + " FROM STDIN");
        std::string rows;
        char line[256];
        // Records are 32 bytes apart in the ring, starting at kHourlyRingFirst.
        for (int k = 0; k < kHourlyRecords; ++k) {
            const auto r = DecodeArchiveRecord(image.data(), kHourlyRingFirst + 32u * k);
            // Records that do not decode are left out, as well as not being written.
            if (!r) continue;
            // COPY's text format: tab-separated fields in the table's column order, one row per
            // line.
            const int len =
                std::snprintf(line, sizeof line, "%s\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%d\n",
                              pgdialect::TimestampText(r->StatDate).toLatin1().constData(),
                              r->Vplus, r->Vminus, r->Twork, r->Tmin, r->Tmax, r->Ttn, r->EVENTS);
            rows.append(line, std::size_t(len));
        }
        // The whole batch goes in one put; the COPY's result must be collected before COMMIT can
        // run on this connection.
        PQputCopyData(raw, rows.data(), int(rows.size()));
        PQputCopyEnd(raw, nullptr);
        PQclear(PQgetResult(raw));
        bench::ServerExec(raw, "COMMIT");
    });
    bench::print("server_store.archive_turn_1446_records", ours * 1000, "ms");
    bench::print("server_store.archive_turn_1446_records.reference_raw_libpq_copy",
                 reference * 1000, "ms");
    // Above 1 means the program's store is slower than the raw COPY.
    bench::print("server_store.archive_turn_1446_records.ratio_to_reference", ours / reference,
                 "x");

    // 1,000,000 rows of a current-values table, one every 10 s.
    db.ExecuteStatement(schema::CreateCurrentTable("G"));
    const double t0 = oledate::fromParts(2026, 1, 1);
    double volume = 0;
    // Rows are 10 s apart (10/86400 of a day); g = 5·sin(i/500) + 1 swings between −4 and 6, and
    // volume only grows on positive steps, by g/360 each.
    bench::CopyCurrentRows(raw, "\"G_T\"", 1000000,
                           [&](int i, double* stamp, double* g, double* v) {
                               *stamp = t0 + i * 10 / 86400.0;
                               *g = 5 * std::sin(i / 500.0) + 1;
                               volume += *g > 0 ? *g / 360 : 0;
                               *v = volume;
                           });
    // Written with backticks and named parameters, as for the file store, and run through the
    // program's store.
    const QString query = QStringLiteral(
        "SELECT QueryDate, Gplus, Gminus, Vplus, Vminus FROM `G_T` WHERE QueryDate BETWEEN "
        ":FromDate AND :ToDate ORDER BY QueryDate");
    // The bounds enclose every row: the last stamp is t0 + 10⁷ s, about 115.7 days after t0.
    const double from = oledate::fromParts(2025, 1, 1), to = oledate::fromParts(2027, 1, 1);
    // Summing every value read, and using the sum in the exit code, keeps the reading loops from
    // being optimised away.
    double sink = 0;
    const double read = bench::medianSeconds(5, [&] {
        auto c = db.prepare(query);
        c->bindDouble(":FromDate", from);
        c->bindDouble(":ToDate", to);
        while (c->next())
            sink +=
                c->columnDouble(0) + c->columnDouble(1) - c->columnDouble(2) + c->columnDouble(3);
    });
    const double readRaw = bench::medianSeconds(5, [&] {
        const std::string a = pgdialect::TimestampText(from).toStdString(),
                          b = pgdialect::TimestampText(to).toStdString();
        const char* values[2] = {a.c_str(), b.c_str()};
        // The final 1 asks for binary results; the parameters go as text (null formats).
        PGresult* r = PQexecParams(raw,
                                   "SELECT QueryDate, Gplus, Gminus, Vplus, Vminus FROM \"G_T\" "
                                   "WHERE QueryDate BETWEEN $1 AND $2 ORDER BY QueryDate",
                                   2, nullptr, values, nullptr, nullptr, 1);
        for (int i = 0, n = PQntuples(r); i < n; ++i)
            sink += 36526 + bigEndianInt64(PQgetvalue(r, i, 0)) / 86400e6 +
                    bigEndianDouble(PQgetvalue(r, i, 1)) - bigEndianDouble(PQgetvalue(r, i, 2)) +
                    bigEndianDouble(PQgetvalue(r, i, 3));
        PQclear(r);
    });
    bench::print("server_store.read_1000000_rows", read * 1000, "ms");
    bench::print("server_store.read_1000000_rows.reference_raw_libpq", readRaw * 1000, "ms");
    bench::print("server_store.read_1000000_rows.ratio_to_reference", read / readRaw, "x");

    Settings settings;
    DeviceTable devices;
    IniFile ini;
    bench::QuietLog log;
    TGraphFrm window(db, devices, settings, ini, log);
    window.resize(1200, 800);
    window.show();
    // G is the prefix of the G_T table filled above.
    window.deviceBox()->setEditText(QStringLiteral("G"));
    // The interval pads the 1,000,000 rows (about 115.74 days from t0) by a day at each end.
    window.setInterval(t0 - 1, t0 + 1000000 * 10 / 86400.0 + 1);
    QCustomPlot* plot = window.chart();
    const double first = bench::medianSeconds(3, [&] {
        window.LoadGraph();
        // The immediate replot makes each timed run include the first draw, not just the load and
        // fill.
        plot->replot(QCustomPlot::rpImmediateRefresh);
    });
    bench::print("server_store.graphs_1000000_rows.load_fill_first_draw", first * 1000, "ms");
    // The goal is printed as a fixed figure beside the measurement; nothing is checked against it.
    bench::print("server_store.graphs_1000000_rows.load_fill_first_draw.goal", 1500, "ms");
    PQfinish(raw);
    // Returns 0 unless the sum happens to equal 42.
    return sink == 42 ? 1 : 0;
}
