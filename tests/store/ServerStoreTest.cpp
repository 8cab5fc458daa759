/*
 * Checks the server store: how the program's statements are turned into PostgreSQL text, how dates
 * round-trip, what happens when several stations create tables at once, and the maintenance
 * actions (backup, restore, compact, console statements). ServerStoreTest runs the shared
 * StoreFixture against the server by answering true to onServer. ServerMaintenanceTest is also the
 * MaintenanceReporter handed to each action, so every message box and log line lands in `events`
 * in order, and the tests compare that sequence exactly.
 */
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <thread>

#include <QDir>
#include "StoreFixture.h"
#include "core/OleDate.h"
#include "store/Maintenance.h"
#include "store/postgres/PgDialect.h"
#include "store/Schema.h"
#include "store/postgres/ServerStore.h"

namespace {

// Each input must translate to exactly the expected text with no error. For example,
// TimeValue('10:15:07') is 10·3600 + 15·60 + 7 = 36907 s, so it becomes an interval of 36907000
// milliseconds. An INSERT also gains ON CONFLICT DO NOTHING, and TOP n moves to a trailing LIMIT
// n.
TEST(PgDialectTest, serverTextOfTheProgramsStatements) {
    struct Case {
        const char* name;
        QString in;
        QString out;
    };
    const std::vector<Case> cases = {
        {"grave accents become double quotes", "SELECT * FROM `12 34_T`",
         "SELECT * FROM \"12 34_T\""},
        {"accents and quotes inside a name", "DROP TABLE `a``b\"c_T`", "DROP TABLE \"a`b\"\"c_T\""},
        {"brackets", "DELETE * FROM [x y_H]", "DELETE FROM \"x y_H\""},
        {"date and time literals",
         "INSERT INTO `1_T` (QueryDate, Gplus) VALUES "
         "(DateValue('05.03.2024')+TimeValue('10:15:07'),1.5000);",
         "INSERT INTO \"1_T\" (QueryDate, Gplus) VALUES (TIMESTAMP '2024-03-05'+INTERVAL "
         "'36907000 milliseconds',1.5000) ON CONFLICT DO NOTHING"},
        {"a date that is none is left for the server to refuse", "SELECT DateValue('31.02.2024')",
         "SELECT to_timestamp('31.02.2024', 'DD.MM.YYYY')::timestamp"},
        {"parameters", "SELECT TOP 3 * FROM `7_T` WHERE QueryDate BETWEEN :FromDate AND :ToDate",
         "SELECT * FROM \"7_T\" WHERE QueryDate BETWEEN $1 AND $2 LIMIT 3"},
        {"a cast is no parameter", "SELECT 1::integer", "SELECT 1::integer"},
        {"column types of a definition", schema::CreateHourlyTable("H"),
         "CREATE TABLE \"H_H\" ( StatDate timestamp PRIMARY KEY,  Vplus double precision DEFAULT "
         "0,  Vminus double precision DEFAULT 0,  Twork double precision DEFAULT 0,  Tmin double "
         "precision DEFAULT 0,  Tmax double precision DEFAULT 0,  Ttn double precision DEFAULT "
         "0, EVENTS smallint DEFAULT 0);"},
        {"type words elsewhere stay", "SELECT 'DOUBLE' AS `LONG`", "SELECT 'DOUBLE' AS \"LONG\""},
        {"literals keep accents and colons", "SELECT 'a`b :x' FROM `t`",
         "SELECT 'a`b :x' FROM \"t\""},
    };
    for (const Case& c : cases) {
        const auto t = pgdialect::Translate(c.in);
        EXPECT_EQ(t.text, c.out) << c.name;
        EXPECT_TRUE(t.error.isEmpty()) << c.name;
    }
    // A parameter named more than once is listed once, in the order it first appears.
    EXPECT_EQ(pgdialect::Translate(":FromDate :ToDate :FromDate").parameters,
              QStringList({"FromDate", "ToDate"}));
    // With the "_T" suffix, 62 letters make a 64-character name, which is refused; 61 letters make
    // 63 characters, which is accepted. PostgreSQL keeps at most 63 bytes of an identifier.
    EXPECT_FALSE(
        pgdialect::Translate("SELECT * FROM `" + QString(62, 'n') + "_T`").error.isEmpty());
    EXPECT_TRUE(pgdialect::Translate("SELECT * FROM `" + QString(61, 'n') + "_T`").error.isEmpty());
    // A grave accent that is never closed is an error, not text passed through.
    EXPECT_FALSE(pgdialect::Translate("SELECT * FROM `open").error.isEmpty());
}

// Covers the OLE day zero, a leap day, half a second, and a date before 1899, whose OLE value is
// negative.
TEST(PgDialectTest, dateTimesRoundTripToTheMillisecond) {
    for (double v :
         {oledate::fromParts(1899, 12, 30), oledate::fromParts(2000, 1, 1),
          oledate::fromParts(2024, 2, 29, 23, 59, 59),
          oledate::fromParts(2026, 12, 1, 2, 0, 0, 500), oledate::fromParts(1850, 6, 1, 12)}) {
        const QString text = pgdialect::TimestampText(v);
        const QDateTime dt = QDateTime::fromString(text, "yyyy-MM-dd HH:mm:ss.zzz");
        ASSERT_TRUE(dt.isValid()) << text.toStdString();
        // PostgreSQL counts timestamps in microseconds from 2000-01-01, so the milliseconds from
        // that moment, times 1000, form the server's value. Converting that value back must give
        // the starting OLE date.
        const long long us = QDateTime(QDate(2000, 1, 1), QTime(0, 0)).msecsTo(dt) * 1000;
        EXPECT_DOUBLE_EQ(pgdialect::OleFromServerMicroseconds(us), v) << text.toStdString();
    }
}

class ServerStoreTest : public StoreFixture {
protected:
    // The only change from StoreFixture: every fixture test here opens the server store.
    bool onServer() const override { return true; }
};

// Two stations prepare the same device at the same moment: both succeed, the table is there
// once; a name differing only in letter case (Cyrillic too) is refused on the server as well.
TEST_F(ServerStoreTest, creatingTheSameTablesAtOnceIsHarmless) {
    const DatabaseSettings where = m_db.server()->settings();
    std::vector<std::thread> stations;
    // A station that cannot connect records 100. Its six statements could add at most 6, so a
    // failed open can never look like a few failed statements.
    std::vector<int> failures(6, 0);
    for (int s = 0; s < 6; ++s)
        stations.emplace_back([&, s] {
            Database station;
            if (!station.openServer(where, QString())) {
                failures[s] = 100;
                return;
            }
            for (const char* n : {"Узел", "2", "3"}) {
                failures[s] += station.ExecuteStatement(schema::CreateCurrentTable(n)) ? 0 : 1;
                failures[s] += station.ExecuteStatement(schema::CreateHourlyTable(n)) ? 0 : 1;
            }
        });
    for (auto& t : stations) t.join();
    // Every CREATE must report success, including one that loses the race to another station.
    EXPECT_EQ(failures, std::vector<int>(6, 0));
    // Six stations times six statements leave each of the six tables present once.
    EXPECT_EQ(m_db.TableNames(), QStringList({"2_H", "2_T", "3_H", "3_T", "Узел_H", "Узел_T"}));
    SqlError e;
    // "УЗЕЛ" differs from "Узел" only in letter case. It is refused, and the message names the
    // table that already exists.
    EXPECT_FALSE(m_db.ExecuteStatement(schema::CreateCurrentTable("УЗЕЛ"), &e));
    EXPECT_EQ(e.message, "table Узел_T already exists");
}

class ServerMaintenanceTest : public ServerStoreTest, public MaintenanceReporter {
protected:
    // Records a box as "box:caption:text"; the box kind is ignored.
    void messageBox(Box, const QString& caption, const QString& text) override {
        events.push_back("box:" + caption + ":" + text);
    }
    // Records a line as "log<level>:text", so a level is compared along with its text.
    void logLine(const QString& text, int level) override {
        events.push_back(QStringLiteral("log%1:").arg(level) + text);
    }
    QStringList archives(const QString& pattern) const {
        return QDir(m_dir.filePath("Backup")).entryList({pattern}, QDir::Files, QDir::Name);
    }
    // Row i goes at hour i % 24 with Vplus i·0.5. For 10 rows the sum is 0.5·(0+…+9) = 22.5, which
    // the restore test expects back.
    void fillRows(int count) {
        exec(schema::CreateHourlyTable("1"));
        for (int i = 0; i < count; ++i)
            exec(QStringLiteral("INSERT INTO `1_H` (StatDate, Vplus) VALUES "
                                "(DateValue('01.12.2026')+TimeValue('%1:00:00'), %2)")
                     .arg(i % 24)
                     .arg(i * 0.5));
    }
    std::vector<QString> events;
};

TEST_F(ServerMaintenanceTest, backupIsAServerArchiveAndTheSecondInAMinuteFails) {
    fillRows(10);
    serverstore::Backup(m_db, m_dir.path(), *this);
    QStringList made = archives("backup-*.pgdump");
    // Shows the last reported message, which explains why no archive was made.
    if (made.isEmpty()) FAIL() << (events.empty() ? "" : events.back().toStdString());
    ASSERT_EQ(made.size(), 1);
    const QString name = QDir::toNativeSeparators(m_dir.filePath("Backup/" + made[0]));
    EXPECT_EQ(events,
              (std::vector<QString>{"box:Информация:База данных сохранена в файл " + name,
                                    "log5:Резервная копия базы данных сохранена в файл " + name}));
    QFile f(m_dir.filePath("Backup/" + made[0]));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.read(5), "PGDMP");  // the custom format of pg_dump
    events.clear();
    serverstore::Backup(m_db, m_dir.path(), *this);
    made = archives("backup-*.pgdump");
    if (made.size() == 1) {  // the same minute: refused, the first stays
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(
            events[0].startsWith("box:Ошибка:Не удалось сохранить резервную копию базы данных"));
        EXPECT_TRUE(events[1].startsWith("log2:ОШИБКА: Не удалось сохранить резервную копию"));
    }
    // Neither run, successful or refused, leaves a partial file behind.
    EXPECT_TRUE(archives("*.part").isEmpty());
}

TEST_F(ServerMaintenanceTest, restoreBringsBackTheArchiveAndRefusesOtherFiles) {
    fillRows(10);
    serverstore::Backup(m_db, m_dir.path(), *this);
    const QStringList made = archives("backup-*.pgdump");
    ASSERT_EQ(made.size(), 1);
    const QString archive = m_dir.filePath("Backup/" + made[0]);
    exec("DELETE * FROM `1_H`");
    exec(schema::CreateCurrentTable("later"));

    const QString bogus = m_dir.filePath("bogus.pgdump");
    QFile b(bogus);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    b.write("not an archive");
    b.close();
    events.clear();
    // Restore returns true even when the file is not an archive. The failure is reported only
    // through the error box, and the database must stay as it was.
    EXPECT_TRUE(serverstore::Restore(m_db, m_dir.path(), bogus, *this));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].startsWith("box:Ошибка:Не удалось восстановить базу данных"))
        << events[0].toStdString();
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 0);  // nothing changed
    // A refused file never gets as far as saving the pre-restore copy.
    EXPECT_TRUE(archives("r_backup-*").isEmpty());

    events.clear();
    // A good restore first saves the current database as an r_backup archive (the log5 line), then
    // restores it. This brings back the 10 rows deleted above.
    EXPECT_TRUE(serverstore::Restore(m_db, m_dir.path(), archive, *this));
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 10);
    EXPECT_EQ(scalar("SELECT SUM(Vplus) FROM `1_H`"), 22.5);
    ASSERT_EQ(archives("r_backup-*.pgdump").size(), 1);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].startsWith("log5:Резервная копия базы данных сохранена в файл "));
    EXPECT_EQ(events[1], "box:Информация:База данных успешно восстановлена");
    EXPECT_EQ(events[2], "log1:База данных успешно восстановлена из резервной копии " +
                             QDir::toNativeSeparators(archive));
    // The connection of the program goes on working after the restore.
    exec("INSERT INTO `1_H` (StatDate) VALUES (DateValue('02.12.2026')+TimeValue('00:00:00'))");
}

TEST_F(ServerMaintenanceTest, compactIsVacuumAnalyzeAndConsoleStatementsRunOnTheServer) {
    // Vplus runs 0…11.5, so deleting values above 2 leaves the five rows 0, 0.5, 1, 1.5 and 2.
    fillRows(24);
    exec("DELETE * FROM `1_H` WHERE Vplus > 2");
    serverstore::Compact(m_db, m_dir.path(), "Ulm12DB", *this);
    EXPECT_EQ(events, (std::vector<QString>{"log0:Сжатие базы данных успешно завершено"}));
    // 1_H is the only user table here, so exactly one table must show both a vacuum and an
    // analyze.
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_stat_user_tables WHERE last_vacuum IS NOT NULL AND "
                     "last_analyze IS NOT NULL"),
              1);
    // What the SQL console sends: errors come back as the server's message.
    SqlError e;
    // A misspelled statement fails, and its message is the server's own syntax error text.
    EXPECT_FALSE(m_db.ExecuteStatement("SELEC 1", &e));
    EXPECT_TRUE(e.message.contains("syntax error")) << e.message.toStdString();
    EXPECT_TRUE(m_db.ExecuteStatement("UPDATE `1_H` SET Vplus = 0"));
    EXPECT_EQ(scalar("SELECT SUM(Vplus) FROM `1_H`"), 0);
}

}  // namespace
