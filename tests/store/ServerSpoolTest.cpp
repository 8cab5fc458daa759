// The outage spool on a database server under real outages: a crash between turns and during a
// replay, a server back read-only or back empty, a report beside the collector, and a long replay
// beside polling.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cstring>

#include "SpoolHelpers.h"
#include "StoreFixture.h"
#include "core/OleDate.h"
#include "devices/TDevItem.h"
#include "devices/ValueDecoding.h"
#include "polling/StorageSteps.h"
#include "store/Schema.h"
#include "store/postgres/ServerStore.h"

using namespace spooltest;
using RowResult = Database::RowResult;

namespace {

// The peak resident memory of this process so far, in kB.
long peakMemoryKb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

}  // namespace

class ServerSpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.started()) << m_server.error().toStdString();
        m_where = PgTestServer::freshDatabase(m_server.dir());
        // The test server commits without waiting for its log; a crash would take back what it
        // had said was committed. A real server's commit is durable: so is this database's.
        admin(QStringLiteral("ALTER DATABASE `%1` SET synchronous_commit = on").arg(m_where.name));
        QString error;
        ASSERT_TRUE(m_db.openServer(m_where, spoolPath(), &error)) << error.toStdString();
        m_db.setRetryInterval(50);
        ASSERT_TRUE(m_db.ExecuteStatement(schema::CreateCurrentTable("S")));
    }
    QString spoolPath() const { return serverstore::SpoolPath(m_folder.path()); }
    void run(const char* action) { ASSERT_TRUE(PgTestServer::run(action, m_server.dir())); }
    // A statement on the server's own database, as its administrator.
    void admin(const QString& sql) {
        Database a;
        ASSERT_TRUE(a.openServer(PgTestServer::settingsFor(m_server.dir(), "postgres"), QString()));
        SqlError e;
        // Durable before a crash, like the database's own commits.
        ASSERT_TRUE(a.ExecuteStatement("SET synchronous_commit = on", &e))
            << e.message.toStdString();
        ASSERT_TRUE(a.ExecuteStatement(sql, &e)) << e.message.toStdString();
    }
    // What the server holds, read on a connection of its own.
    std::vector<double> stored() {
        Database reader;
        if (!reader.openServer(m_where, QString())) return {-1};
        return column(reader, "SELECT Gplus FROM `S_T` ORDER BY QueryDate");
    }
    double scalar(const QString& sql) {
        Database reader;
        if (!reader.openServer(m_where, QString())) return -1;
        const auto v = column(reader, sql);
        return v.empty() ? -1 : v[0];
    }
    int errors() const {
        int n = 0;
        for (const auto& [text, level] : m_log.lines) n += level == LogError;
        return n;
    }
    bool drained() { return !QFile::exists(spoolPath()); }

    PgTestServer::Own m_server{QStringLiteral("spool")};
    DatabaseSettings m_where;
    QTemporaryDir m_folder;
    Database m_db;
    RecordingLog m_log;
};

// After a crash libpq fails the next statement while the connection still looks up: that row is
// an outage's row and waits in the spool like the rest, never dropped as a statement error.
TEST_F(ServerSpoolTest, aCrashBetweenTurnsSpoolsTheFirstRowAfterIt) {
    Availability availability(m_db);
    m_db.collectWith(m_log);
    EXPECT_EQ(m_db.storeRow(currentRow("S", 0)), RowResult::Stored);
    run("crash");
    SqlError e;
    EXPECT_EQ(m_db.storeRow(currentRow("S", 1), &e), RowResult::Spooled) << e.message.toStdString();
    EXPECT_EQ(m_db.storeRow(currentRow("S", 2)), RowResult::Spooled);
    EXPECT_TRUE(m_db.isAway());
    EXPECT_EQ(m_db.writeFailures(), 2);
    run("resume");
    ASSERT_TRUE(waitFor([&] { return availability.backAfter(1); }));
    EXPECT_EQ(availability.events.size(), 2u);
    EXPECT_EQ(availability.events[1].second, "записано строк из очереди: 2");
    EXPECT_TRUE(drained());
    EXPECT_EQ(stored(), upTo(3));
    const RowResult next = m_db.storeRow(currentRow("S", 3));
    EXPECT_TRUE(next == RowResult::Stored || next == RowResult::Spooled);
    ASSERT_TRUE(waitFor([&] { return drained(); }));
    EXPECT_EQ(stored(), upTo(4));
    EXPECT_EQ(errors(), 0);
}

// A crash in the middle of a replay: the batch under way is rolled back and written again when
// the server is back; every row arrives once, in order, none is counted as failed.
TEST_F(ServerSpoolTest, aCrashDuringAReplayLosesNoRow) {
    constexpr int kRows = 30000;
    spool::File file(spoolPath());
    std::vector<spool::Row> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back(currentRow("S", i));
    ASSERT_TRUE(file.append(rows, nullptr));
    Availability availability(m_db);
    m_db.collectWith(m_log);
    ASSERT_TRUE(waitFor([&] { return scalar("SELECT count(*) FROM `S_T`") > 0; }));
    run("crash");
    EXPECT_EQ(m_db.storeRow(currentRow("S", kRows)), RowResult::Spooled);
    run("resume");
    ASSERT_TRUE(waitFor([&] { return drained(); }));
    EXPECT_EQ(stored(), upTo(kRows + 1));
    EXPECT_EQ(scalar("SELECT count(DISTINCT QueryDate) FROM `S_T`"), kRows + 1);
    EXPECT_EQ(errors(), 0);
}

// A server that comes back read-only refuses the rows for a reason of its own: they stay in the
// spool (nothing is counted as written or dropped) until it takes them.
TEST_F(ServerSpoolTest, aServerBackReadOnlyKeepsTheRows) {
    Availability availability(m_db);
    m_db.collectWith(m_log);
    EXPECT_EQ(m_db.storeRow(currentRow("S", 0)), RowResult::Stored);
    admin(QStringLiteral("ALTER DATABASE `%1` SET default_transaction_read_only = on")
              .arg(m_where.name));
    run("crash");
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(m_db.storeRow(currentRow("S", i)), RowResult::Spooled);
    run("resume");
    // The replay meets the read-only server a few times.
    QElapsedTimer t;
    t.start();
    waitFor([&] { return t.elapsed() > 3000; });
    EXPECT_FALSE(drained());
    EXPECT_EQ(stored(), upTo(1));
    EXPECT_TRUE(m_db.isAway());
    EXPECT_EQ(availability.events.size(), 1u);
    admin(QStringLiteral("ALTER DATABASE `%1` SET default_transaction_read_only = off")
              .arg(m_where.name));
    ASSERT_TRUE(waitFor([&] { return availability.backAfter(1); }));
    EXPECT_EQ(availability.events[1].second, "записано строк из очереди: 3");
    EXPECT_EQ(stored(), upTo(4));
    EXPECT_EQ(errors(), 0);
}

// A database re-created empty under the same name: the rows wait, the tables are made again
// before they go in, and rows made afterwards go straight in.
TEST_F(ServerSpoolTest, aServerBackEmptyGetsItsTablesAgain) {
    Availability availability(m_db);
    m_db.collectWith(m_log);
    EXPECT_EQ(m_db.storeRow(currentRow("S", 0)), RowResult::Stored);
    admin(QStringLiteral("DROP DATABASE `%1` WITH (FORCE)").arg(m_where.name));
    EXPECT_EQ(m_db.storeRow(currentRow("S", 1)), RowResult::Spooled);
    admin(QStringLiteral("CREATE DATABASE `%1`").arg(m_where.name));
    EXPECT_EQ(m_db.storeRow(currentRow("S", 2)), RowResult::Spooled);
    ASSERT_TRUE(waitFor([&] { return drained() && availability.backAfter(1); }, 30000))
        << availability.events.size() << " " << availability.events.back().second.toStdString()
        << fileBytes(spoolPath()).toStdString() << [&] {
               std::string all;
               for (const auto& [text, level] : m_log.lines) all += text.toStdString() + "\n";
               return all;
           }();
    EXPECT_EQ(stored(), upTo(3, 1));
    admin(QStringLiteral("DROP DATABASE `%1` WITH (FORCE)").arg(m_where.name));
    admin(QStringLiteral("CREATE DATABASE `%1`").arg(m_where.name));
    // Rows wait until a connection finds the server back; the one that stores directly finds
    // it without the table, makes it again and stores the row.
    int next = 3;
    ASSERT_TRUE(waitFor([&] {
        QThread::msleep(20);
        return m_db.storeRow(currentRow("S", next++)) == RowResult::Stored;
    }));
    ASSERT_TRUE(waitFor([&] { return drained(); }));
    EXPECT_EQ(stored(), upTo(next, 3));
    EXPECT_EQ(errors(), 0);
}

// A report (any program that is not the collector) beside a spool never replays or removes it.
TEST_F(ServerSpoolTest, aReportBesideASpoolingCollectorLeavesTheSpool) {
    spool::File file(spoolPath());
    ASSERT_TRUE(file.append({currentRow("S", 1), currentRow("S", 2)}, nullptr));
    const QByteArray before = fileBytes(spoolPath());
    Database report;
    ASSERT_TRUE(report.openServer(m_where, spoolPath()));
    EXPECT_EQ(column(report, "SELECT Gplus FROM `S_T`"), std::vector<double>());
    QElapsedTimer t;
    t.start();
    waitFor([&] { return t.elapsed() > 500; });
    EXPECT_EQ(fileBytes(spoolPath()), before);
    EXPECT_EQ(stored(), std::vector<double>());
    m_db.collectWith(m_log);
    EXPECT_EQ(m_db.storeRow(currentRow("S", 3)), RowResult::Spooled);  // behind the waiting rows
    ASSERT_TRUE(waitFor([&] { return drained(); }));
    EXPECT_EQ(stored(), upTo(4, 1));
}

// A replay of 100,000 lines runs beside polling: the main thread keeps storing rows (behind the
// spool) while it runs, memory stays bounded, and every row arrives once, in order.
TEST_F(ServerSpoolTest, aLongReplayGoesOnBesidePolling) {
    constexpr int kRows = 100000;
    {
        spool::File file(spoolPath());
        for (int chunk = 0; chunk < kRows; chunk += 10000) {
            std::vector<spool::Row> rows;
            for (int i = chunk; i < chunk + 10000; ++i) rows.push_back(currentRow("S", i));
            ASSERT_TRUE(file.append(rows, nullptr));
        }
    }
    const long memoryBefore = peakMemoryKb();
    m_db.collectWith(m_log);
    int turns = 0, turnsDuringReplay = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            const bool waiting = !drained();
            EXPECT_NE(m_db.storeRow(currentRow("S", kRows + turns)), RowResult::Lost);
            ++turns;
            turnsDuringReplay += waiting;
            QThread::msleep(20);
            return !waiting;
        },
        600000));
    ASSERT_TRUE(waitFor([&] { return drained(); }));
    EXPECT_GE(turnsDuringReplay, 3);
    EXPECT_LT(peakMemoryKb() - memoryBefore, 100 * 1024);
    EXPECT_EQ(stored(), upTo(kRows + turns));
    EXPECT_EQ(errors(), 0);
}

namespace {

// An archive image whose hourly ring holds `count` sound records, one an hour from 1 January
// 2020, 00:00.
std::vector<std::uint8_t> hourlyImage(int count) {
    std::vector<std::uint8_t> image(kArchiveImageSize, 0xFF);
    const double base = oledate::fromParts(2020, 1, 1);
    for (int k = 0; k < count; ++k) {
        const QDateTime t = oledate::toDateTime(base + k / 24.0);
        std::uint8_t* r = image.data() + kHourlyRingFirst + 32 * k;
        std::memset(r, 0, 32);
        r[0] = ToBcdByte(t.time().hour());
        r[1] = ToBcdByte(t.date().day());
        r[2] = ToBcdByte(t.date().month());
        r[3] = ToBcdByte(t.date().year() % 100);
        std::uint8_t sum = 0;
        for (int i = 0; i < 31; ++i) sum = std::uint8_t(sum + r[i]);
        r[31] = std::uint8_t(0xFF - sum);
    }
    return image;
}

}  // namespace

// While the server is away the archive walk resumes from what this station read last, not from
// nothing (which would read the whole ring every turn); the records read meanwhile wait in the
// spool and reach the server when it is back.
TEST_F(ServerSpoolTest, archivesReadDuringAnOutageWaitAndTheWalkResumesFromThem) {
    m_db.collectWith(m_log);
    ASSERT_TRUE(m_db.ExecuteStatement(schema::CreateHourlyTable("S")));
    const double base = oledate::fromParts(2020, 1, 1);
    ASSERT_TRUE(storage::StoreArchives(m_db, "S", hourlyImage(10).data(), false, m_log));
    run("crash");
    TDevItem slot;
    slot.DevNumber = "S";
    slot.LastHourly = base + 9 / 24.0;  // what the last turn found
    storage::FindResumePoints(m_db, slot, false, false, m_log);
    EXPECT_DOUBLE_EQ(slot.LastHourly, base + 9 / 24.0);
    EXPECT_FALSE(storage::StoreArchives(m_db, "S", hourlyImage(15).data(), false, m_log));
    slot.LastHourly = 0;  // a restart during the outage
    storage::FindResumePoints(m_db, slot, false, false, m_log);
    EXPECT_DOUBLE_EQ(slot.LastHourly, base + 14 / 24.0);
    EXPECT_EQ(errors(), 0);
    run("resume");
    ASSERT_TRUE(waitFor([&] { return drained(); }));
    EXPECT_EQ(scalar("SELECT count(*) FROM `S_H`"), 15);
    EXPECT_EQ(errors(), 0);
}

// Two stations polling one meter: the row another station stored in the same second is no
// error, only one line at level 0 for the turn.
TEST_F(ServerSpoolTest, aRowAnotherStationStoredIsNoError) {
    Database other;
    ASSERT_TRUE(other.openServer(m_where, QString()));
    TDevItem slot;
    slot.DevNumber = "S";
    const QDateTime when(QDate(2026, 12, 1), QTime(10, 0));
    RecordingLog otherLog;
    storage::StoreCurrentValues(other, slot, otherLog, when, false);
    storage::StoreCurrentValues(m_db, slot, m_log, when, false);
    EXPECT_TRUE(otherLog.lines.empty());
    ASSERT_EQ(m_log.lines.size(), 1u);
    EXPECT_EQ(m_log.lines[0].second, LogPlain);
    EXPECT_TRUE(m_log.lines[0].first.contains("01.12.2026 10:00:00"));
    EXPECT_EQ(stored(), upTo(1));
    EXPECT_FALSE(QFile::exists(spoolPath()));
}
