/*
 * Parameterised tests, run once per store through ULM_ON_BOTH_STORES with onServer() marking the
 * server run, check that Database executes Access-style SQL as written. The cases cover creating
 * tables with odd names, DateValue+TimeValue inserts, duplicate-key reporting, TOP and BETWEEN
 * with bound parameters, and quoting of hostile device numbers. Tables come from the schema
 * helpers, and each test checks its effects through the fixture's exec and scalar and through
 * Database::TableNames. A last plain test checks the dialect translations directly.
 */
#include "StoreFixture.h"

#include "core/OleDate.h"
#include "devices/DeviceTable.h"
#include "store/Schema.h"
#include "store/SqlDialect.h"

namespace {

class DatabaseTest : public BothStores {};
ULM_ON_BOTH_STORES(DatabaseTest);

// Builds an insert of one row into device n's _T table. The stamp is DateValue plus TimeValue of
// the given strings; Gplus fills the third placeholder with four decimals, so g = 2 gives 2.0000.
QString insertT(const QString& n, const char* date, const char* time, double g = 1.5) {
    return QStringLiteral("INSERT INTO ") + schema::TableName(n, "_T") +
           QStringLiteral(
               " (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES "
               "(DateValue('%1')+TimeValue('%2'),%3,0.0000,100.0000,0.0000, 0);")
               .arg(QLatin1String(date), QLatin1String(time))
               .arg(g, 0, 'f', 4);
}

TEST_P(DatabaseTest, statementsRunAsWritten) {
    struct Case {
        const char* name;
        QString sql;
        bool ok;
        bool duplicate;
    };
    // Cases run in order and lean on each other. The duplicate needs the earlier 10:15:07 row.
    // "abc" and "узел" fail because "ABC" and "Узел" already exist, so letter case counts for
    // nothing, Cyrillic included. The DELETE needs ABC_T.
    const std::vector<Case> cases = {
        {"create with a blank in the name", schema::CreateCurrentTable("12 34"), true, false},
        {"create with a leading digit", schema::CreateHourlyTable("0815"), true, false},
        {"insert with DateValue+TimeValue", insertT("12 34", "05.03.2024", "10:15:07"), true,
         false},
        {"second row of the same second fails on the key",
         insertT("12 34", "05.03.2024", "10:15:07", 2), false, true},
        {"another second", insertT("12 34", "05.03.2024", "10:15:08"), true, false},
        {"a name differing only in letter case", schema::CreateCurrentTable("ABC"), true, false},
        {"  ... fails to create", schema::CreateCurrentTable("abc"), false, false},
        {"Cyrillic letter case as well", schema::CreateCurrentTable("Узел"), true, false},
        {"  ... fails to create", schema::CreateCurrentTable("узел"), false, false},
        {"a bad date is an error", insertT("12 34", "31.02.2024", "10:00:00"), false, false},
        {"missing table", "DELETE * FROM `nothing_T`", false, false},
        {"empty statement", "   ", false, false},
        {"DELETE * FROM", "DELETE * FROM `ABC_T`", true, false},
        {"a SELECT runs and its rows are dropped", "SELECT * FROM `12 34_T`", true, false},
    };
    for (const Case& c : cases) {
        SqlError e;
        // The error is filled in on success too: duplicateKey must stay false for every case
        // except the repeated stamp.
        EXPECT_EQ(m_db.ExecuteStatement(c.sql, &e), c.ok)
            << c.name << ": " << e.message.toStdString();
        EXPECT_EQ(e.duplicateKey, c.duplicate) << c.name;
        if (!c.ok) {
            EXPECT_FALSE(e.message.isEmpty()) << c.name;
        }
    }
    // Only the 10:15:07 and 10:15:08 rows remain, since the duplicate and the 31.02 date were
    // refused. The MIN stamp shows 05.03.2024 was read day first, as 5 March.
    EXPECT_EQ(scalar("SELECT count(*) FROM `12 34_T`"), 2);
    EXPECT_DOUBLE_EQ(scalar("SELECT MIN(QueryDate) FROM `12 34_T`"),
                     oledate::fromParts(2024, 3, 5, 10, 15, 7));
    // Names keep their blanks, leading digits and original letter case; the lower-case twins were
    // never made.
    EXPECT_EQ(m_db.TableNames(), QStringList({"0815_H", "12 34_T", "ABC_T", "Узел_T"}));
}

TEST_P(DatabaseTest, topAndBetweenWithParameters) {
    // Ten rows at 00:00 to 09:00 on 1 December 2026; the zero-padded hour gives strings like
    // 02:00:00.
    exec(schema::CreateCurrentTable("7"));
    for (int h = 0; h < 10; ++h)
        exec(insertT("7", "01.12.2026",
                     QStringLiteral("%1:00:00").arg(h, 2, 10, QChar('0')).toLatin1()));
    // Six rows fall between 02:00 and 07:00; TOP 3 with the ORDER BY keeps 02:00, 03:00 and 04:00.
    auto c = m_db.prepare(
        "SELECT TOP 3 QueryDate, Gplus FROM `7_T` WHERE QueryDate BETWEEN :FromDate AND :ToDate "
        "ORDER BY QueryDate;");
    ASSERT_TRUE(c);
    c->bindDouble(":FromDate", oledate::fromParts(2026, 12, 1, 2));
    c->bindDouble(":ToDate", oledate::fromParts(2026, 12, 1, 7));
    std::vector<double> got;
    while (c->next()) got.push_back(c->columnDouble(0));
    EXPECT_EQ(got, (std::vector<double>{oledate::fromParts(2026, 12, 1, 2),
                                        oledate::fromParts(2026, 12, 1, 3),
                                        oledate::fromParts(2026, 12, 1, 4)}));
    auto all =
        m_db.prepare("SELECT QueryDate FROM `7_T` WHERE QueryDate BETWEEN :FromDate AND :ToDate");
    all->bindDouble(":FromDate", oledate::fromParts(2026, 12, 1, 2));
    all->bindDouble(":ToDate", oledate::fromParts(2026, 12, 1, 7));
    int n = 0;
    while (all->next()) ++n;
    EXPECT_EQ(n, 6);  // both ends included
}

TEST_P(DatabaseTest, hostileDeviceNumbersStayInsideTheirNames) {
    exec("CREATE TABLE `sentinel` (x DOUBLE)");
    exec("INSERT INTO `sentinel` (x) VALUES (1)");
    // Names carry backticks, quotes, brackets, semicolons, comment marks and a 300-character run.
    // The sentinel row must still be there after each name's create, insert, empty and drop.
    const QStringList numbers = {"a`b",        "a``; DROP TABLE `sentinel`; --",
                                 "it's",       "\"q\"",
                                 "[br]",       "x); DELETE FROM sentinel; --",
                                 "../../etc",  QString(300, QChar('n')),
                                 "Счётчик №1", "`",
                                 "a;b"};
    for (const QString& n : numbers) {
        SqlError e;
        // 300 n plus _T is 302 UTF-8 bytes, over 63. "Счётчик №1_T" is 21 bytes and passes.
        if (onServer() && (n + "_T").toUtf8().size() > 63) {
            // The server would cut such a name and could mix up two devices: refused whole.
            EXPECT_FALSE(m_db.ExecuteStatement(schema::CreateCurrentTable(n), &e));
            EXPECT_TRUE(e.message.contains("63")) << e.message.toStdString();
            continue;
        }
        ASSERT_TRUE(m_db.ExecuteStatement(schema::CreateCurrentTable(n), &e))
            << n.toStdString() << e.message.toStdString();
        exec(insertT(n, "01.01.2026", "00:00:00"));
        EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM ") + schema::TableName(n, "_T")), 1)
            << n.toStdString();
        EXPECT_TRUE(m_db.TableNames().contains(n + "_T")) << n.toStdString();
        removal::EmptyDeviceTables(m_db, n);
        EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM ") + schema::TableName(n, "_T")), 0)
            << n.toStdString();
        removal::DropDeviceTables(m_db, n);
        EXPECT_FALSE(m_db.TableNames().contains(n + "_T")) << n.toStdString();
        EXPECT_EQ(scalar("SELECT count(*) FROM `sentinel`"), 1) << n.toStdString();
    }
    // Only the sentinel survives, so every device table was dropped.
    EXPECT_EQ(m_db.TableNames(), QStringList({"sentinel"}));
}

TEST_P(DatabaseTest, prepareTablesCreatesOnceAndLogsFailures) {
    DeviceTable devices;
    TDevItem d;
    d.InUse = true;
    // The empty number fills a slot but yields no tables and no log line.
    for (const char* n : {"0815", "12 34", "", "abc"}) {
        d.DevNumber = QString::fromUtf8(n);
        devices.FillSlot(devices.FindFreeSlot(), d);
    }
    exec(schema::CreateCurrentTable("ABC"));
    RecordingLog log;
    // Daily archives off: each usable number gets _H, _S and _T, plus one HourSummaryBuilds. "abc"
    // gets only abc_H, since abc_T clashes with ABC_T. That clash is the one error, logged at
    // level 2 after the level-0 start line.
    schema::PrepareTables(m_db, devices, false, log);
    EXPECT_EQ(m_db.TableNames(), QStringList({"0815_H", "0815_S", "0815_T", "12 34_H", "12 34_S",
                                              "12 34_T", "ABC_T", "HourSummaryBuilds", "abc_H"}));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], (std::pair<QString, int>{"Подготовка БД...", 0}));
    EXPECT_TRUE(log.lines[1].first.startsWith("Ошибка БД: "));
    EXPECT_EQ(log.lines[1].second, 2);

    log.lines.clear();
    // Tables already present add no errors. 0815_D, 12 34_D and abc_D are new; with x_D from the
    // next line that makes four.
    schema::PrepareTables(m_db, devices, true, log);  // daily archives on: only _D is new
    EXPECT_TRUE(m_db.TableNames().contains("0815_D"));
    EXPECT_EQ(log.lines.size(), 2u);  // the first line and the lasting abc failure
    exec(schema::CreateDailyTable("x"));
    EXPECT_EQ(m_db.TableNames().filter("_D").size(), 4);
}

TEST(DialectTest, translations) {
    // DELETE loses its "*", and TOP n becomes a trailing LIMIT n without the semicolon. A backtick
    // in a name is doubled inside the quotes, and CreatedTableName reads it back unquoted.
    EXPECT_EQ(sqldialect::Translate("DELETE * FROM `a_T`"), QStringLiteral("DELETE FROM `a_T`"));
    EXPECT_EQ(sqldialect::Translate("SELECT TOP 5 a FROM `t` ORDER BY a;"),
              QStringLiteral("SELECT a FROM `t` ORDER BY a LIMIT 5"));
    EXPECT_EQ(sqldialect::QuoteName("a`b"), QStringLiteral("`a``b`"));
    EXPECT_EQ(sqldialect::CreatedTableName(schema::CreateCurrentTable("a`b")),
              QStringLiteral("a`b_T"));
}

}  // namespace
