#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "FileBytes.h"
#include "app/AccessStartup.h"
#include "app/AppCore.h"
#include "core/ProgramFolder.h"
#include "import/AccessFile.h"
#include "import/AccessFixtures.h"
#include "store/Database.h"

// The import of an earlier installation's Access database: the command line, the headless
// start-up and the window's start-up offer, each with the real program or the real start-up.
namespace {

const QString kProgram = QStringLiteral(ULM_BINARY_DIR "/ulm12db");
const QString kJet3 = QStringLiteral(ULM_FIXTURES "/access/nwind.mdb");
const QString kJet4 = QStringLiteral(ULM_FIXTURES "/access/DateTestDatabase.mdb");

struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

ProgramRun run(const QStringList& args) {
    QProcess p;
    p.start(kProgram, args);
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

void setCodePage(const QString& folder, int codePage) {
    ASSERT_TRUE(writeAll(QDir(folder).filePath("ulm12db.ini"),
                         "[Main]\r\nAccessCodePage=" + QByteArray::number(codePage) + "\r\n"));
}

QStringList keptAccessFiles(const QString& folder) {
    return QDir(folder).entryList({"base-access-*.mdb"});
}

// The Jet 3 file with one byte of its system catalog's definition changed: enough to make the
// Jet library read outside its memory (it crashes on it).
QByteArray fileThatCrashesTheJetLibrary() {
    QByteArray bytes = readAll(kJet3);
    bytes[4131] = char(0xB4);
    return bytes;
}

TEST(AccessImportCommandTest, codePageSettingDecidesAndNothingIsWrittenOnError) {
    QTemporaryDir dir;
    ProgramRun r = run({"--import-access", kJet3, "--folder", dir.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("AccessCodePage=1252")) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("base.mdb")));

    setCodePage(dir.path(), 1252);
    r = run({"--import-access", kJet3, "--folder", dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Umsätze")) << r.out.toStdString();
    EXPECT_TRUE(Database::isDatabaseFile(dir.filePath("base.mdb")));
}

TEST(AccessImportCommandTest, filesThatCannotBeReadWriteNothing) {
    QTemporaryDir dir;
    setCodePage(dir.path(), 1252);
    const QByteArray jet4 = readAll(kJet4);
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* says;
    } cases[] = {
        {"empty", {}, "пуст"},
        {"notJet", QByteArray(8192, 'x'), "не база данных Access"},
        {"truncated", jet4.left(50000), "обрезан"},
        {"crashesTheLibrary", fileThatCrashesTheJetLibrary(), "аварийно"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QString::fromLatin1(c.name) + ".mdb");
        ASSERT_TRUE(writeAll(file, c.bytes));
        const ProgramRun r = run({"--import-access", file, "--folder", dir.path()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.says))) << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath("base.mdb")));
        EXPECT_EQ(readAll(file), c.bytes);
    }
    EXPECT_EQ(run({"--import-access", dir.filePath("none.mdb"), "--folder", dir.path()}).exitCode,
              1);
}

// An earlier installation's file whose catalog lost a page (the file cut at that page, or the
// page zeroed) loses the tables named there, and one that lost a table's page loses its rows:
// refused with the reason, nothing written. Whole, the same file imports every device table.
TEST(AccessImportCommandTest, damagedCatalogIsRefusedWithTheReason) {
    QTemporaryDir dir;
    setCodePage(dir.path(), 1252);
    const QByteArray whole = accessfixtures::jet3WithDeviceTables();
    const int page = accessfixtures::kJet3Page;
    const int catalogPage = accessfixtures::catalogPageNaming(whole, page, "10004_T");
    ASSERT_GT(catalogPage, 2);
    QByteArray zeroed = whole;
    zeroed.replace(qint64(catalogPage) * page, page, QByteArray(page, '\0'));
    for (const auto& [name, bytes] :
         {std::pair{"cutAtCatalogPage", whole.left(qint64(catalogPage) * page)},
          std::pair{"catalogPageZeroed", zeroed}}) {
        SCOPED_TRACE(name);
        const QString file = dir.filePath(QString::fromLatin1(name) + ".mdb");
        ASSERT_TRUE(writeAll(file, bytes));
        const ProgramRun r = run({"--import-access", file, "--folder", dir.path()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains("каталог таблиц прочитан не полностью")) << r.err.toStdString();
        EXPECT_FALSE(r.out.contains("Перенос данных завершён")) << r.out.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath("base.mdb")));
    }
    // A table's only data page lost, its row count lowered to match: the counts agree, and only
    // the Jet library's warning about the page shows that the table's rows are gone.
    const QByteArray lostPage = accessfixtures::jet3WithLostDataPage(whole, "StatDate");
    ASSERT_FALSE(lostPage.isEmpty());
    const QString lost = dir.filePath("lostDataPage.mdb");
    ASSERT_TRUE(writeAll(lost, lostPage));
    const ProgramRun warned = run({"--import-access", lost, "--folder", dir.path()});
    EXPECT_EQ(warned.exitCode, 1);
    EXPECT_TRUE(warned.err.contains("часть его страниц не читается")) << warned.err.toStdString();
    EXPECT_TRUE(warned.err.contains("page ")) << warned.err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("base.mdb")));

    const QString file = dir.filePath("whole.mdb");
    ASSERT_TRUE(writeAll(file, whole));
    const ProgramRun r = run({"--import-access", file, "--folder", dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Перенос данных завершён: таблиц 4")) << r.out.toStdString();
}

// The folder's own base.mdb given to the command: kept under a new name, byte for byte, and a new
// database takes its place.
TEST(AccessImportCommandTest, importingTheFoldersOwnAccessDatabase) {
    QTemporaryDir dir;
    const QString base = dir.filePath("base.mdb");
    ASSERT_TRUE(QFile::copy(kJet4, base));
    const ProgramRun r = run({"--import-access", base, "--folder", dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList kept = keptAccessFiles(dir.path());
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(readAll(dir.filePath(kept[0])), readAll(kJet4));
    EXPECT_TRUE(Database::isDatabaseFile(base));
    EXPECT_FALSE(accessfile::isJetFile(base));
}

// Without a window the program cannot ask: it names the import command and ends, leaving the
// file and the folder as they were.
TEST(AccessImportCommandTest, headlessStartNamesTheImportCommand) {
    QTemporaryDir dir;
    const QString base = dir.filePath("base.mdb");
    ASSERT_TRUE(QFile::copy(kJet3, base));
    const ProgramRun r = run({"--headless", "--folder", dir.path(), "--cycles", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("--import-access")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Jet 3")) << r.err.toStdString();
    EXPECT_EQ(readAll(base), readAll(kJet3));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{"base.mdb"});
}

// The window's start-up: the question, the file kept under a new name, a new database, the import
// with its result in the event log.
class AccessStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        programfolder::set(m_dir.path());
    }
    QStringList logTexts() {
        QStringList texts;
        for (const auto& line : m_core.log().lines()) texts << line.text;
        return texts;
    }
    QTemporaryDir m_dir;
    AppCore m_core;
};

TEST_F(AccessStartupTest, acceptedOfferImportsAndLogsTheResult) {
    const QString base = m_dir.filePath("base.mdb");
    ASSERT_TRUE(QFile::copy(kJet4, base));
    QString asked, moved, error;
    ASSERT_TRUE(accessstartup::BeforeOpeningDatabase(
        m_dir.path(),
        [&](const QString& q) {
            asked = q;
            return true;
        },
        &moved, &error))
        << error.toStdString();
    EXPECT_TRUE(asked.contains("Jet 4")) << asked.toStdString();
    ASSERT_FALSE(moved.isEmpty());
    EXPECT_EQ(readAll(moved), readAll(kJet4));
    ASSERT_TRUE(m_core.Startup(&error)) << error.toStdString();
    EXPECT_TRUE(accessstartup::ImportWithProgress(kProgram, m_core, moved, nullptr));
    const QStringList log = logTexts();
    EXPECT_TRUE(log.filter("Перенос данных завершён").size() == 1) << log.join('\n').toStdString();
}

TEST_F(AccessStartupTest, wrongCodePageIsLoggedWithTheCommandForLater) {
    const QString base = m_dir.filePath("base.mdb");
    ASSERT_TRUE(QFile::copy(kJet3, base));
    QString moved, error;
    ASSERT_TRUE(accessstartup::BeforeOpeningDatabase(
        m_dir.path(), [](const QString&) { return true; }, &moved, &error));
    ASSERT_TRUE(m_core.Startup(&error)) << error.toStdString();
    EXPECT_FALSE(accessstartup::ImportWithProgress(kProgram, m_core, moved, nullptr));
    const QString log = logTexts().join('\n');
    EXPECT_TRUE(log.contains("AccessCodePage=1252")) << log.toStdString();
    EXPECT_TRUE(log.contains("--import-access")) << log.toStdString();
    EXPECT_EQ(readAll(moved), readAll(kJet3));
}

TEST_F(AccessStartupTest, declinedOfferLeavesTheFile) {
    const QString base = m_dir.filePath("base.mdb");
    ASSERT_TRUE(QFile::copy(kJet3, base));
    QString moved, error;
    ASSERT_TRUE(accessstartup::BeforeOpeningDatabase(
        m_dir.path(), [](const QString&) { return false; }, &moved, &error));
    EXPECT_TRUE(moved.isEmpty());
    EXPECT_EQ(readAll(base), readAll(kJet3));
    EXPECT_TRUE(keptAccessFiles(m_dir.path()).isEmpty());
    EXPECT_FALSE(m_core.Startup(&error));
    EXPECT_EQ(readAll(base), readAll(kJet3));
}

}  // namespace
