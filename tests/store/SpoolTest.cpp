// The outage spool on the program's own file: its lines, a held write lock, a full disk, and
// lines that are no rows.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "SmallFileSystem.h"
#include "SpoolHelpers.h"
#include "StoreFixture.h"
#include "core/OleDate.h"
#include "devices/TDevItem.h"
#include "polling/StorageSteps.h"
#include "store/Schema.h"
#include "store/postgres/ServerStore.h"

using namespace spooltest;

namespace {

struct LineCase {
    const char* name;
    QByteArray line;
    bool isRow;
};

QByteArray goodLine() {
    return spool::EncodeLine(currentRow(QStringLiteral("7\tодин\\"), 3));
}

QByteArray withChecksumBroken() {
    QByteArray line = goodLine();
    line[4] = line[4] == '0' ? '1' : '0';
    return line;
}

QByteArray withValueChanged() {
    QByteArray line = goodLine();
    line.replace("3.0000", "4.0000");
    return line;
}

}  // namespace

class SpoolLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(SpoolLineTest, onlyRowsAreRead) {
    QString why;
    const auto row = spool::DecodeLine(GetParam().line, &why);
    EXPECT_EQ(bool(row), GetParam().isRow) << why.toStdString();
    EXPECT_EQ(why.isEmpty(), GetParam().isRow);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SpoolLineTest,
    ::testing::Values(
        LineCase{"row", goodLine(), true}, LineCase{"checksumBroken", withChecksumBroken(), false},
        LineCase{"valueChangedUnderItsChecksum", withValueChanged(), false},
        LineCase{"deleteStatement", "DELETE * FROM `S_T`\n", false},
        LineCase{"earlierInsert",
                 "INSERT INTO `S_T` (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES "
                 "(DateValue('01.12.2026')+TimeValue('10:00:05'),5.0000,0.0000,1.5000,0.0000, "
                 "0);\n",
                 true},
        LineCase{"earlierInsertWithASecondStatement",
                 "INSERT INTO `S_T` (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES "
                 "(DateValue('01.12.2026')+TimeValue('10:00:05'),5.0000,0.0000,1.5000,0.0000, "
                 "0); DELETE FROM `S_T`;\n",
                 false},
        LineCase{"earlierInsertWithAnExpression",
                 "INSERT INTO `S_T` (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES "
                 "(DateValue('01.12.2026')+TimeValue('10:00:05'),(SELECT 1),0.0000,1.5000,"
                 "0.0000, 0);\n",
                 false},
        LineCase{"insertIntoAnotherTable", "INSERT INTO `ArchiveWalks` (DevNumber) VALUES ('x');\n",
                 false},
        LineCase{"text", "hello\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpoolLineTest, aRowKeepsEveryFieldAndTheEarlierInsertGivesItsValues) {
    const spool::Row row = currentRow(QStringLiteral("7\tодин\\"), 3);
    QString why;
    EXPECT_EQ(spool::DecodeLine(spool::EncodeLine(row), &why), row);
    // The stamp bound at replay is the one DateValue(...)+TimeValue(...) gives, to the bit.
    double day = 0, fraction = 0;
    ASSERT_TRUE(oledate::parseDate("01.12.2026", &day));
    ASSERT_TRUE(oledate::parseTime("10:00:03", &fraction));
    EXPECT_EQ(spool::StampValue(row), day + fraction);
    const auto earlier = spool::DecodeLine(
        "INSERT INTO `A``B_T` (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES "
        "(DateValue('01.12.2026')+TimeValue('10:00:05'),5.0000,-1.0000,1.5000,0.0000, 1);",
        &why);
    ASSERT_TRUE(earlier) << why.toStdString();
    EXPECT_EQ(earlier->device, "A`B");
    EXPECT_EQ(earlier->time, "10:00:05");
    EXPECT_EQ(earlier->values, QStringList({"5.0000", "-1.0000", "1.5000", "0.0000", "1"}));
}

// A line cut by a full disk or a kill is set aside at replay; the row written after it is whole
// and read.
TEST(SpoolFileTest, aCutLastLineIsSetAsideAndTheNextRowIsKept) {
    QTemporaryDir dir;
    spool::File file(dir.filePath("store-spool.txt"));
    ASSERT_TRUE(file.append({currentRow("S", 1)}, nullptr));
    const QByteArray whole = fileBytes(file.path());
    writeFile(file.path(), whole + spool::EncodeLine(currentRow("S", 2)).left(20));
    ASSERT_TRUE(file.append({currentRow("S", 3)}, nullptr));

    spool::File::Batch first = file.read(100);
    ASSERT_EQ(first.rows.size(), 1u);  // stops before the cut line
    EXPECT_EQ(first.rows[0], currentRow("S", 1));
    file.consumed(first.end);
    spool::File::Batch second = file.read(100);
    EXPECT_EQ(second.setAside.size(), 1);
    ASSERT_EQ(second.rows.size(), 1u);
    EXPECT_EQ(second.rows[0], currentRow("S", 3));
    EXPECT_TRUE(file.consumed(second.end));
    EXPECT_FALSE(QFile::exists(file.path()));
    EXPECT_TRUE(
        fileBytes(file.setAsidePath()).contains(spool::EncodeLine(currentRow("S", 2)).left(20)));
}

// A full disk under the spool: the write is checked and said as a full disk, at level 2; nothing
// of the row stays as a cut line, and rows written once there is room again are whole.
TEST(SpoolFileTest, aFullDiskIsSaidAndLeavesNoCutLine) {
    QTemporaryDir dir;
    const QString small = dir.filePath("small");
    SmallFileSystem fs;
    if (!fs.mount(small, 64)) GTEST_SKIP() << "mounting a tmpfs needs root";
    Database db;
    ASSERT_TRUE(db.open(dir.filePath("base.mdb")));
    db.setSpool(serverstore::SpoolPath(small));
    RecordingLog log;
    db.collectWith(log);
    ASSERT_TRUE(db.spoolRows({currentRow("S", 1)}, "locked"));
    SmallFileSystem::fill(small);
    // More than the page the spool already holds.
    std::vector<spool::Row> turn;
    for (int i = 100; i < 200; ++i) turn.push_back(currentRow("S", i));
    EXPECT_FALSE(db.spoolRows(turn, QString()));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().second, LogError);
    EXPECT_TRUE(log.lines.back().first.contains("Диск заполнен"))
        << log.lines.back().first.toStdString();
    EXPECT_TRUE(log.lines.back().first.contains("S")) << log.lines.back().first.toStdString();
    EXPECT_EQ(fileBytes(db.spool()->path()), spool::EncodeLine(currentRow("S", 1)));
    QFile::remove(small + "/filler");
    ASSERT_TRUE(db.spoolRows({currentRow("S", 3)}, QString()));
    EXPECT_EQ(db.writeFailures(), 102);
    EXPECT_EQ(fileBytes(db.spool()->path()),
              spool::EncodeLine(currentRow("S", 1)) + spool::EncodeLine(currentRow("S", 3)));
}

class FileStoreSpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_db.open(path()));
        m_db.setSpool(serverstore::SpoolPath(m_dir.path()));
        m_db.setRetryInterval(50);
        ASSERT_TRUE(m_db.ExecuteStatement(schema::CreateCurrentTable("S")));
    }
    QString path() const { return m_dir.filePath("base.mdb"); }
    void store(TDevItem& slot, int index) {
        slot.Gplus = float(index);
        storage::StoreCurrentValues(
            m_db, slot, m_log, QDateTime(QDate(2026, 12, 1), QTime(10, 0).addSecs(index)), false);
    }
    std::vector<double> stored() {
        return column(m_db, "SELECT Gplus FROM `S_T` ORDER BY QueryDate");
    }
    int errors() const {
        int n = 0;
        for (const auto& [text, level] : m_log.lines) n += level == LogError;
        return n;
    }

    QTemporaryDir m_dir;
    Database m_db;
    RecordingLog m_log;
};

// Another program holds the file's write lock for 12 s (a backup tool, sqlite3 by hand): the
// current-values rows of those seconds wait in the spool, the store says it does not take rows,
// and once the lock is gone every row is in the file once, in order.
TEST_F(FileStoreSpoolTest, aHeldWriteLockSpoolsTheRowsAndTheyArriveOnceInOrder) {
    Availability availability(m_db);
    TDevItem slot;
    slot.DevNumber = "S";
    store(slot, 0);
    ASSERT_EQ(stored(), upTo(1));
    QProcess holder;
    holder.start(QStringLiteral(ULM_BINARY_DIR "/tests/store_writer"),
                 {"--hold-write-lock", path(), "12"});
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    ASSERT_EQ(holder.readAllStandardOutput().trimmed(), "locked");
    for (int i = 1; i <= 5; ++i) store(slot, i);
    EXPECT_TRUE(m_db.isAway());
    EXPECT_EQ(m_db.writeFailures(), 5);
    ASSERT_EQ(availability.events.size(), 1u);
    EXPECT_FALSE(availability.events[0].first);
    EXPECT_EQ(errors(), 0);
    ASSERT_TRUE(holder.waitForFinished(60000));
    ASSERT_TRUE(waitFor([&] { return availability.backAfter(1); }));
    EXPECT_EQ(availability.events[1].second, "записано строк из очереди: 5");
    EXPECT_FALSE(m_db.isAway());
    EXPECT_EQ(stored(), upTo(6));
    EXPECT_FALSE(QFile::exists(m_db.spool()->path()));
    store(slot, 6);
    EXPECT_EQ(stored(), upTo(7));
    EXPECT_EQ(errors(), 0);
}

// A restart within one second of the last turn: the next row collides with the stored one on
// its key (the second); the stored one stays and the collision is said with meter and time.
TEST_F(FileStoreSpoolTest, aRowCollidingOnItsSecondIsSaid) {
    TDevItem slot;
    slot.DevNumber = "S";
    store(slot, 0);
    m_db.close();
    Database restarted;
    ASSERT_TRUE(restarted.open(path()));
    slot.Gplus = 5;
    storage::StoreCurrentValues(restarted, slot, m_log, QDateTime(QDate(2026, 12, 1), QTime(10, 0)),
                                false);
    ASSERT_EQ(m_log.lines.size(), 1u);
    EXPECT_EQ(m_log.lines[0].second, LogError);
    EXPECT_TRUE(m_log.lines[0].first.contains("прибора S")) << m_log.lines[0].first.toStdString();
    EXPECT_TRUE(m_log.lines[0].first.contains("01.12.2026 10:00:00"));
    EXPECT_EQ(column(restarted, "SELECT Gplus FROM `S_T`"), upTo(1));
}

// The spool is data: a statement put into it, a line whose checksum fails and a line cut at the
// end are set aside into a file of their own and said at level 2, never run; every row around
// them is written, the earlier spool's inserts included.
TEST_F(FileStoreSpoolTest, linesThatAreNoRowsAreSetAsideNeverRun) {
    TDevItem slot;
    slot.DevNumber = "S";
    store(slot, 0);
    QByteArray lines = spool::EncodeLine(currentRow("S", 1));
    lines += "DELETE * FROM `S_T`\n";
    lines += withChecksumBroken();
    lines += spool::EncodeLine(currentRow("S", 2));
    lines +=
        "INSERT INTO `S_T` (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES "
        "(DateValue('01.12.2026')+TimeValue('10:00:03'),3.0000,0.0000,0.0000,0.0000, 0);\n";
    lines += spool::EncodeLine(currentRow("S", 4)).left(30);
    writeFile(m_db.spool()->path(), lines);
    store(slot, 5);  // behind the rows that wait; makes this program the collector
    ASSERT_TRUE(waitFor([&] { return !QFile::exists(m_db.spool()->path()); }));
    waitFor([&] { return errors() >= 3; }, 10000);
    EXPECT_EQ(stored(), std::vector<double>({0, 1, 2, 3, 5}));
    EXPECT_EQ(errors(), 3);
    for (const auto& [text, level] : m_log.lines) {
        if (level == LogError)
            EXPECT_TRUE(text.contains("store-spool.txt.rejected")) << text.toStdString();
    }
    const QByteArray setAside = fileBytes(m_db.spool()->setAsidePath());
    EXPECT_TRUE(setAside.contains("DELETE * FROM `S_T`"));
    EXPECT_TRUE(setAside.contains(withChecksumBroken()));
}

// Only the collector replays: a program that only reads the store (a report beside the
// service) leaves the spool as it is.
TEST_F(FileStoreSpoolTest, aProgramThatOnlyReadsNeverTouchesTheSpool) {
    const QByteArray lines =
        spool::EncodeLine(currentRow("S", 1)) + spool::EncodeLine(currentRow("S", 2));
    writeFile(m_db.spool()->path(), lines);
    Database report;
    ASSERT_TRUE(report.open(path()));
    report.setSpool(serverstore::SpoolPath(m_dir.path()));
    EXPECT_EQ(column(report, "SELECT Gplus FROM `S_T`"), std::vector<double>());
    QThread::msleep(300);
    QCoreApplication::processEvents();
    EXPECT_EQ(fileBytes(m_db.spool()->path()), lines);
    TDevItem slot;
    slot.DevNumber = "S";
    store(slot, 3);
    ASSERT_TRUE(waitFor([&] { return !QFile::exists(m_db.spool()->path()); }));
    EXPECT_EQ(stored(), std::vector<double>({1, 2, 3}));
}
