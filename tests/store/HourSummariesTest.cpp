#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <functional>
#include <thread>

#include "StoreFixture.h"
#include "SummaryCheck.h"

#include "core/OleDate.h"
#include "polling/StorageSteps.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"
#include "store/SeriesQuery.h"
#include "store/postgres/ServerStore.h"

namespace {

const QString kMeter = QStringLiteral("M 1");
const double kEver[2] = {-600000, 2900000};  // years 257 to 9839

class HourSummaries : public BothStores {
protected:
    void createMeter(const QString& n = kMeter) { exec(schema::CreateCurrentTable(n)); }
    // One row as the poll's storage step writes it.
    void store(double stamp, float gplus, float gminus, float vplus, float vminus,
               const QString& n = kMeter) {
        exec(storage::CurrentValuesStatement(n, gplus, gminus, vplus, vminus, false,
                                             oledate::toDateTime(stamp)));
    }
    // `count` rows from `first`, `stepMinutes` apart, in one transaction, values varying.
    void storeMany(double first, int count, double stepMinutes, const QString& n = kMeter) {
        ASSERT_TRUE(m_db.begin());
        auto insert = m_db.prepare(
            QStringLiteral("INSERT INTO ") + schema::TableName(n, "_T") +
            QStringLiteral(
                " (QueryDate, Gplus, Gminus, Vplus, Vminus) VALUES (:d, :a, :b, :c, :e)"));
        ASSERT_TRUE(insert);
        for (int k = 0; k < count; ++k) {
            // A whole second: the server keeps milliseconds, the file the number itself.
            const double stamp = first + std::round(k * stepMinutes * 60) / 86400.0;
            insert->bindDouble(":d", stamp);
            insert->bindDouble(":a", (k * 37 % 101) * 0.5);
            insert->bindDouble(":b", (k * 11 % 7) * 0.25);
            insert->bindDouble(":c", 1000 + k * 0.125);
            insert->bindDouble(":e", k % 13 == 0 ? 3.0 : 0.0);
            SqlError e;
            ASSERT_TRUE(insert->run(&e)) << e.message.toStdString();
        }
        ASSERT_TRUE(m_db.commit());
    }
    // A few rows that try the edges of an hour: its first and last second, one stored later
    // than a newer one, and a repeated stamp (refused by the key, so not counted).
    void storeEdgeRows() {
        const double hour = oledate::fromParts(2025, 6, 1, 10);
        store(hour + 30.0 / 1440, 5, 0, 100, 1);
        store(hour, 7, 0, 99, 1);                     // 10:00:00, stored after 10:30
        store(hour + 3599.0 / 86400, -2, 1, 101, 1);  // 10:59:59
        store(hour + 3600.0 / 86400, 4, 0, 102, 1);   // 11:00:00
        store(hour - 1.0 / 86400, 9, 2, 98, 1);       // 09:59:59
        SqlError e;
        EXPECT_FALSE(
            m_db.ExecuteStatement(storage::CurrentValuesStatement(kMeter, 50, 50, 50, 50, false,
                                                                  oledate::toDateTime(hour)),
                                  &e));
    }
    std::vector<summaries::Hour> storedHours(const QString& n = kMeter) {
        std::vector<summaries::Hour> hours;
        EXPECT_TRUE(summaries::ReadHours(m_db, n, kEver[0], kEver[1], &hours));
        return hours;
    }
};

struct Path {
    const char* name;
    std::function<void()> run;
};

// Every way rows come to a meter ends in the same summaries: those of its raw rows.
TEST_P(HourSummaries, everyPathEndsInTheSummariesOfTheRawRows) {
    const double start = oledate::fromParts(2026, 1, 1);
    const std::vector<Path> paths = {
        {"keptByEveryInsert",
         [&] {
             ASSERT_TRUE(summaries::Prepare(m_db, kMeter));
             EXPECT_EQ(summaries::StateOf(m_db, kMeter), summaries::State::Complete);
             storeEdgeRows();
             storeMany(start, 500, 7);
         }},
        {"builtForRowsStoredBefore",
         [&] {
             storeEdgeRows();
             storeMany(start, 500, 7);
             EXPECT_EQ(summaries::StateOf(m_db, kMeter), summaries::State::Missing);
             EXPECT_EQ(summaries::MetersWithoutSummaries(m_db), QStringList{kMeter});
             const auto built = summaries::Build(m_db, kMeter);
             EXPECT_TRUE(built.ok) << built.error.toStdString();
             EXPECT_EQ(built.rows, 505);
         }},
        {"rowsArrivingBeforeTheBuild",
         [&] {
             storeMany(start, 300, 7);
             ASSERT_TRUE(summaries::Prepare(m_db, kMeter));
             EXPECT_EQ(summaries::StateOf(m_db, kMeter), summaries::State::Partial);
             storeMany(start + 300 * 7.0 / 1440, 200, 7);  // into the last hour and after
             storeEdgeRows();
             EXPECT_TRUE(summaries::Build(m_db, kMeter).ok);
         }},
        {"stoppedBuildGoesOn",
         [&] {
             storeMany(start, 3000, 60);  // four months: several build transactions
             int calls = 0;
             const auto stopped =
                 summaries::Build(m_db, kMeter, [&](std::int64_t) { return ++calls < 2; });
             EXPECT_TRUE(stopped.cancelled);
             EXPECT_EQ(stopped.rows, 1440);
             EXPECT_EQ(summaries::StateOf(m_db, kMeter), summaries::State::Partial);
             storeEdgeRows();  // rows of hours built already and of hours still to come
             storeMany(start + 3000.0 / 24, 10, 60);
             const auto rest = summaries::Build(m_db, kMeter);
             EXPECT_TRUE(rest.ok && !rest.cancelled);
         }},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        for (const QString& n : m_db.TableNames())
            if (n.endsWith("_T")) removal::DropDeviceTables(m_db, n.chopped(2));
        createMeter();
        path.run();
        EXPECT_EQ(summaries::StateOf(m_db, kMeter), summaries::State::Complete);
        EXPECT_TRUE(summaries::MetersWithoutSummaries(m_db).isEmpty());
        ExpectSummariesMatchRawRows(m_db, kMeter);
        // A build of complete summaries changes nothing.
        const auto before = storedHours();
        const auto again = summaries::Build(m_db, kMeter);
        EXPECT_TRUE(again.ok && again.alreadyComplete);
        EXPECT_EQ(again.rows, 0);
        EXPECT_EQ(storedHours(), before);
    }
}

// The store itself keeps every hour but the newest one summarised, whatever order the rows
// come in: an hour is summarised when a row of a later hour arrives, and again when a late row
// comes into it. The newest hour is the readers' to summarise.
TEST_P(HourSummaries, theStoreSummarisesEveryClosedHourItself) {
    const double h = oledate::fromParts(2026, 3, 1, 10);
    const double minute = 1.0 / 1440, second = 1.0 / 86400;
    struct Case {
        const char* name;
        std::vector<double> stamps;  // in the order they are stored
    };
    const std::vector<Case> cases = {
        {"inOrderOverFourHours", {}},
        {"lateRowsIntoClosedHours",
         {h, h + 61 * minute, h + 125 * minute, h + 5 * minute, h + 70 * minute, h + 2 * second}},
        {"rowsFillingAGap",
         {h, h + 300 * minute, h + 130 * minute, h + 190 * minute, h + 131 * minute}},
        {"aRowBeforeEveryOther", {h + 100 * minute, h + 200 * minute, h - 600 * minute}},
        {"hourEdges", {h + 3599 * second, h + 3600 * second, h - second, h, h + 7199 * second}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removal::DropDeviceTables(m_db, kMeter);
        createMeter();
        ASSERT_TRUE(summaries::Prepare(m_db, kMeter));
        std::vector<double> stamps = c.stamps;
        if (stamps.empty())
            for (int k = 0; k < 240; ++k) stamps.push_back(h + k * minute);
        for (std::size_t k = 0; k < stamps.size(); ++k)
            store(stamps[k], float(k % 9) - 3, float(k % 4), 500 + float(k), float(k % 2));
        ExpectSummariesMatchRawRows(m_db, kMeter);
        std::vector<summaries::Hour> closed = HoursFromRawRows(m_db, kMeter);
        closed.pop_back();
        std::vector<summaries::Hour> stored = StoredSummaryRows(m_db, kMeter);
        ASSERT_GE(stored.size(), closed.size());
        stored.resize(closed.size());
        ExpectSameHours(stored, closed, kMeter);
    }
}

TEST_P(HourSummaries, emptyingAndRemovingAMeterTakeItsSummaries) {
    createMeter();
    createMeter("M 2");
    ASSERT_TRUE(summaries::Prepare(m_db, kMeter));
    ASSERT_TRUE(summaries::Prepare(m_db, "M 2"));
    storeMany(oledate::fromParts(2026, 5, 1), 100, 5);
    storeMany(oledate::fromParts(2026, 5, 1), 100, 5, "M 2");

    removal::EmptyDeviceTables(m_db, kMeter);
    EXPECT_TRUE(storedHours().empty());
    EXPECT_EQ(summaries::StateOf(m_db, kMeter), summaries::State::Complete);

    removal::DropDeviceTables(m_db, kMeter);
    EXPECT_FALSE(m_db.TableNames().contains(kMeter + "_S"));
    EXPECT_EQ(summaries::StateOf(m_db, kMeter), summaries::State::Missing);
    EXPECT_EQ(scalar("SELECT count(*) FROM `HourSummaryBuilds` WHERE DevNumber = 'M 1'"), 0);
    EXPECT_EQ(summaries::MetersWithCurrentValues(m_db), QStringList{"M 2"});
    ExpectSummariesMatchRawRows(m_db, "M 2");  // the other meter keeps its own

    // The number can be used again from scratch.
    createMeter();
    ASSERT_TRUE(summaries::Prepare(m_db, kMeter));
    storeMany(oledate::fromParts(2026, 6, 1), 30, 5);
    ExpectSummariesMatchRawRows(m_db, kMeter);
    EXPECT_EQ(storedHours().front().rows, 12);
}

// A summary table dropped by hand leaves a trigger without its table: the next preparation (at
// the start of polling) makes both again, and the build then completes them.
TEST_P(HourSummaries, aSummaryTableDroppedByHandIsMadeAgain) {
    createMeter();
    ASSERT_TRUE(summaries::Prepare(m_db, kMeter));
    storeMany(oledate::fromParts(2026, 7, 1), 100, 5);
    exec("DROP TABLE `M 1_S`");
    SqlError e;
    ASSERT_TRUE(summaries::Prepare(m_db, kMeter, &e)) << e.message.toStdString();
    EXPECT_EQ(summaries::StateOf(m_db, kMeter), summaries::State::Partial);
    storeMany(oledate::fromParts(2026, 7, 2), 100, 5);
    EXPECT_TRUE(summaries::Build(m_db, kMeter).ok);
    ExpectSummariesMatchRawRows(m_db, kMeter);
}

// The reader gets raw rows below two rows per point, hourly bands from there on, and every raw
// value lies in the band of its hour.
TEST_P(HourSummaries, seriesQuerySwitchesAtTwoRowsPerPoint) {
    createMeter();
    ASSERT_TRUE(summaries::Prepare(m_db, kMeter));
    const double from = oledate::fromParts(2026, 2, 1);
    storeMany(from, 600, 1);  // ten hours of one-minute rows
    const double to = from + 10.0 / 24;
    series::Request r{
        kMeter,
        {series::Value::Gplus, series::Value::G, series::Value::V, series::Value::Vminus},
        from,
        to,
        300};
    const series::Series hourly = series::Query(m_db, r);
    ASSERT_TRUE(hourly.error.isEmpty()) << hourly.error.toStdString();
    EXPECT_EQ(hourly.rowsInInterval, 600);
    EXPECT_EQ(hourly.resolution, series::Resolution::Hourly);
    ASSERT_EQ(hourly.stamps.size(), 10u);

    r.width = 301;
    const series::Series raw = series::Query(m_db, r);
    EXPECT_EQ(raw.resolution, series::Resolution::Raw);
    ASSERT_EQ(raw.stamps.size(), 600u);
    for (std::size_t k = 0; k < raw.stamps.size(); ++k) {
        const std::size_t hour = std::size_t(std::find(hourly.stamps.begin(), hourly.stamps.end(),
                                                       summaries::HourStart(raw.stamps[k])) -
                                             hourly.stamps.begin());
        ASSERT_LT(hour, hourly.stamps.size());
        for (std::size_t v = 0; v < r.values.size(); ++v) {
            const double x = raw.columns[v].mean[k];
            EXPECT_LE(hourly.columns[v].min[hour], x) << k << " " << v;
            EXPECT_GE(hourly.columns[v].max[hour], x) << k << " " << v;
        }
    }
    // Fewer points than hours: each point holds whole hours, and every raw value of them.
    r.width = 2;
    const series::Series grouped = series::Query(m_db, r);
    EXPECT_EQ(grouped.resolution, series::Resolution::Hourly);
    EXPECT_EQ(grouped.hoursPerPoint, 3);
    ASSERT_EQ(grouped.stamps.size(), 4u);
    EXPECT_EQ(grouped.rows, (std::vector<std::int64_t>{180, 180, 180, 60}));
    for (std::size_t k = 0; k < raw.stamps.size(); ++k) {
        const std::size_t point = k / 180;
        for (std::size_t v = 0; v < r.values.size(); ++v) {
            EXPECT_LE(grouped.columns[v].min[point], raw.columns[v].mean[k]) << k << " " << v;
            EXPECT_GE(grouped.columns[v].max[point], raw.columns[v].mean[k]) << k << " " << v;
        }
    }
    r.width = 301;

    // The TOP limit holds for raw rows.
    r.rawLimit = 50;
    const series::Series limited = series::Query(m_db, r);
    EXPECT_EQ(limited.stamps.size(), 50u);
    EXPECT_TRUE(limited.limited);

    // Without complete summaries the reader gets raw rows whatever the width.
    ASSERT_TRUE(summaries::Reset(m_db, kMeter));
    r.width = 10;
    r.rawLimit = 0;
    const series::Series fallback = series::Query(m_db, r);
    EXPECT_EQ(fallback.resolution, series::Resolution::Raw);
    EXPECT_EQ(fallback.stamps.size(), 600u);
}

ULM_ON_BOTH_STORES(HourSummaries);

// The copy to a server brings the file's rows and the server builds their summaries; the file's
// own summaries do not travel (they would count the rows twice).
TEST(HourSummariesCopy, copyToTheServerBuildsTheServersSummaries) {
    QTemporaryDir dir;
    Database file, server;
    ASSERT_TRUE(file.open(dir.filePath("base.mdb")));
    ASSERT_TRUE(server.openServer(PgTestServer::freshDatabase(), QString()));
    ASSERT_TRUE(file.ExecuteStatement(schema::CreateCurrentTable("C1")));
    ASSERT_TRUE(summaries::Prepare(file, "C1"));
    file.begin();
    for (int k = 0; k < 400; ++k)
        ASSERT_TRUE(file.ExecuteStatement(storage::CurrentValuesStatement(
            "C1", float(k % 17), 0, float(k), 0, false,
            oledate::toDateTime(oledate::fromParts(2026, 4, 1) + k * 5.0 / 1440))));
    file.commit();
    QStringList lines;
    EXPECT_TRUE(serverstore::CopyStore(file, server, [&](const QString& l) { lines << l; }))
        << lines.join("\n").toStdString();
    EXPECT_EQ(summaries::StateOf(server, "C1"), summaries::State::Complete);
    ExpectSummariesMatchRawRows(server, "C1");
    // Again: every row is there, the summaries stay as they are.
    lines.clear();
    EXPECT_TRUE(serverstore::CopyStore(file, server, [&](const QString& l) { lines << l; }));
    ExpectSummariesMatchRawRows(server, "C1");
}

// Two stations store rows of one meter at the same moment: one a row that closes an hour, the
// other a late row of that hour. Neither sees the other's row before it commits, yet the closed
// hour ends up with both: the second waits for the first and then looks again.
TEST(HourSummariesOnServer, aLateRowAndTheRowClosingItsHourDoNotMissEachOther) {
    const DatabaseSettings where = PgTestServer::freshDatabase();
    Database first;
    ASSERT_TRUE(first.openServer(where, QString()));
    ASSERT_TRUE(first.ExecuteStatement(schema::CreateCurrentTable("R1")));
    ASSERT_TRUE(summaries::Prepare(first, "R1"));
    const double ten = oledate::fromParts(2026, 8, 1, 10);
    auto row = [](double stamp, float gplus) {
        return storage::CurrentValuesStatement("R1", gplus, 0, 100, 0, false,
                                               oledate::toDateTime(stamp));
    };
    ASSERT_TRUE(first.ExecuteStatement(row(ten + 10.0 / 1440, 1)));

    ASSERT_TRUE(first.begin());
    ASSERT_TRUE(first.ExecuteStatement(row(ten + 61.0 / 1440, 2)));  // 11:01 closes 10 o'clock
    std::atomic<bool> stored{false};
    std::thread late([&] {
        Database second;
        if (!second.openServer(where, QString())) return;
        stored = second.ExecuteStatement(row(ten + 59.0 / 1440, 7));  // 10:59, a station behind
    });
    QThread::msleep(500);  // the late row is in, its trigger waits for the first station
    ASSERT_TRUE(first.commit());
    late.join();
    ASSERT_TRUE(stored);
    ExpectSummariesMatchRawRows(first, "R1");
    const auto closed = StoredSummaryRows(first, "R1");
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.front().rows, 2);
    EXPECT_EQ(closed.front().values[summaries::Gplus].max, 7);
}

}  // namespace
