#include <gtest/gtest.h>

#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>

#include "AccessFixtures.h"
#include "core/OleDate.h"
#include "import/AccessFile.h"
#include "import/AccessReader.h"

namespace {

using accessfile::JetFormat;

QList<QVariantList> allRows(AccessReader& reader, const QString& table, QString* error) {
    QList<QVariantList> rows;
    const bool ok = reader.readRows(
        table,
        [&](const QVariantList& row) {
            rows << row;
            return true;
        },
        error);
    EXPECT_TRUE(ok) << error->toStdString();
    return rows;
}

QStringList namesOf(const QList<SourceTable>& tables) {
    QStringList names;
    for (const SourceTable& t : tables) names << t.name;
    return names;
}

// Output of an mdbtools command line program, the independent reading of the same file.
QString mdbTool(const QString& tool, const QStringList& args) {
    QProcess p;
    p.start(tool, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool haveMdbTools() {
    return !QStandardPaths::findExecutable(QStringLiteral("mdb-count")).isEmpty();
}

TEST(AccessFileTest, tellsTheJetFormatsFromTheSignature) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray ace = accessfixtures::bytesOf(accessfixtures::jet4());
    ace.replace(4, 15, "Standard ACE DB");
    ace[0x14] = 0x03;
    ASSERT_TRUE(accessfixtures::write(dir.filePath("ace.accdb"), ace));
    ASSERT_TRUE(accessfixtures::write(dir.filePath("empty.mdb"), {}));
    ASSERT_TRUE(accessfixtures::write(dir.filePath("text.mdb"), "SQLite format 3\0 and more"));
    struct Case {
        const char* name;
        QString path;
        JetFormat format;
    } cases[] = {
        {"jet3", accessfixtures::jet3(), JetFormat::Jet3},
        {"jet4", accessfixtures::jet4(), JetFormat::Jet4},
        {"ace", dir.filePath("ace.accdb"), JetFormat::Ace},
        {"empty", dir.filePath("empty.mdb"), JetFormat::None},
        {"other", dir.filePath("text.mdb"), JetFormat::None},
        {"missing", dir.filePath("none.mdb"), JetFormat::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accessfile::jetFormatOf(c.path), c.format);
        EXPECT_EQ(accessfile::isJetFile(c.path), c.format != JetFormat::None);
    }
}

// The Jet 4 file: every column and row, and the dates as the OLE numbers Jet stores, compared
// with the calendar dates the file was made with (the year 9999 and years before 1900).
TEST(AccessReaderTest, readsJet4DatesAsStored) {
    AccessReader reader;
    QString error;
    ASSERT_TRUE(reader.open(accessfixtures::jet4(), AccessReader::kDefaultCodePage, &error))
        << error.toStdString();
    EXPECT_EQ(reader.format(), JetFormat::Jet4);
    const QList<SourceTable> tables = reader.tables();
    ASSERT_EQ(namesOf(tables), QStringList{"DateTest"});
    QStringList columns;
    for (const SourceColumn& c : tables[0].columns) columns << c.name;
    EXPECT_EQ(columns, (QStringList{"IDCol", "DateTimeCol", "DateCol", "TimeCol", "LongTextCol",
                                    "ShortTextCol"}));
    EXPECT_EQ(tables[0].columns[1].kind, SourceKind::DateTime);
    EXPECT_EQ(tables[0].columns[4].kind, SourceKind::Text);

    const QList<QVariantList> rows = allRows(reader, "DateTest", &error);
    ASSERT_EQ(rows.size(), 6);
    struct Expected {
        const char* name;
        int id;
        double dateTime, date, time;
        const char* longText;
        const char* shortText;
    };
    const Expected expected[] = {
        {"ordinary", 1, oledate::fromParts(2021, 12, 2), 44532, 44532, "Hello", "Hello"},
        {"year9999", 2, oledate::fromParts(9999, 1, 1), 2958101, 2958101, "Year 9999", "Year 1999"},
        {"before1900", 3, -728, -363, 2, "Pre-1900 years", "Pre-1900 years"},
        {"before1000", 4, -463126, -462760, -462395, "Pre-1000 years", "Pre-1000 years"},
        {"escapes", 5, 44532, 44532, 44532, "Escaped new line \\r\\n in field",
         "Escaped new line \\r\\n in field"},
        {"newline", 6, 44532, 44532, 44532, "New line\r\nin field", "No new line"},
    };
    // 1 January 1898 and 1 January 632 lie that many days before 30 December 1899.
    EXPECT_EQ(QDate(1899, 12, 30).daysTo(QDate(1898, 1, 1)), -728);
    EXPECT_EQ(QDate(1899, 12, 30).daysTo(QDate(632, 1, 1)), -463126);
    for (int i = 0; i < 6; ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        const QVariantList& row = rows[i];
        EXPECT_EQ(row[0].toLongLong(), e.id);
        EXPECT_EQ(row[1].toDouble(), e.dateTime);
        EXPECT_EQ(row[2].toDouble(), e.date);
        EXPECT_EQ(row[3].toDouble(), e.time);
        EXPECT_EQ(row[4].toString().toStdString(), std::string(e.longText));
        EXPECT_EQ(row[5].toString().toStdString(), std::string(e.shortText));
    }
}

// The Jet 3 file under its own code page: every table with the row count the file states (and
// the one mdbtools' own counter gives), the table name with "ä", and its dates as OLE numbers
// agreeing with what mdbtools formats from them.
TEST(AccessReaderTest, readsEveryTableOfJet3UnderItsCodePage) {
    AccessReader reader;
    QString error;
    ASSERT_TRUE(reader.open(accessfixtures::jet3(), 1252, &error)) << error.toStdString();
    EXPECT_EQ(reader.format(), JetFormat::Jet3);
    EXPECT_EQ(reader.fileCodePage(), 1252);
    const QStringList names = namesOf(reader.tables());
    EXPECT_EQ(names.size(), 9);
    EXPECT_TRUE(names.contains(QStringLiteral("Umsätze"))) << names.join(',').toStdString();

    for (const SourceTable& t : reader.tables()) {
        SCOPED_TRACE(t.name.toStdString());
        qint64 rows = 0;
        ASSERT_TRUE(reader.readRows(
            t.name,
            [&](const QVariantList& row) {
                EXPECT_EQ(row.size(), t.columns.size());
                ++rows;
                return true;
            },
            &error))
            << error.toStdString();
        EXPECT_EQ(rows, t.rowCount);
        if (haveMdbTools()) {
            EXPECT_EQ(QString::number(rows),
                      mdbTool("mdb-count", {accessfixtures::jet3(), t.name}).trimmed());
        }
    }

    const QList<QVariantList> shippers = allRows(reader, "Shippers", &error);
    ASSERT_EQ(shippers.size(), 3);
    EXPECT_EQ(shippers[0][1].toString(), QStringLiteral("Speedy Express"));
    EXPECT_EQ(shippers[2][2].toString(), QStringLiteral("(503) 555-9931"));

    if (!haveMdbTools()) return;
    // Orders: OrderID, CustomerID, EmployeeID, OrderDate, ...
    const QList<QVariantList> orders = allRows(reader, "Orders", &error);
    const QStringList exported =
        mdbTool("mdb-export", {"-H", "-Q", "-d", "\t", "-R", "<row>", "-D", "%Y-%m-%d %H:%M:%S",
                               "-T", "%Y-%m-%d %H:%M:%S", accessfixtures::jet3(), "Orders"})
            .split(QStringLiteral("<row>"), Qt::SkipEmptyParts);
    ASSERT_EQ(exported.size(), orders.size());
    int orderDate = -1;
    for (int c = 0; c < reader.tables().size(); ++c) {
        if (reader.tables()[c].name != QLatin1String("Orders")) continue;
        for (int k = 0; k < reader.tables()[c].columns.size(); ++k)
            if (reader.tables()[c].columns[k].name == QLatin1String("OrderDate")) orderDate = k;
    }
    ASSERT_GE(orderDate, 0);
    for (int i = 0; i < orders.size(); ++i) {
        const QString text = exported[i].split('\t').value(orderDate);
        const double stored = orders[i][orderDate].toDouble();
        EXPECT_EQ(oledate::toDateTime(stored).toString("yyyy-MM-dd HH:mm:ss").toStdString(),
                  text.toStdString())
            << "row " << i;
    }
}

// The default code page 1251 (or any other the file does not name) is refused with a message
// that names both code pages and the setting, rather than read as garbage.
TEST(AccessReaderTest, wrongCodePageGivesAReadableError) {
    for (int codePage : {AccessReader::kDefaultCodePage, 1250}) {
        SCOPED_TRACE(codePage);
        AccessReader reader;
        QString error;
        EXPECT_FALSE(reader.open(accessfixtures::jet3(), codePage, &error));
        EXPECT_TRUE(error.contains(QStringLiteral("1252"))) << error.toStdString();
        EXPECT_TRUE(error.contains(QString::number(codePage))) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("AccessCodePage"))) << error.toStdString();
        EXPECT_TRUE(reader.tables().isEmpty());
    }
    AccessReader reader;
    QString error;
    EXPECT_FALSE(reader.open(accessfixtures::jet3(), 99999, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("99999"))) << error.toStdString();
}

// A text byte that the code page does not define (0x81 in Windows-1252) is an error naming the
// table, row and column, not a '?' in the imported text.
TEST(AccessReaderTest, byteOutsideTheCodePageIsAnError) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray bytes = accessfixtures::bytesOf(accessfixtures::jet3());
    const QByteArray text = "Speedy Express";
    qsizetype at = 0;
    while ((at = bytes.indexOf(text, at)) >= 0) bytes[at++] = char(0x81);
    const QString file = dir.filePath("undefined.mdb");
    ASSERT_TRUE(accessfixtures::write(file, bytes));
    AccessReader reader;
    QString error;
    ASSERT_TRUE(reader.open(file, 1252, &error)) << error.toStdString();
    EXPECT_FALSE(reader.readRows(
        "Shippers", [](const QVariantList&) { return true; }, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("CompanyName"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("кодовая страница"))) << error.toStdString();
}

// Jet 4 texts are Unicode whatever the code page setting and libmdb's environment say.
TEST(AccessReaderTest, jet4TextsIgnoreCodePageAndEnvironment) {
    qputenv("MDBICONV", "UTF-16LE");
    AccessReader reader;
    QString error;
    const bool opened = reader.open(accessfixtures::jet4(), 1250, &error);
    qunsetenv("MDBICONV");
    ASSERT_TRUE(opened) << error.toStdString();
    const QList<QVariantList> rows = allRows(reader, "DateTest", &error);
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[0][4].toString(), QStringLiteral("Hello"));
}

// Files that are no whole Jet file never reach libmdb: each gives a message naming the fault.
TEST(AccessReaderTest, refusesFilesThatAreNoWholeJetFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray jet4 = accessfixtures::bytesOf(accessfixtures::jet4());
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* says;
    } cases[] = {
        {"empty", {}, "пуст"},
        {"notJet", QByteArray("SQLite format 3") + QByteArray(8192, '\0'), "не база данных Access"},
        {"truncatedMidPage", jet4.left(100000), "обрезан"},
        {"onlyHeaderPage", jet4.left(4096), "обрезан"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QString::fromLatin1(c.name) + ".mdb");
        ASSERT_TRUE(accessfixtures::write(file, c.bytes));
        AccessReader reader;
        QString error;
        EXPECT_FALSE(reader.open(file, AccessReader::kDefaultCodePage, &error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.says))) << error.toStdString();
        EXPECT_TRUE(error.contains(QString::fromLatin1(c.name))) << error.toStdString();
    }
}

// A Jet file cut at a page boundary passes the size check; a table whose rows or texts lie in
// the missing pages gives an error, and a table read whole holds exactly the rows of the intact
// file: what is missing is never read as a silently shorter or emptier table.
TEST(AccessReaderTest, fileCutAtAPageBoundaryIsNeverReadAsComplete) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    AccessReader intact;
    QString error;
    ASSERT_TRUE(intact.open(accessfixtures::jet3(), 1252, &error));
    QHash<QString, QList<QVariantList>> expected;
    for (const SourceTable& t : intact.tables()) expected[t.name] = allRows(intact, t.name, &error);

    const QByteArray jet3 = accessfixtures::bytesOf(accessfixtures::jet3());
    int failures = 0;
    for (int pages : {3, 40, 300, 700, 1000, 1200, 1400}) {
        SCOPED_TRACE(pages);
        const QString file = dir.filePath(QStringLiteral("cut%1.mdb").arg(pages));
        ASSERT_TRUE(accessfixtures::write(file, jet3.left(pages * 2048)));
        AccessReader reader;
        if (!reader.open(file, 1252, &error)) {
            EXPECT_FALSE(error.isEmpty());
            ++failures;
            continue;
        }
        for (const SourceTable& t : reader.tables()) {
            QList<QVariantList> rows;
            const bool whole = reader.readRows(
                t.name,
                [&](const QVariantList& row) {
                    rows << row;
                    return true;
                },
                &error);
            if (!whole) {
                ++failures;
                EXPECT_TRUE(error.contains(QStringLiteral("повреждён"))) << error.toStdString();
            } else {
                EXPECT_TRUE(rows == expected.value(t.name)) << t.name.toStdString();
            }
        }
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
