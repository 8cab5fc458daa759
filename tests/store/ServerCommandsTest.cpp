// The maintenance commands and the console's scripts on the server store: restores retried and
// on databases with unusual names, tables locked by another connection, copies of a file store.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include "StoreFixture.h"
#include "store/Maintenance.h"
#include "store/Schema.h"
#include "store/postgres/ServerStore.h"

namespace {

class ServerCommandsTest : public StoreFixture, public MaintenanceReporter {
protected:
    bool onServer() const override { return true; }
    void TearDown() override { serverstore::SetLockWaitLimit(60000); }
    void messageBox(Box, const QString& caption, const QString& text) override {
        events.push_back("box:" + caption + ":" + text);
    }
    void logLine(const QString& text, int level) override {
        events.push_back(QStringLiteral("log%1:").arg(level) + text);
    }
    QStringList archives(const QString& pattern) const {
        return QDir(m_dir.filePath("Backup")).entryList({pattern}, QDir::Files, QDir::Name);
    }
    static QString minute() { return QDateTime::currentDateTime().toString("yyyy-MM-dd@HH-mm"); }
    void fillRows(Database& db, int count) {
        ASSERT_TRUE(db.ExecuteStatement(schema::CreateHourlyTable("1")));
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(db.ExecuteStatement(
                QStringLiteral("INSERT INTO `1_H` (StatDate, Vplus) VALUES "
                               "(DateValue('01.12.2026')+TimeValue('%1:00:00'), %2)")
                    .arg(i)
                    .arg(i * 0.5)));
    }
    double scalarOf(Database& db, const QString& sql) {
        auto c = db.prepare(sql);
        return c && c->next() ? c->columnDouble(0) : -1;
    }
    // Another station's connection holding `mode` on the hourly table until it goes.
    std::unique_ptr<Database> holdLock(const char* mode) {
        auto other = std::make_unique<Database>();
        EXPECT_TRUE(other->openServer(m_db.server()->settings(), QString()));
        SqlError e;
        EXPECT_TRUE(other->server()->executeServerText("BEGIN", &e));
        EXPECT_TRUE(other->server()->executeServerText(
            QStringLiteral("LOCK TABLE \"1_H\" IN %1 MODE").arg(QLatin1String(mode)), &e))
            << e.message.toStdString();
        return other;
    }
    std::vector<QString> events;
};

// Both backups within one minute, for certain: the second is refused and the first stays whole.
TEST_F(ServerCommandsTest, theSecondBackupOfAMinuteIsRefused) {
    fillRows(m_db, 10);
    QString stamp;
    do {
        events.clear();
        QDir(m_dir.filePath("Backup")).removeRecursively();
        stamp = minute();
        serverstore::Backup(m_db, m_dir.path(), *this);
        serverstore::Backup(m_db, m_dir.path(), *this);
    } while (stamp != minute());
    EXPECT_EQ(archives("*"), QStringList({"backup-" + stamp + ".pgdump"}));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0].startsWith("box:Информация:База данных сохранена в файл "));
    EXPECT_EQ(events[2],
              "box:Ошибка:Не удалось сохранить резервную копию базы данных:\nфайл уже "
              "существует: " +
                  QDir::toNativeSeparators(m_dir.filePath("Backup/backup-" + stamp + ".pgdump")));
    EXPECT_TRUE(events[3].startsWith("log2:ОШИБКА: Не удалось сохранить резервную копию"));
}

// A restore retried within the same minute makes its own safety archive and goes through.
TEST_F(ServerCommandsTest, aRestoreRetriedInTheSameMinuteWorks) {
    fillRows(m_db, 10);
    serverstore::Backup(m_db, m_dir.path(), *this);
    ASSERT_EQ(archives("backup-*").size(), 1);
    const QString archive = m_dir.filePath("Backup/" + archives("backup-*")[0]);
    QString stamp;
    do {
        QDir backups(m_dir.filePath("Backup"));
        for (const QString& f : archives("r_backup-*")) backups.remove(f);
        events.clear();
        stamp = minute();
        EXPECT_TRUE(serverstore::Restore(m_db, m_dir.path(), archive, *this));
        EXPECT_TRUE(m_db.ExecuteStatement("DELETE * FROM `1_H`"));
        EXPECT_TRUE(serverstore::Restore(m_db, m_dir.path(), archive, *this));
    } while (stamp != minute());
    EXPECT_EQ(archives("r_backup-*"),
              QStringList({"r_backup-" + stamp + "-2.pgdump", "r_backup-" + stamp + ".pgdump"}));
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "box:Информация:База данных успешно восстановлена"),
              2);
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 10);
}

// A database whose name holds "=" (which client programs could read as a connection string).
TEST_F(ServerCommandsTest, aDatabaseNameWithAnEqualsSignIsBackedUpAndRestored) {
    DatabaseSettings where = m_db.server()->settings();
    where.name = "ulm=station 'one'";
    SqlError e;
    ASSERT_TRUE(m_db.server()->executeServerText("CREATE DATABASE \"ulm=station 'one'\"", &e))
        << e.message.toStdString();
    Database db;
    QString error;
    ASSERT_TRUE(db.openServer(where, QString(), &error)) << error.toStdString();
    fillRows(db, 5);
    serverstore::Backup(db, m_dir.path(), *this);
    ASSERT_EQ(archives("backup-*").size(), 1)
        << (events.empty() ? "" : events.back().toStdString());
    ASSERT_TRUE(db.ExecuteStatement("DELETE * FROM `1_H`"));
    events.clear();
    EXPECT_TRUE(serverstore::Restore(db, m_dir.path(),
                                     m_dir.filePath("Backup/" + archives("backup-*")[0]), *this));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], "box:Информация:База данных успешно восстановлена")
        << events[1].toStdString();
    EXPECT_EQ(scalarOf(db, "SELECT count(*) FROM `1_H`"), 5);
    db.close();
    ASSERT_TRUE(m_db.server()->executeServerText("DROP DATABASE \"ulm=station 'one'\"", &e));
}

// A table another connection holds locked: the backup and the restore give up after the limit
// and say so, and the main thread serves its events all the while.
TEST_F(ServerCommandsTest, lockedTablesAreWaitedForOnlySoLong) {
    fillRows(m_db, 10);
    serverstore::SetLockWaitLimit(1000);
    int ticks = 0;
    QTimer keepAlive;
    QObject::connect(&keepAlive, &QTimer::timeout, [&] { ++ticks; });
    keepAlive.start(50);
    {
        const auto other = holdLock("ACCESS EXCLUSIVE");
        serverstore::Backup(m_db, m_dir.path(), *this);
    }
    EXPECT_TRUE(archives("backup-*").isEmpty());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].contains("таблицы заняты другим подключением дольше 1 с"))
        << events[0].toStdString();
    EXPECT_GT(ticks, 5);  // served during the second of waiting

    serverstore::Backup(m_db, m_dir.path(), *this);
    ASSERT_EQ(archives("backup-*").size(), 1);
    const QString archive = m_dir.filePath("Backup/" + archives("backup-*")[0]);
    exec("DELETE * FROM `1_H` WHERE Vplus > 2");
    events.clear();
    ticks = 0;
    {
        // Reading is allowed (the safety archive is made), replacing the table is not.
        const auto other = holdLock("ACCESS SHARE");
        EXPECT_TRUE(serverstore::Restore(m_db, m_dir.path(), archive, *this));
    }
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[events.size() - 2].contains("таблицы заняты другим подключением дольше 1 с"))
        << events[events.size() - 2].toStdString();
    EXPECT_GT(ticks, 5);
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 5);  // left as it was
    events.clear();
    EXPECT_TRUE(serverstore::Restore(m_db, m_dir.path(), archive, *this));
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 10);
}

TEST_F(ServerCommandsTest, theRestoreQuestionOnTheServerSaysEveryStationLosesItsTables) {
    EXPECT_TRUE(serverstore::RestoreQuestion(m_db).contains("таблицы всех станций на сервере"));
    Database file;
    ASSERT_TRUE(file.open(m_dir.filePath("base.mdb")));
    EXPECT_TRUE(serverstore::RestoreQuestion(file).isEmpty());
}

// The console's scripts on the server: every statement in order, nothing of a failed script
// kept, and never a transaction left open on the connection the polling shares.
TEST_F(ServerCommandsTest, consoleScriptsRunWholeAndLeaveNoTransactionOpen) {
    SqlError e;
    EXPECT_TRUE(
        m_db.ExecuteScript("CREATE TABLE a (x integer); INSERT INTO a VALUES (1);\n"
                           "INSERT INTO a VALUES (2)",
                           &e))
        << e.message.toStdString();
    EXPECT_EQ(scalar("SELECT count(*) FROM a"), 2);
    struct Case {
        const char* name;
        const char* script;
        bool ok;
        double rows;
    };
    const Case cases[] = {
        {"a transaction left open is rolled back", "BEGIN; INSERT INTO a VALUES (3)", false, 2},
        {"a transaction closed by the script", "BEGIN; INSERT INTO a VALUES (4); COMMIT", true, 3},
        {"a failing statement undoes the script", "INSERT INTO a VALUES (5); SELEC 1", false, 3},
        {"a function body between dollar signs",
         "CREATE FUNCTION two() RETURNS integer AS $$ SELECT 2; $$ LANGUAGE sql; "
         "INSERT INTO a VALUES (two())",
         true, 4},
    };
    for (const Case& c : cases) {
        e = {};
        EXPECT_EQ(m_db.ExecuteScript(c.script, &e), c.ok)
            << c.name << ": " << e.message.toStdString();
        EXPECT_FALSE(m_db.transactionOpen()) << c.name;
        EXPECT_EQ(scalar("SELECT count(*) FROM a"), c.rows) << c.name;
    }
    EXPECT_FALSE(m_db.ExecuteScript("BEGIN", &e));
    EXPECT_EQ(e.message, "A transaction may not stay open; it was rolled back.");
    EXPECT_FALSE(m_db.transactionOpen());
}

// Copying a file store to the server: texts stay texts, numbers keep every digit, rows already
// there are counted, in batches across several transactions.
TEST_F(ServerCommandsTest, aCopyKeepsTextsAsTextsAndCountsEveryRow) {
    Database file;
    ASSERT_TRUE(file.open(m_dir.filePath("base.mdb")));
    ASSERT_TRUE(
        file.ExecuteStatement("CREATE TABLE `Names` (Code TEXT PRIMARY KEY, Label TEXT, "
                              "Amount DOUBLE)"));
    const QStringList texts = {"007", "1e3", "0x1F", " 42", "-0", "NaN", "12,5", "текст"};
    for (const QString& t : texts)
        ASSERT_TRUE(file.ExecuteStatement(
            QStringLiteral("INSERT INTO `Names` (Code, Label, Amount) VALUES ('%1', '%1', "
                           "1.0000000000000002)")
                .arg(t)));
    ASSERT_TRUE(file.ExecuteStatement(schema::CreateHourlyTable("7")));
    constexpr int kRows = 25000;
    ASSERT_TRUE(file.begin());
    for (int i = 0; i < kRows; ++i)
        ASSERT_TRUE(file.ExecuteStatement(
            QStringLiteral("INSERT INTO `7_H` (StatDate, Vplus) VALUES (%1, %2)")
                .arg(40000 + i / 24.0, 0, 'g', 17)
                .arg(i + 0.125, 0, 'f', 3)));
    ASSERT_TRUE(file.commit());
    // Some rows are on the server already.
    exec(schema::CreateHourlyTable("7"));
    exec("INSERT INTO `7_H` (StatDate, Vplus) VALUES (DateValue('06.07.2009'), 0.125)");

    std::vector<QString> lines;
    EXPECT_TRUE(serverstore::CopyStore(file, m_db, [&](const QString& l) { lines.push_back(l); }));
    EXPECT_EQ(lines.back(), QStringLiteral("Итого: строк в файле %1, записано %2, уже были на "
                                           "сервере 1")
                                .arg(kRows + texts.size())
                                .arg(kRows - 1 + texts.size()));
    auto c = m_db.prepare("SELECT Code, Label, Amount FROM `Names` ORDER BY Code");
    QStringList codes;
    while (c && c->next()) {
        EXPECT_EQ(c->columnText(0), c->columnText(1));
        EXPECT_EQ(c->columnDouble(2), 1.0000000000000002);
        codes << c->columnText(0);
    }
    QStringList expected = texts;
    std::sort(expected.begin(), expected.end(), [](const QString& a, const QString& b) {
        return a.toUtf8() < b.toUtf8();  // the test server sorts bytes (C locale)
    });
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(scalar("SELECT count(*) FROM `7_H`"), kRows);
    EXPECT_EQ(scalar("SELECT SUM(Vplus) FROM `7_H`"), kRows * (kRows - 1) / 2.0 + kRows * 0.125);
}

}  // namespace

namespace {

// A table the copy believed empty that another station wrote into meanwhile: the batch goes the
// slower way and the row already there is counted, not failed.
TEST_F(ServerCommandsTest, aCopyIntoATableWrittenMeanwhileCountsTheRowsThere) {
    exec(schema::CreateHourlyTable("8"));
    exec("INSERT INTO `8_H` (StatDate, Vplus) VALUES (DateValue('02.01.2026'), 7)");
    pgstore::CopyWriter writer(*m_db.server(), "8_H", {"StatDate", "Vplus"});
    ASSERT_TRUE(writer.error().message.isEmpty()) << writer.error().message.toStdString();
    writer.setEmptyTable(true);
    for (int day = 1; day <= 3; ++day) {
        writer.addDouble(46022 + day);  // 01.01.2026 + day - 1
        writer.addDouble(day);
        writer.endRow();
    }
    const pgstore::CopyWriter::Outcome out = writer.flush();
    EXPECT_TRUE(out.error.message.isEmpty()) << out.error.message.toStdString();
    EXPECT_EQ(out.written, 2);
    EXPECT_EQ(out.present, 1);
    EXPECT_EQ(scalar("SELECT SUM(Vplus) FROM `8_H`"), 1 + 7 + 3);
    EXPECT_FALSE(m_db.transactionOpen());
}

}  // namespace
