// Report speed: from the query to the saved workbook, without printing, for one device and for
// twenty, daily and hourly.
#include <QCoreApplication>
#include <QTemporaryDir>

#include "BenchUtil.h"
#include "core/LogSink.h"
#include "core/OleDate.h"
#include "devices/TDevItem.h"
#include "link/Tmod07.h"
#include "reports/ReportBuilder.h"
#include "store/Database.h"
#include "store/Schema.h"

// Builds twenty devices with forty days of hourly and daily rows in one temporary file store, then
// times MakeReport for the first device alone and for all twenty, once for the daily report and
// once for the hourly one.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Database db;
    db.open(dir.filePath("base.mdb"));
    // Twenty device slots; slot i is named R<i> below, matching the prefix of its R<i>_H and
    // R<i>_D tables.
    std::vector<TDevItem> devices(20);
    const double today = oledate::fromParts(2026, 12, 1);
    for (int i = 0; i < 20; ++i) {
        const QString n = QStringLiteral("R%1").arg(i);
        db.ExecuteStatement(schema::CreateHourlyTable(n));
        db.ExecuteStatement(schema::CreateDailyTable(n));
        db.begin();
        // 24 × 40 = 960 hourly rows from today − 39 onwards: h = 959 gives today − 39 + 39.958, so
        // the last row falls in the last hour of today.
        for (int h = 0; h < 24 * 40; ++h)
            db.ExecuteStatement(
                QStringLiteral("INSERT INTO `%1_H` (StatDate, Vplus, Twork) VALUES (%2, %3, %4)")
                    .arg(n)
                    .arg(today - 39 + h / 24.0, 0, 'g', 17)
                    .arg(h * 1.5)
                    .arg(h));
        // Forty daily rows, one per day from today − 39 to today.
        for (int d = 0; d < 40; ++d)
            db.ExecuteStatement(
                QStringLiteral("INSERT INTO `%1_D` (StatDate, Vplus, Twork) VALUES (%2, %3, %4)")
                    .arg(n)
                    .arg(today - 39 + d)
                    .arg(d * 36.0)
                    .arg(d * 24));
        db.commit();
        devices[std::size_t(i)].InUse = true;
        devices[std::size_t(i)].DevNumber = n;
        devices[std::size_t(i)].ConfigRead = true;
    }
    bench::QuietLog log;
    Tmod07 link;
    for (bool daily : {true, false}) {
        // The daily report spans today − 30 to today and the hourly one today − 1 to today, so
        // both lie inside the forty days of rows.
        const reports::ReportRequest request{daily, daily ? today - 30 : today - 1, today, false};
        const double one = bench::medianSeconds(
            9, [&] { reports::MakeReport(db, devices[0], link, request, dir.path(), log); });
        const double twenty = bench::medianSeconds(3, [&] {
            for (auto& slot : devices)
                reports::MakeReport(db, slot, link, request, dir.path(), log);
        });
        const std::string kind = daily ? "daily" : "hourly";
        bench::print("reports." + kind + ".one_device", one * 1000, "ms");
        bench::print("reports." + kind + ".twenty_devices", twenty * 1000, "ms");
        // The per-device figure divides the twenty-device median by 20.
        bench::print("reports." + kind + ".per_device_of_twenty", twenty / 20 * 1000, "ms");
    }
    return 0;
}
