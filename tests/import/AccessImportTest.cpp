#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <map>

#include "AccessFixtures.h"
#include "core/OleDate.h"
#include "import/AccessImport.h"
#include "import/AccessReader.h"
#include "store/Database.h"
#include "store/Schema.h"
#include "store/SqlDialect.h"
#include "store/StoreFixture.h"
#include "store/SummaryCheck.h"

namespace {

using accessimport::ImportDeviceTables;
using accessimport::ImportResult;

// Tables held in memory, handed out through the same interface as the Access reader. A table
// may be set to fail after some rows, as a damaged file does.
class MemoryRowSource : public RowSource {
public:
    struct Table {
        SourceTable definition;
        QList<QVariantList> rows;
        int failAfterRows = -1;
    };

    MemoryRowSource& add(const QString& name, const QStringList& columns,
                         const QList<QVariantList>& rows, int failAfterRows = -1) {
        Table t;
        t.definition.name = name;
        for (const QString& c : columns) t.definition.columns << SourceColumn{c, SourceKind::Real};
        t.definition.rowCount = rows.size();
        t.rows = rows;
        t.failAfterRows = failAfterRows;
        m_tables.push_back(t);
        return *this;
    }

    QList<SourceTable> tables() override {
        QList<SourceTable> list;
        for (const Table& t : m_tables) list << t.definition;
        return list;
    }

    bool readRows(const QString& table, const std::function<bool(const QVariantList&)>& onRow,
                  QString* error) override {
        for (const Table& t : m_tables) {
            if (t.definition.name != table) continue;
            for (int i = 0; i < t.rows.size(); ++i) {
                if (i == t.failAfterRows) {
                    *error = QStringLiteral("page beyond the end of the file");
                    return false;
                }
                if (!onRow(t.rows[i])) return true;
            }
            return true;
        }
        *error = QStringLiteral("no such table");
        return false;
    }

private:
    std::vector<Table> m_tables;
};

const QStringList kArchiveColumns = {"StatDate", "Vplus", "Vminus", "Twork",
                                     "Tmin",     "Tmax",  "Ttn",    "EVENTS"};

QVariantList archiveRow(double date, double vplus, int events = 0) {
    return {date, vplus, 0.5, 1.25, 2.0, 3.0, 4.0, events};
}

// The device tables of a store, without the hourly summaries the store keeps beside them.
QStringList deviceTables(Database& db) {
    QStringList out;
    for (const QString& name : db.TableNames())
        if (!name.endsWith(QLatin1String("_S")) && name != QLatin1String("HourSummaryBuilds"))
            out << name;
    return out;
}

class AccessImportTest : public StoreFixture {
protected:
    // "StatDate=Vplus" pairs of a table, ordered by time.
    std::map<double, double> vplusOf(const QString& table) {
        std::map<double, double> values;
        auto c = m_db.prepare("SELECT StatDate, Vplus FROM " + sqldialect::QuoteName(table));
        EXPECT_TRUE(c);
        while (c && c->next()) values[c->columnDouble(0)] = c->columnDouble(1);
        return values;
    }
};

// Rows of a device table arrive in a table made with the program's own definition, dates
// exactly as stored (a date before 1900 and one in the year 9999 among them).
TEST_F(AccessImportTest, createsDeviceTablesAndCopiesEveryRow) {
    const double d1 = oledate::fromParts(2009, 3, 1, 10);
    const double old = -728.5;
    const double far = oledate::fromParts(9999, 12, 31, 23);
    MemoryRowSource source;
    source.add("1001_H", kArchiveColumns,
               {archiveRow(d1, 10.5, 3), archiveRow(old, 11.5), archiveRow(far, 12.5, 255)});
    source.add("1001_T",
               {"QueryDate", "Gplus", "Gminus", "Vplus", "Vminus", "Twork", "Tmin", "Tmax", "Ttn",
                "CycleStart"},
               {{d1, 1.5, 0.0, 100.0, 2.0, 0.0, 0.0, 0.0, 0.0, 1}});
    source.add("Settings", {"Name"}, {{QStringLiteral("x")}});

    const ImportResult r = ImportDeviceTables(source, m_db);
    EXPECT_TRUE(r.complete()) << accessimport::ReportLines(r).join('\n').toStdString();
    ASSERT_EQ(r.tables.size(), 2);
    EXPECT_EQ(r.otherTables, QStringList{"Settings"});
    EXPECT_EQ(r.tables[0].read, 3);
    EXPECT_EQ(r.tables[0].inserted, 3);
    EXPECT_EQ(r.tables[1].inserted, 1);
    EXPECT_EQ(vplusOf("1001_H"), (std::map<double, double>{{old, 11.5}, {d1, 10.5}, {far, 12.5}}));
    EXPECT_EQ(scalar("SELECT EVENTS FROM `1001_H` WHERE Vplus = 12.5"), 255);
    EXPECT_EQ(scalar("SELECT CycleStart FROM `1001_T`"), 1);
    EXPECT_EQ(m_db.TableNames(), (QStringList{"1001_H", "1001_S", "1001_T", "HourSummaryBuilds"}));
    // The imported current values come with their hourly summaries.
    EXPECT_EQ(summaries::StateOf(m_db, "1001"), summaries::State::Complete);
    ExpectSummariesMatchRawRows(m_db, "1001");

    // The table is the program's: a second row with the same time stamp is refused.
    SqlError e;
    EXPECT_FALSE(m_db.ExecuteStatement(
        "INSERT INTO `1001_H` (StatDate) VALUES (" + QString::number(d1, 'g', 17) + ")", &e));
    EXPECT_TRUE(e.duplicateKey);
}

// A second import, and rows whose key the store holds already, leave the stored rows as they
// are; columns match without regard to letter case; missing columns take their default.
TEST_F(AccessImportTest, skipsKeysPresentAndDefaultsMissingColumns) {
    exec(schema::CreateHourlyTable("7"));
    exec("INSERT INTO `7_H` (StatDate, Vplus) VALUES (100, 1.0)");
    MemoryRowSource source;
    source.add("7_H", {"statdate", "VPLUS"}, {{100.0, 99.0}, {101.0, 2.0}, {102.0, 3.0}});

    ImportResult r = ImportDeviceTables(source, m_db);
    EXPECT_TRUE(r.complete());
    ASSERT_EQ(r.tables.size(), 1);
    EXPECT_EQ(r.tables[0].read, 3);
    EXPECT_EQ(r.tables[0].inserted, 2);
    EXPECT_EQ(r.tables[0].alreadyThere, 1);
    EXPECT_EQ(vplusOf("7_H"), (std::map<double, double>{{100, 1.0}, {101, 2.0}, {102, 3.0}}));
    EXPECT_EQ(scalar("SELECT count(*) FROM `7_H` WHERE Twork = 0 AND Ttn = 0 AND EVENTS = 0"), 3);

    r = ImportDeviceTables(source, m_db);
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.tables[0].inserted, 0);
    EXPECT_EQ(r.tables[0].alreadyThere, 3);
}

// A column the store's table does not have is named once and left out; the rows still come.
TEST_F(AccessImportTest, reportsExtraColumnsOnce) {
    MemoryRowSource source;
    source.add("5_D", {"StatDate", "Vplus", "Comment"},
               {{1.0, 1.0, QStringLiteral("a")}, {2.0, 2.0, QStringLiteral("b")}});
    const ImportResult r = ImportDeviceTables(source, m_db);
    EXPECT_TRUE(r.complete());
    ASSERT_EQ(r.tables.size(), 1);
    EXPECT_EQ(r.tables[0].leftOutColumns, QStringList{"Comment"});
    EXPECT_EQ(r.tables[0].inserted, 2);
    const QStringList lines = accessimport::ResultLines(r.tables[0]);
    EXPECT_EQ(lines.filter("Comment").size(), 1);
}

// Table names are device numbers; one built to break out of the statement lands, whole, in a
// table of exactly its own name, and no other table is touched.
TEST_F(AccessImportTest, hostileDeviceNumberImportedUnderItsOwnNameOnly) {
    exec(schema::CreateHourlyTable("9"));
    exec("INSERT INTO `9_H` (StatDate, Vplus) VALUES (1, 1)");
    const QString hostile = QStringLiteral("9_H`; DROP TABLE `9_H`; --");
    MemoryRowSource source;
    source.add(hostile + "_H", {"StatDate", "Vplus"}, {{5.0, 5.0}});
    const ImportResult r = ImportDeviceTables(source, m_db);
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(deviceTables(m_db), (QStringList{"9_H", hostile + "_H"}));
    EXPECT_EQ(vplusOf("9_H"), (std::map<double, double>{{1, 1}}));
    EXPECT_EQ(vplusOf(hostile + "_H"), (std::map<double, double>{{5, 5}}));
}

// Device numbers that differ only in letter case share tables in every engine, whatever the
// suffix of the tables: the first number, in the store or earlier in the file, keeps them, and
// the twin's rows are refused with that reason (not with the store's "already exists").
TEST_F(AccessImportTest, deviceNumbersDifferingOnlyInLetterCaseAreRefused) {
    struct Case {
        const char* name;
        QString storeDevice;  // an hourly table of this device is in the store; empty: none
        QStringList fileTables;
        QString refused;  // the file's table that is refused
        QString twin;     // the number the refusal names
        const char* where;
    } cases[] = {
        {"sameSuffixInStore", "ABC", {"abc_H"}, "abc_H", "ABC", "в базе"},
        {"otherSuffixInStore", "ABC", {"abc_T", "ABC_D"}, "abc_T", "ABC", "в базе"},
        {"withinTheFile", "", {"abcdef_T", "ABCDEF_H"}, "ABCDEF_H", "abcdef", "в файле выше"},
        {"cyrillicWithinTheFile",
         "",
         {"прибор_H", "ПРИБОР_D"},
         "ПРИБОР_D",
         "прибор",
         "в файле выше"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        Database db;
        ASSERT_TRUE(db.open(dir.filePath("base.mdb")));
        if (!c.storeDevice.isEmpty())
            ASSERT_TRUE(db.ExecuteStatement(schema::CreateHourlyTable(c.storeDevice)));
        const QStringList before = deviceTables(db);
        MemoryRowSource source;
        for (const QString& t : c.fileTables)
            source.add(t, {t.endsWith("_T") ? "QueryDate" : "StatDate", "Vplus"}, {{5.0, 5.0}});
        const ImportResult r = ImportDeviceTables(source, db);
        EXPECT_FALSE(r.complete());
        ASSERT_EQ(r.tables.size(), c.fileTables.size());
        QStringList created;
        for (const accessimport::TableResult& t : r.tables) {
            if (t.source != c.refused) {
                EXPECT_TRUE(t.complete()) << t.error.toStdString();
                created << t.target;
                continue;
            }
            EXPECT_TRUE(t.error.contains("различаются только регистром букв"))
                << t.error.toStdString();
            EXPECT_TRUE(t.error.contains(QString::fromUtf8(c.where) + " уже есть таблицы прибора " +
                                         c.twin))
                << t.error.toStdString();
            EXPECT_EQ(t.inserted, 0);
        }
        QStringList expected = before + created;
        expected.sort();
        QStringList now = deviceTables(db);
        now.sort();
        EXPECT_EQ(now, expected);
    }
}

// A table that breaks off while it is read, or a row without a time stamp, leaves nothing of
// that table; the tables before and after it are whole.
TEST_F(AccessImportTest, tableThatFailsIsRolledBackWhole) {
    struct Case {
        const char* name;
        QList<QVariantList> rows;
        int failAfter;
    } cases[] = {
        {"readError", {{1.0, 1.0}, {2.0, 2.0}, {3.0, 3.0}}, 2},
        {"missingKey", {{1.0, 1.0}, {QVariant(), 2.0}}, -1},
        {"textNotNumber", {{1.0, 1.0}, {2.0, QStringLiteral("abc")}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        Database db;
        ASSERT_TRUE(db.open(dir.filePath("base.mdb")));
        MemoryRowSource source;
        source.add("1_H", {"StatDate", "Vplus"}, {{1.0, 1.0}});
        source.add("2_H", {"StatDate", "Vplus"}, c.rows, c.failAfter);
        source.add("3_H", {"StatDate", "Vplus"}, {{1.0, 1.0}});
        const ImportResult r = ImportDeviceTables(source, db);
        EXPECT_FALSE(r.complete());
        ASSERT_EQ(r.tables.size(), 3);
        EXPECT_TRUE(r.tables[0].complete());
        EXPECT_FALSE(r.tables[1].complete());
        EXPECT_FALSE(r.tables[1].error.isEmpty());
        EXPECT_EQ(r.tables[1].inserted, 0);
        EXPECT_TRUE(r.tables[2].complete());
        auto count = db.prepare("SELECT count(*) FROM `2_H`");
        ASSERT_TRUE(count && count->next());
        EXPECT_EQ(count->columnInt(0), 0);
    }
}

// A table of the file without its key column is refused before the store's table is made: no
// empty table is left behind.
TEST_F(AccessImportTest, tableWithoutKeyColumnCreatesNothing) {
    MemoryRowSource source;
    source.add("4_H", {"Vplus", "Vminus"}, {{1.0, 2.0}});
    source.add("4_T", {"QueryDate", "Vplus"}, {{1.0, 2.0}});
    const ImportResult r = ImportDeviceTables(source, m_db);
    ASSERT_EQ(r.tables.size(), 2);
    EXPECT_TRUE(r.tables[0].error.contains("нет столбца StatDate"))
        << r.tables[0].error.toStdString();
    EXPECT_TRUE(r.tables[1].complete()) << r.tables[1].error.toStdString();
    EXPECT_EQ(deviceTables(m_db), QStringList{"4_T"});
}

// Cancelling leaves whole tables only: those done stay, the one being copied is rolled back.
TEST_F(AccessImportTest, cancelLeavesWholeTablesOnly) {
    QList<QVariantList> many;
    for (int i = 0; i < 10000; ++i) many << QVariantList{double(i), double(i)};
    MemoryRowSource source;
    source.add("1_H", {"StatDate", "Vplus"}, many);
    source.add("2_H", {"StatDate", "Vplus"}, many);
    source.add("3_H", {"StatDate", "Vplus"}, many);
    std::vector<accessimport::Progress> seen;
    const ImportResult r = ImportDeviceTables(source, m_db, [&](const accessimport::Progress& p) {
        seen.push_back(p);
        return !(p.tablesDone == 1 && p.rowsDone > 10000);  // stop inside the second table
    });
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.complete());
    ASSERT_EQ(r.tables.size(), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 10000);
    EXPECT_EQ(scalar("SELECT count(*) FROM `2_H`"), 0);
    EXPECT_FALSE(deviceTables(m_db).contains("3_H"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().tablesTotal, 3);
    EXPECT_EQ(seen.front().rowsTotal, 30000);
}

// The import of a file that is no whole Jet file stops before anything is written.
TEST_F(AccessImportTest, badFilesWriteNothing) {
    const QByteArray jet4 = accessfixtures::bytesOf(accessfixtures::jet4());
    const QByteArray jet3 = accessfixtures::jet3WithDeviceTables();
    const int page = accessfixtures::kJet3Page;
    // A cut at a page boundary and a zeroed page, each where the catalog names device tables:
    // the Jet library reads on without the tables named there.
    const int catalogPage = accessfixtures::catalogPageNaming(jet3, page, "10004_T");
    ASSERT_GT(catalogPage, 2);
    QByteArray zeroed = jet3;
    zeroed.replace(qint64(catalogPage) * page, page, QByteArray(page, '\0'));
    struct Case {
        const char* name;
        QByteArray bytes;
        int codePage;
        const char* reason;
    } cases[] = {
        {"empty", {}, 1251, "файл пуст"},
        {"notJet", QByteArray(8192, 'x'), 1251, "это не база данных Access"},
        {"truncated", jet4.left(jet4.size() - 1000), 1251, "обрезан"},
        {"catalogCutAtAPage", jet3.left(qint64(catalogPage) * page), 1252,
         "каталог таблиц прочитан не полностью"},
        {"catalogPageZeroed", zeroed, 1252, "каталог таблиц прочитан не полностью"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = m_dir.filePath(QString::fromLatin1(c.name) + ".mdb");
        ASSERT_TRUE(accessfixtures::write(file, c.bytes));
        ImportResult result;
        QString error;
        EXPECT_FALSE(accessimport::ImportAccessFile(file, c.codePage, m_db, {}, &result, &error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << error.toStdString();
        EXPECT_TRUE(error.startsWith(QDir::toNativeSeparators(file))) << error.toStdString();
        EXPECT_TRUE(result.tables.isEmpty());
        EXPECT_TRUE(deviceTables(m_db).isEmpty());
        EXPECT_EQ(accessfixtures::bytesOf(file), c.bytes);
    }
}

// The real files hold no device tables: every table is named as skipped, nothing is created,
// and the file is not changed.
TEST_F(AccessImportTest, realFilesWithoutDeviceTables) {
    const QByteArray before = accessfixtures::bytesOf(accessfixtures::jet3());
    ImportResult result;
    QString error;
    ASSERT_TRUE(
        accessimport::ImportAccessFile(accessfixtures::jet3(), 1252, m_db, {}, &result, &error))
        << error.toStdString();
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(result.otherTables.size(), 9);
    EXPECT_TRUE(deviceTables(m_db).isEmpty());
    EXPECT_EQ(accessfixtures::bytesOf(accessfixtures::jet3()), before);
}

// An earlier installation's file, its tables renamed in place to device tables: every row
// comes in; device numbers that differ only in letter case across suffixes do not mix.
TEST_F(AccessImportTest, realFileWithDeviceTables) {
    const QString file = m_dir.filePath("devices.mdb");
    ASSERT_TRUE(accessfixtures::write(file, accessfixtures::jet3WithDeviceTables()));
    ImportResult result;
    QString error;
    ASSERT_TRUE(accessimport::ImportAccessFile(file, 1252, m_db, {}, &result, &error))
        << error.toStdString();
    EXPECT_TRUE(result.complete()) << accessimport::ReportLines(result).join('\n').toStdString();
    EXPECT_EQ(deviceTables(m_db), (QStringList{"10000000001_T", "1000003_H", "10004_T", "1002_T"}));
    EXPECT_EQ(scalar("SELECT count(*) FROM `1000003_H`"), 8);  // nine rows, two hired the same day
}

TEST_F(AccessImportTest, realFileWithDeviceNumbersDifferingInLetterCase) {
    const QString file = m_dir.filePath("twins.mdb");
    ASSERT_TRUE(accessfixtures::write(
        file,
        accessfixtures::renamed(
            accessfixtures::bytesOf(accessfixtures::jet3()),
            {{"Employees", "abcdefg_H"}, {"HireDate", "StatDate"}, {"Suppliers", "ABCDEFG_D"}})));
    ImportResult result;
    QString error;
    ASSERT_TRUE(accessimport::ImportAccessFile(file, 1252, m_db, {}, &result, &error))
        << error.toStdString();
    EXPECT_FALSE(result.complete());
    ASSERT_EQ(result.tables.size(), 2);
    EXPECT_EQ(result.tables[0].source, "abcdefg_H");
    EXPECT_TRUE(result.tables[0].complete()) << result.tables[0].error.toStdString();
    EXPECT_EQ(result.tables[1].source, "ABCDEFG_D");
    EXPECT_TRUE(result.tables[1].error.contains("различаются только регистром букв"))
        << result.tables[1].error.toStdString();
    EXPECT_EQ(deviceTables(m_db), QStringList{"abcdefg_H"});
}

}  // namespace
