/*
 * Tests how maintenance::OpenDatabase and maintenance::RestoreDatabase behave when the database
 * file or the chosen backup is damaged, empty, foreign, missing or blocked, and how Database runs
 * scripts and single statements. makeDatabase builds the fixture files. RecordingReporter turns
 * each message box and log line into a prefixed string, so a test can ask which messages appeared.
 * The parameterized suites give each case a lambda that prepares the folder, then check the result
 * flags, the messages and the files left behind. The full-disk tests need a small mounted file
 * system and skip without one.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "FileBytes.h"
#include "SmallFileSystem.h"
#include "StoreFixture.h"
#include "store/Maintenance.h"
#include "store/Schema.h"

// The database under damage: checked before it is used, never written when damaged, restored
// only from a sound, consistent copy, and never losing a safety copy.
namespace {

// A database file of a few dozen pages, closed and without write-ahead log.
void makeDatabase(const QString& path, const QString& table = "1_H", int rows = 2000) {
    Database db;
    ASSERT_TRUE(db.open(path));
    // chopped(2) drops the last two characters, so "good_H" passes "good"; the INSERT below writes
    // to the full name, so that name must be the one the schema creates.
    ASSERT_TRUE(db.ExecuteStatement(schema::CreateHourlyTable(table.chopped(2))));
    // The inserts share one transaction and commit together. With the defaults their results are
    // unchecked, and StatDate runs from 40000 to 41999 with Vplus 0 to 1999.
    db.begin();
    for (int i = 0; i < rows; ++i)
        db.ExecuteStatement(QStringLiteral("INSERT INTO `%1` (StatDate, Vplus) VALUES (%2, %3)")
                                .arg(table)
                                .arg(40000 + i)
                                .arg(i));
    db.commit();
    db.close();
}

// The tests count a file as sound exactly when Database::isDatabaseFile accepts it.
bool integrityOk(const QString& path) {
    return Database::isDatabaseFile(path);
}

// Each callback appends one string, "box:<caption>:<text>" or "log<level>:<text>", so logLine("x",
// 5) records "log5:x". The Box kind is dropped, and has() matches by prefix only.
class RecordingReporter : public MaintenanceReporter {
public:
    void messageBox(Box, const QString& caption, const QString& text) override {
        events.push_back("box:" + caption + ":" + text);
    }
    void logLine(const QString& text, int level) override {
        events.push_back(QStringLiteral("log%1:").arg(level) + text);
    }
    bool has(const QString& prefix) const {
        for (const QString& e : events)
            if (e.startsWith(prefix)) return true;
        return false;
    }
    std::string all() const {
        QStringList l(events.begin(), events.end());
        return l.join('\n').toStdString();
    }
    std::vector<QString> events;
};

// opened and damaged are the expected OpenResult flags. name becomes the test's suffix through the
// naming lambda of the instantiation.
struct StartupInput {
    const char* name;
    std::function<void(const QString& folder)> arrange;
    bool opened;
    bool damaged;
};

class StartupDatabaseTest : public testing::TestWithParam<StartupInput> {};

TEST_P(StartupDatabaseTest, opensOnlyASoundDatabaseAndNeverWritesADamagedOne) {
    const StartupInput& c = GetParam();
    QTemporaryDir dir;
    c.arrange(dir.path());
    const QString base = dir.filePath("base.mdb");
    // The bytes are taken before OpenDatabase so that a file which fails to open can be compared
    // byte for byte afterwards.
    const QByteArray before = readAll(base);
    Database db;
    RecordingLog log;
    const maintenance::OpenResult r = maintenance::OpenDatabase(db, dir.path(), log);
    EXPECT_EQ(r.opened, c.opened) << r.message.toStdString();
    EXPECT_EQ(r.damaged, c.damaged) << r.message.toStdString();
    EXPECT_EQ(db.isOpen(), c.opened);
    if (!r.opened) {
        // A refusal message must start with this fixed text, the native path of base.mdb and a
        // newline; the reason follows on the next lines.
        EXPECT_TRUE(r.message.startsWith("Невозможно открыть базу данных " +
                                         QDir::toNativeSeparators(base) + "\n"))
            << r.message.toStdString();
        EXPECT_EQ(readAll(base), before) << "a file that did not open was changed";
    }
}

// Expected outcomes: sound and empty files open; a cut file, overwritten pages and a non-database
// are damaged; a foreign file header and a folder are refused without being called damaged.
INSTANTIATE_TEST_SUITE_P(
    Database, StartupDatabaseTest,
    testing::Values(
        StartupInput{"sound", [](const QString& d) { makeDatabase(d + "/base.mdb"); }, true, false},
        StartupInput{"cutBy160Bytes",
                     [](const QString& d) {
                         makeDatabase(d + "/base.mdb");
                         QFile f(d + "/base.mdb");
                         // Cutting 160 bytes leaves a size that is no longer a whole number of
                         // 4096-byte pages.
                         f.resize(f.size() - 160);
                     },
                     false, true},
        StartupInput{"threePagesOverwritten",
                     [](const QString& d) {
                         makeDatabase(d + "/base.mdb");
                         QFile f(d + "/base.mdb");
                         f.open(QIODevice::ReadWrite);
                         for (int page : {3, 5, 7}) {
                             // Page k starts at k * 4096, so page 3 begins at offset 12288; each
                             // page is filled with 0x5A bytes.
                             f.seek(qint64(page) * 4096);
                             f.write(QByteArray(4096, char(0x5A)));
                         }
                     },
                     false, true},
        StartupInput{"empty", [](const QString& d) { writeAll(d + "/base.mdb", {}); }, true, false},
        StartupInput{"notADatabase",
                     [](const QString& d) { writeAll(d + "/base.mdb", QByteArray(8192, 'j')); },
                     false, true},
        StartupInput{"accessFile",
                     [](const QString& d) {
                         QByteArray jet(4096, '\0');
                         // The length 19 is given explicitly because the literal starts with a
                         // zero byte.
                         jet.replace(0, 19, QByteArray("\x00\x01\x00\x00Standard Jet DB", 19));
                         writeAll(d + "/base.mdb", jet);
                     },
                     false, false},
        StartupInput{"baseIsAFolder", [](const QString& d) { QDir().mkpath(d + "/base.mdb"); },
                     false, false}),
    [](const testing::TestParamInfo<StartupInput>& info) { return std::string(info.param.name); });

TEST(StartupDatabase, aNewDatabaseIsSaidInTheLog) {
    // With no base.mdb at all, opening must create one and log exactly one success line that names
    // its native path.
    QTemporaryDir dir;
    Database db;
    RecordingLog log;
    ASSERT_TRUE(maintenance::OpenDatabase(db, dir.path(), log).opened);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, LogSuccess);
    EXPECT_TRUE(log.lines[0].first.contains(QDir::toNativeSeparators(dir.filePath("base.mdb"))));
}

// A crash or a full disk while base.mdb was created leaves 0 bytes: a new database, said at the
// level of a new file, not a damaged one that stops the program.
TEST(StartupDatabase, aZeroByteFileBecomesANewDatabase) {
    QTemporaryDir dir;
    const QString base = dir.filePath("base.mdb");
    ASSERT_TRUE(writeAll(base, {}));
    Database db;
    RecordingLog log;
    const maintenance::OpenResult r = maintenance::OpenDatabase(db, dir.path(), log);
    ASSERT_TRUE(r.opened) << r.message.toStdString();
    EXPECT_FALSE(r.damaged);
    EXPECT_TRUE(db.TableNames().isEmpty());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, LogSuccess);
    EXPECT_TRUE(log.lines[0].first.contains(QDir::toNativeSeparators(base)));
    EXPECT_TRUE(log.lines[0].first.contains("новая пустая база данных"))
        << log.lines[0].first.toStdString();
    // Creating a table and closing shows that the new file is a usable database, not only an open
    // handle.
    ASSERT_TRUE(db.ExecuteStatement(schema::CreateHourlyTable("1")));
    db.close();
    EXPECT_TRUE(integrityOk(base));
}

// A program killed while it wrote leaves base.mdb-wal and -shm; with base.mdb then removed, a
// fallback copy must not take that log for its own.
TEST(StartupDatabase, staleWriteAheadLogIsSetAsideBeforeTheFallbackOpens) {
    QTemporaryDir dir;
    const QString base = dir.filePath("base.mdb");
    // base.mb0 is the fallback with 10 rows in fallback_H; seeing only fallback_H after the open
    // proves the stale log was not applied to it.
    makeDatabase(dir.filePath("base.mb0"), "fallback_H", 10);
    {
        // Make a live log: a database with uncheckpointed pages, copied away as a kill would
        // leave it.
        Database live;
        ASSERT_TRUE(live.open(dir.filePath("live.mdb")));
        // With automatic checkpoints off, the 300 inserts stay in live.mdb-wal. The log and
        // shared-memory files are copied while live is still open, which leaves the non-empty log
        // asserted below.
        live.ExecuteStatement("PRAGMA wal_autocheckpoint=0");
        live.ExecuteStatement(schema::CreateHourlyTable("other"));
        for (int i = 0; i < 300; ++i)
            live.ExecuteStatement(
                QStringLiteral("INSERT INTO `other_H` (StatDate) VALUES (%1)").arg(i));
        QFile::copy(dir.filePath("live.mdb-wal"), base + "-wal");
        QFile::copy(dir.filePath("live.mdb-shm"), base + "-shm");
    }
    ASSERT_GT(QFileInfo(base + "-wal").size(), 0);
    const QByteArray staleLog = readAll(base + "-wal");
    Database db;
    RecordingLog log;
    ASSERT_TRUE(maintenance::OpenDatabase(db, dir.path(), log).opened);
    EXPECT_EQ(db.TableNames(), QStringList({"fallback_H"}));
    db.close();
    EXPECT_TRUE(integrityOk(base));
    // The stale log must be renamed to a name beginning base.mdb-wal-, exactly once, with its
    // bytes unchanged.
    const QStringList aside = QDir(dir.path()).entryList({"base.mdb-wal-*"});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(dir.filePath(aside[0])), staleLog);  // set aside, not deleted
}

TEST(StartupDatabase, aFullDiskSaysTheReason) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("small");
    SmallFileSystem small;
    // Without root the mount fails and the test is skipped; fill then uses up the free space.
    if (!small.mount(folder, 64))
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    SmallFileSystem::fill(folder);
    Database db;
    RecordingLog log;
    const maintenance::OpenResult r = maintenance::OpenDatabase(db, folder, log);
    EXPECT_FALSE(r.opened);
    EXPECT_FALSE(r.damaged);
    // section(u'\n', 1) takes everything after the first line, which holds the reason.
    const QString reason = r.message.section(u'\n', 1);
    EXPECT_TRUE(reason.contains("full", Qt::CaseInsensitive)) << r.message.toStdString();
}

class RestoreTest : public StoreFixture {
protected:
    // The current database, base.mdb in the fixture folder, holds 1_H with five rows, StatDate
    // 40000 to 40004. good.mdb holds good_H with 50 rows and is the sound backup most cases
    // restore from.
    void SetUp() override {
        StoreFixture::SetUp();
        exec(schema::CreateHourlyTable("1"));
        for (int i = 0; i < 5; ++i)
            exec(QStringLiteral("INSERT INTO `1_H` (StatDate) VALUES (%1)").arg(40000 + i));
        m_good = m_dir.filePath("good.mdb");
        makeDatabase(m_good, "good_H", 50);
    }
    QString folder() const { return m_dir.path(); }
    QStringList safetyCopies() const {
        // Safety copies are r_backup-*.mdb files in the Backup subfolder of the database folder.
        return QDir(m_dir.filePath("Backup")).entryList({"r_backup-*.mdb"}, QDir::Files);
    }
    // The current database still holds its own five rows and is open.
    void expectUnchanged() {
        EXPECT_TRUE(m_db.isOpen());
        EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 5);
    }
    QString m_good;
};

struct FailedRestore {
    const char* name;
    // Returns the chosen file; may also spoil the surroundings.
    std::function<QString(const QString& folder, const QString& good)> arrange;
    bool safetyCopyMade;
};

class FailedRestoreTest : public RestoreTest, public testing::WithParamInterface<FailedRestore> {};

TEST_P(FailedRestoreTest, replacesNothingAndSaysSo) {
    const FailedRestore& c = GetParam();
    // A failed restore still returns true, since the program keeps running. It must show the error
    // box and no information box, log a safety copy only when one was made, keep the current
    // database open with its five rows, and leave no .tmp file behind.
    const QString chosen = c.arrange(folder(), m_good);
    RecordingReporter r;
    EXPECT_TRUE(maintenance::RestoreDatabase(m_db, folder(), chosen, r));
    EXPECT_TRUE(r.has("box:Ошибка:Не удалось восстановить базу данных")) << r.all();
    EXPECT_FALSE(r.has("box:Информация")) << r.all();
    EXPECT_EQ(r.has("log5:Резервная копия базы данных сохранена в файл "), c.safetyCopyMade)
        << r.all();
    expectUnchanged();
    EXPECT_TRUE(QDir(folder()).entryList({"*.tmp"}).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Restore, FailedRestoreTest,
    testing::Values(
        FailedRestore{"theDatabaseItself",
                      [](const QString& f, const QString&) { return f + "/base.mdb"; }, false},
        FailedRestore{"emptyFile",
                      [](const QString& f, const QString&) {
                          writeAll(f + "/empty.mdb", {});
                          return f + "/empty.mdb";
                      },
                      false},
        FailedRestore{"truncatedBackup",
                      [](const QString& f, const QString& good) {
                          QFile::copy(good, f + "/cut.mdb");
                          QFile(f + "/cut.mdb").resize(QFileInfo(good).size() - 160);
                          return f + "/cut.mdb";
                      },
                      false},
        FailedRestore{"safetyCopyFails",
                      [](const QString& f, const QString& good) {
                          // A plain file named Backup keeps the safety-copy folder from being
                          // created, so the restore stops before replacing anything.
                          writeAll(f + "/Backup", "a file where the folder should be");
                          return good;
                      },
                      false},
        FailedRestore{"missingFile",
                      [](const QString&, const QString& good) { return good + ".missing"; },
                      false}),
    [](const testing::TestParamInfo<FailedRestore>& info) { return std::string(info.param.name); });

TEST_F(RestoreTest, twoRestoresInOneMinuteKeepBothSafetyCopies) {
    RecordingReporter r;
    ASSERT_TRUE(maintenance::RestoreDatabase(m_db, folder(), m_good, r));
    // between_T exists only after the first restore; it marks which safety copy holds the state
    // just before the second one.
    exec(schema::CreateCurrentTable("between"));
    ASSERT_TRUE(maintenance::RestoreDatabase(m_db, folder(), m_good, r));
    const QStringList copies = safetyCopies();
    // Both restores run within the same minute, so the two copies still need distinct names for
    // both to survive.
    ASSERT_EQ(copies.size(), 2) << r.all();
    // The second safety copy holds the state just before the second restore.
    Database second;
    bool found = false;
    // Which of the two files is the second copy is not assumed; any copy holding between_T passes.
    for (const QString& c : copies) {
        ASSERT_TRUE(second.open(m_dir.filePath("Backup/" + c)));
        found = found || second.TableNames().contains("between_T");
        second.close();
    }
    EXPECT_TRUE(found);
}

TEST_F(RestoreTest, restoreTakesWhatTheChosenFilesLogHolds) {
    // A backup chosen while another program still has it open: its newest rows are in its log.
    Database other;
    const QString chosen = m_dir.filePath("open.mdb");
    ASSERT_TRUE(other.open(chosen));
    // other stays open through the restore, and with checkpoints off late_H exists only in
    // open.mdb-wal. Finding its row afterwards shows the restore included the log's contents.
    other.ExecuteStatement("PRAGMA wal_autocheckpoint=0");
    other.ExecuteStatement(schema::CreateHourlyTable("late"));
    other.ExecuteStatement("INSERT INTO `late_H` (StatDate) VALUES (1)");
    ASSERT_GT(QFileInfo(chosen + "-wal").size(), 0);
    RecordingReporter r;
    ASSERT_TRUE(maintenance::RestoreDatabase(m_db, folder(), chosen, r));
    EXPECT_TRUE(r.has("box:Информация:База данных успешно восстановлена")) << r.all();
    EXPECT_EQ(scalar("SELECT count(*) FROM `late_H`"), 1);
    EXPECT_TRUE(integrityOk(m_dir.filePath("base.mdb")));
}

// The last steps failing: the rename over base.mdb (a folder has taken its place) and the open of
// what is then at base.mdb. The safety copy is there, and the program is told to end.
TEST_F(RestoreTest, failedRenameAndFailedReopenEndTheProgramWithTheSafetyCopyKept) {
    // On POSIX an unlinked file stays usable through its open handle. The folder with a subfolder
    // inside then takes the name base.mdb, so both the rename and the reopen fail.
    QFile::remove(m_dir.filePath("base.mdb"));  // the open connection keeps its file
    QDir().mkpath(m_dir.filePath("base.mdb/inside"));
    RecordingReporter r;
    EXPECT_FALSE(maintenance::RestoreDatabase(m_db, folder(), m_good, r));
    EXPECT_TRUE(r.has("log5:Резервная копия базы данных сохранена в файл ")) << r.all();
    EXPECT_TRUE(r.has("box:Ошибка:Не удалось восстановить базу данных")) << r.all();
    // The closing message must be the last event, after the failed-restore box.
    EXPECT_EQ(r.events.back(), "box:Ошибка:База данных повреждена - программа будет закрыта");
    ASSERT_EQ(safetyCopies().size(), 1);
    EXPECT_TRUE(integrityOk(m_dir.filePath("Backup/" + safetyCopies()[0])));
    EXPECT_TRUE(QDir(folder()).entryList({"*.tmp"}).isEmpty());
}

TEST(RestoreWhileClosed, aDamagedDatabaseIsReplacedAndKeptAsTheSafetyCopy) {
    QTemporaryDir dir;
    makeDatabase(dir.filePath("good.mdb"), "good_H", 20);
    writeAll(dir.filePath("base.mdb"), QByteArray(8192, 'j'));
    Database db;
    RecordingLog log;
    // The open reports damage and leaves db closed. The restore must then open the restored file,
    // and the safety copy must be the damaged bytes themselves.
    ASSERT_TRUE(maintenance::OpenDatabase(db, dir.path(), log).damaged);
    RecordingReporter r;
    ASSERT_TRUE(maintenance::RestoreDatabase(db, dir.path(), dir.filePath("good.mdb"), r));
    ASSERT_TRUE(db.isOpen()) << r.all();
    EXPECT_EQ(db.TableNames(), QStringList({"good_H"}));
    const QStringList copies =
        QDir(dir.filePath("Backup")).entryList({"r_backup-*.mdb"}, QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(readAll(dir.filePath("Backup/" + copies[0])), QByteArray(8192, 'j'));
}

TEST(RestoreOnAFullDisk, theStagingCopyFailsAndTheDatabaseStays) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("small");
    SmallFileSystem small;
    if (!small.mount(folder, 1024))
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    // With 20000 rows, good.mdb is built outside the small file system and is asserted below to
    // exceed 512 KiB.
    makeDatabase(dir.filePath("good.mdb"), "good_H", 20000);  // outside: larger than what is left
    Database db;
    ASSERT_TRUE(db.open(folder + "/base.mdb"));
    ASSERT_TRUE(db.ExecuteStatement(schema::CreateHourlyTable("mine")));
    QDir().mkpath(folder + "/Backup");
    SmallFileSystem::fill(folder);
    // Room for the safety copy of the small database, not for the restored file.
    QFile::remove(folder + "/filler");
    // After fill, the filler file is rewritten at 786432 bytes (1 MiB minus 256 KiB). The space
    // left takes the safety copy of the small current database but not a copy of good.mdb.
    writeAll(folder + "/filler", QByteArray(1024 * 1024 - 256 * 1024, 'x'));
    ASSERT_GT(QFileInfo(dir.filePath("good.mdb")).size(), 512 * 1024);
    RecordingReporter r;
    EXPECT_TRUE(maintenance::RestoreDatabase(db, folder, dir.filePath("good.mdb"), r));
    EXPECT_TRUE(r.has("box:Ошибка:Не удалось восстановить базу данных")) << r.all();
    ASSERT_TRUE(db.isOpen());
    EXPECT_TRUE(db.TableNames().contains("mine_H"));
    EXPECT_TRUE(QDir(folder).entryList({"*.tmp"}).isEmpty());
}

TEST_F(StoreFixture, consoleRunsEveryStatementOfItsText) {
    SqlError e;
    // Semicolons inside the line comment, the 'x;y' literal and the block comment do not split
    // statements, so exactly two rows are inserted.
    ASSERT_TRUE(m_db.ExecuteScript(
        "CREATE TABLE a (x DOUBLE); INSERT INTO a VALUES (1);\r\n-- note; still a comment\r\n"
        "INSERT INTO a VALUES ('x;y'); /* ; */",
        &e))
        << e.message.toStdString();
    EXPECT_EQ(scalar("SELECT count(*) FROM a"), 2);
    // A trigger's body is part of its statement.
    ASSERT_TRUE(
        m_db.ExecuteScript("CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT 1; SELECT 2; "
                           "END; INSERT INTO a VALUES (5)",
                           &e))
        << e.message.toStdString();
    EXPECT_EQ(scalar("SELECT count(*) FROM a"), 3);
    // Removing row 5 brings the count back to 2. The failing script then adds 3 and stops at the
    // missing table before inserting 4, which makes the count 3 again.
    exec("DELETE FROM a WHERE x = 5");
    // A failing statement stops the text; what ran before it stays, what follows does not run.
    EXPECT_FALSE(m_db.ExecuteScript(
        "INSERT INTO a VALUES (3); INSERT INTO nowhere VALUES (1); INSERT INTO a VALUES (4)", &e));
    EXPECT_FALSE(e.message.isEmpty());
    EXPECT_EQ(scalar("SELECT count(*) FROM a"), 3);
}

TEST_F(StoreFixture, consoleNeverLeavesATransactionOpen) {
    exec("CREATE TABLE a (x DOUBLE)");
    SqlError e;
    // A script that would leave a transaction open is refused. Reopening afterwards finds one row,
    // so insert 1 from the unclosed transaction was not kept, while insert 2 was.
    EXPECT_FALSE(m_db.ExecuteScript("BEGIN", &e));
    EXPECT_FALSE(m_db.ExecuteScript("BEGIN; INSERT INTO a VALUES (1)", &e));
    EXPECT_FALSE(e.message.isEmpty());
    // The storage steps that follow are their own transactions and stay.
    exec("INSERT INTO a VALUES (2)");
    m_db.close();
    Database again;
    ASSERT_TRUE(again.open(m_dir.filePath("base.mdb")));
    auto c = again.prepare("SELECT count(*) FROM a");
    ASSERT_TRUE(c && c->next());
    EXPECT_EQ(c->columnInt(0), 1);
    // A whole transaction in one text is fine.
    EXPECT_TRUE(again.ExecuteScript("BEGIN; INSERT INTO a VALUES (3); COMMIT", &e))
        << e.message.toStdString();
}

TEST_F(StoreFixture, oneStatementCallsRefuseASecondStatement) {
    exec("CREATE TABLE a (x DOUBLE)");
    SqlError e;
    // Neither statement runs: table a survives and stays empty, while one statement with a
    // trailing semicolon is accepted.
    EXPECT_FALSE(m_db.ExecuteStatement("INSERT INTO a VALUES (1); DROP TABLE a", &e));
    EXPECT_TRUE(m_db.TableNames().contains("a"));
    EXPECT_EQ(scalar("SELECT count(*) FROM a"), 0);
    EXPECT_TRUE(m_db.ExecuteStatement("INSERT INTO a VALUES (1);", &e)) << e.message.toStdString();
}

}  // namespace
