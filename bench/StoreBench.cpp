// Database speed: storing a full archive turn (1,446 records through the program's statements)
// against raw SQLite inserting the same rows in one transaction, and reading 1,000,000 current
// value rows over an interval (the graph query) against raw SQLite stepping the same query.
#include <sqlite3.h>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstring>
#include <vector>

#include "ArchiveImage.h"
#include "BenchUtil.h"
#include "core/OleDate.h"
#include "devices/ValueDecoding.h"
#include "polling/StorageSteps.h"
#include "store/Database.h"
#include "store/Schema.h"

// Times the program's archive storing and range reading against raw SQLite on the same base.mdb,
// then the start-up quick check of that file.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Database db;
    db.open(dir.filePath("base.mdb"));
    // One archive image serves every repetition, so each run stores identical records.
    const auto image = bench::FullArchive(oledate::fromParts(2026, 12, 1, 23));

    int run = 0;
    // Each of the 7 runs makes new S<n>_H and S<n>_D tables, so no run stores over another's rows.
    const double ours = bench::medianSeconds(7, [&] {
        const QString n = QStringLiteral("S%1").arg(run++);
        db.ExecuteStatement(schema::CreateHourlyTable(n));
        db.ExecuteStatement(schema::CreateDailyTable(n));
        storage::StoreRing(db, n, QStringLiteral("_H"), image.data(), kHourlyRingFirst,
                           kHourlyRecords);
        storage::StoreRing(db, n, QStringLiteral("_D"), image.data(), kDailyRingFirst,
                           kDailyRecords);
    });
    // The reference: the same rows through one prepared statement with bound values.
    sqlite3* raw = db.handle();
    // The raw handle of db itself, so the reference writes the same file with the same connection
    // settings; run keeps counting, so reference tables never collide with S tables.
    const double reference = bench::medianSeconds(7, [&] {
        const std::string n = "R" + std::to_string(run++);
        for (const char* suffix : {"_H", "_D"}) {
            // SQLite accepts backticks as identifier quotes, like the program's statements.
            const std::string table = "`" + n + suffix + "`";
            sqlite3_exec(raw,
                         ("CREATE TABLE " + table +
                          " ( StatDate DATETIME PRIMARY KEY, Vplus DOUBLE, Vminus DOUBLE, Twork "
                          "DOUBLE, Tmin DOUBLE, Tmax DOUBLE, Ttn DOUBLE, EVENTS BYTE)")
                             .c_str(),
                         nullptr, nullptr, nullptr);
            sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(raw, ("INSERT INTO " + table + " VALUES (?,?,?,?,?,?,?,?)").c_str(),
                               -1, &st, nullptr);
            // "_H" has 'H' at index 1, "_D" has 'D'.
            const bool hourly = suffix[1] == 'H';
            // Hourly rings hold kHourlyRecords records and daily rings kDailyRecords, each 32
            // bytes apart.
            for (int k = 0; k < (hourly ? kHourlyRecords : kDailyRecords); ++k) {
                const auto r = DecodeArchiveRecord(
                    image.data(), (hourly ? kHourlyRingFirst : kDailyRingFirst) + 32u * k);
                sqlite3_bind_double(st, 1, r->StatDate);
                sqlite3_bind_double(st, 2, r->Vplus);
                sqlite3_bind_double(st, 3, r->Vminus);
                sqlite3_bind_double(st, 4, r->Twork);
                sqlite3_bind_double(st, 5, r->Tmin);
                sqlite3_bind_double(st, 6, r->Tmax);
                sqlite3_bind_double(st, 7, r->Ttn);
                sqlite3_bind_int(st, 8, r->EVENTS);
                sqlite3_step(st);
                // Resetting lets the one prepared statement take the next row's bindings.
                sqlite3_reset(st);
            }
            sqlite3_finalize(st);
            sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        }
    });
    bench::print("store.archive_turn_1446_records", ours * 1000, "ms");
    bench::print("store.archive_turn_1446_records.reference_raw_sqlite", reference * 1000, "ms");
    bench::print("store.archive_turn_1446_records.ratio_to_reference", ours / reference, "x");

    // 1,000,000 rows of a current-values table, one every 10 s.
    db.ExecuteStatement(schema::CreateCurrentTable("G"));
    // db.begin opens a transaction on the same connection, so the raw inserts below fall inside it
    // until db.commit.
    db.begin();
    {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            raw, "INSERT INTO `G_T` (QueryDate, Gplus, Gminus, Vplus, Vminus) VALUES (?,?,?,?,?)",
            -1, &st, nullptr);
        const double t0 = oledate::fromParts(2026, 1, 1);
        for (int i = 0; i < 1000000; ++i) {
            // Stamps are 10 s apart, as 10/86400 of a day.
            sqlite3_bind_double(st, 1, t0 + i * 10 / 86400.0);
            // Gplus cycles 0 to 12 and Vplus grows by 0.01 per row, so the values differ without a
            // costly formula.
            sqlite3_bind_double(st, 2, i % 13);
            sqlite3_bind_double(st, 3, 0);
            sqlite3_bind_double(st, 4, i * 0.01);
            sqlite3_bind_double(st, 5, 0);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
    }
    db.commit();
    const QString query = QStringLiteral(
        "SELECT QueryDate, Gplus, Gminus, Vplus, Vminus FROM `G_T` WHERE QueryDate BETWEEN "
        ":FromDate AND :ToDate ORDER BY QueryDate");
    const double from = oledate::fromParts(2025, 1, 1), to = oledate::fromParts(2027, 1, 1);
    double sink = 0;
    // The program's prepared cursor, with named bounds 2025–2027 that enclose every row.
    const double read = bench::medianSeconds(5, [&] {
        auto c = db.prepare(query);
        c->bindDouble(":FromDate", from);
        c->bindDouble(":ToDate", to);
        while (c->next())
            sink +=
                c->columnDouble(0) + c->columnDouble(1) - c->columnDouble(2) + c->columnDouble(3);
    });
    // Reference: the same query prepared, bound and stepped directly, including the preparation
    // cost each run.
    const double readRaw = bench::medianSeconds(5, [&] {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw,
                           "SELECT QueryDate, Gplus, Gminus, Vplus, Vminus FROM `G_T` WHERE "
                           "QueryDate BETWEEN ?1 AND ?2 ORDER BY QueryDate",
                           -1, &st, nullptr);
        sqlite3_bind_double(st, 1, from);
        sqlite3_bind_double(st, 2, to);
        while (sqlite3_step(st) == SQLITE_ROW)
            sink += sqlite3_column_double(st, 0) + sqlite3_column_double(st, 1) -
                    sqlite3_column_double(st, 2) + sqlite3_column_double(st, 3);
        sqlite3_finalize(st);
    });
    bench::print("store.read_1000000_rows", read * 1000, "ms");
    bench::print("store.read_1000000_rows.reference_raw_sqlite", readRaw * 1000, "ms");
    bench::print("store.read_1000000_rows.ratio_to_reference", read / readRaw, "x");

    // The start-up check of base.mdb: the engine's quick check over the file as it stands (here
    // the file of the runs above, warm in the page cache), given per gigabyte.
    db.ExecuteStatement(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    // Taken after the checkpoint, the size includes the pages moved in from the write-ahead log.
    const double bytes = double(QFileInfo(dir.filePath("base.mdb")).size());
    const double check = bench::medianSeconds(3, [&] {
        QString problem;
        // A failed check adds to sink, which keeps the timed call's result in use.
        if (!Database::isDatabaseFile(dir.filePath("base.mdb"), &problem)) sink += 1;
    });
    // Seconds per gigabyte: e.g. a 0.2 s check of a 0.5e9-byte file prints 0.4.
    bench::print("store.startup_quick_check_per_gb", check / (bytes / 1e9), "s");
    // The sink feeds the exit code; 0 unless it equals 42.
    return sink == 42 ? 1 : 0;
}
