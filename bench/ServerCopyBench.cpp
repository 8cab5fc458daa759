// The server store's long operations, on a throwaway local server (tests/pg/pg-server):
// --copy-store-to-server of 1,000,000 current-value rows from the file store (goal: under 20 s),
// and how long a station 20 ms (round trip) from its server takes to notice that the server is
// back when nothing is stored meanwhile (a slow meter), against the back-off's step at that time.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <cmath>

#include "BenchUtil.h"
#include "core/OleDate.h"
#include "pg/LatencyRelay.h"
#include "pg/PgTestServer.h"
#include "store/Database.h"
#include "store/Schema.h"
#include "store/postgres/ServerStore.h"

namespace {

// A file store holding `rows` current-value rows, one every 10 s.
bool fillFile(Database& file, int rows) {
    if (!file.ExecuteStatement(schema::CreateCurrentTable("C")) || !file.begin()) return false;
    auto insert = file.prepare(QStringLiteral(
        "INSERT INTO `C_T` (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES "
        "(:d, :gp, :gm, :vp, 0, 0)"));
    if (!insert) return false;
    const double t0 = oledate::fromParts(2026, 1, 1);
    double v = 0;
    for (int i = 0; i < rows; ++i) {
        const double g = 5 * std::sin(i / 500.0) + 1;
        v += g > 0 ? g / 360 : 0;
        insert->bindDouble(":d", t0 + i * 10 / 86400.0);
        insert->bindDouble(":gp", g > 0 ? g : 0);
        insert->bindDouble(":gm", g > 0 ? 0 : -g);
        insert->bindDouble(":vp", v);
        if (!insert->run()) return false;
    }
    insert.reset();
    return file.commit();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const PgTestServer::Own server(QStringLiteral("bench-copy"));
    if (!server.started()) {
        std::fprintf(stderr, "bench_server_copy: %s\n", qPrintable(server.error()));
        return 1;
    }
    QTemporaryDir folder;

    const int rows = bench::quick() ? 100000 : 1000000;
    Database file;
    if (!file.open(folder.filePath("base.mdb")) || !fillFile(file, rows)) {
        std::fprintf(stderr, "bench_server_copy: the file store was not filled\n");
        return 1;
    }
    Database target;
    if (!target.openServer(PgTestServer::freshDatabase(server.dir()), QString())) return 1;
    bool complete = false;
    const double copy = bench::medianSeconds(
        1, [&] { complete = serverstore::CopyStore(file, target, [](const QString&) {}); });
    if (!complete) {
        std::fprintf(stderr, "bench_server_copy: the copy was not complete\n");
        return 1;
    }
    bench::print(rows == 1000000 ? "server_copy.copy_1000000_rows" : "server_copy.copy_100000_rows",
                 copy, "s");
    bench::print("server_copy.copy_rows_per_second", rows / copy, "rows/s");
    target.close();

    // The station behind a relay adding 10 ms each way; the server away for a while, so that
    // the back-off has grown, then back.
    LatencyRelay relay(folder.path(), server.dir(), 10);
    DatabaseSettings where = PgTestServer::freshDatabase(server.dir());
    where.host = folder.path();
    Database station;
    if (!relay.ok() || !station.openServer(where, QString())) return 1;
    station.ExecuteStatement(schema::CreateCurrentTable("S"));
    PgTestServer::run(QStringLiteral("pause"), server.dir());
    station.TableNames();  // the station finds the server gone
    const int outageMs = bench::quick() ? 3000 : 10000;
    QElapsedTimer outage;
    outage.start();
    bench::waitFor([&] { return outage.elapsed() > outageMs; }, outageMs + 1000);
    PgTestServer::run(QStringLiteral("resume"), server.dir());
    const int step = station.server()->retryWait();
    QElapsedTimer back;
    back.start();
    if (!bench::waitFor([&] { return !station.isAway(); }, 120000)) {
        std::fprintf(stderr, "bench_server_copy: the station never noticed the server\n");
        return 1;
    }
    bench::print("server_store.notice_server_back_20ms_rtt", back.elapsed() / 1000.0, "s");
    bench::print("server_store.notice_server_back_20ms_rtt.reference_backoff_step", step / 1000.0,
                 "s");
    return 0;
}
