/*
 * Tests of the file store's maintenance commands: backup, restore, compaction, their cancellation,
 * and opening a database with its fallback files. Each command reports through a recording
 * reporter that turns every message box and log line into a string, kept in call order, so a test
 * can compare the whole sequence. The job form of each command runs begin(), then work(), then
 * end(); one fixture runs work() on a thread of its own while the test thread keeps storing
 * collector rows. Rows that arrive while the store is held are spooled and written once the job
 * ends.
 */
#include "StoreFixture.h"

#include <QDir>
#include <QFile>
#include <thread>

#include "SpoolHelpers.h"

#include "store/Maintenance.h"
#include "store/Schema.h"

namespace {

struct Recorded {
    std::vector<QString> events;  // "box:<caption>:<text>" or "log<level>:<text>"
};

// Each message box becomes "box:<caption>:<text>" and each log line "log<level>:<text>", in the
// order of the calls; the Box kind is not recorded, so tests tell boxes apart only by caption and
// text.
class RecordingReporter : public MaintenanceReporter {
public:
    void messageBox(Box, const QString& caption, const QString& text) override {
        events.push_back("box:" + caption + ":" + text);
    }
    void logLine(const QString& text, int level) override {
        events.push_back(QStringLiteral("log%1:").arg(level) + text);
    }
    std::vector<QString> events;
};

class MaintenanceTest : public StoreFixture {
protected:
    QString folder() const { return m_dir.path(); }
    // Creates `1_H` and inserts count rows in a single transaction, with StatDate 40000+i and
    // Vplus i*0.5; for example, count 3 gives StatDates 40000, 40001 and 40002. The single
    // BEGIN/COMMIT keeps a 60000-row fill to one commit.
    void fillRows(int count) {
        exec(schema::CreateHourlyTable("1"));
        exec("BEGIN");
        for (int i = 0; i < count; ++i)
            exec(QStringLiteral("INSERT INTO `1_H` (StatDate, Vplus) VALUES (%1, %2)")
                     .arg(40000 + i)
                     .arg(i * 0.5));
        exec("COMMIT");
    }
    // Names of the plain files in the Backup subfolder of the test folder.
    QStringList backups() const { return QDir(m_dir.filePath("Backup")).entryList(QDir::Files); }
    // Temporary files left in the folder itself; every command is expected to leave none, whether
    // it succeeds or is cancelled.
    QStringList leftovers() const { return QDir(folder()).entryList({"*.tmp"}, QDir::Files); }
};

TEST_F(MaintenanceTest, backupTwiceInOneMinuteFailsTheSecondTime) {
    fillRows(10);
    RecordingReporter r;
    QString stamp;
    // The loop repeats until the stamp taken before the two backups equals the one taken after
    // them, so both backups fall within one minute and share the name "backup-"+stamp; the second
    // is then refused because that file already exists.
    do {  // both backups must fall into one minute
        r.events.clear();
        QDir(m_dir.filePath("Backup")).removeRecursively();
        stamp = maintenance::StampedName("");
        maintenance::BackupDatabase(m_db, folder(), r);
        maintenance::BackupDatabase(m_db, folder(), r);
    } while (stamp != maintenance::StampedName(""));
    const QString name = QDir::toNativeSeparators(m_dir.filePath("Backup/backup-" + stamp));
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[0], "box:Информация:База данных сохранена в файл " + name);
    EXPECT_EQ(r.events[1], "log5:Резервная копия базы данных сохранена в файл " + name);
    EXPECT_EQ(r.events[2], "box:Ошибка:Не удалось сохранить резервную копию базы данных");
    EXPECT_EQ(r.events[3], "log2:ОШИБКА: Не удалось сохранить резервную копию базы данных");
    // The first backup stays a valid database after the second attempt fails.
    EXPECT_TRUE(Database::isDatabaseFile(m_dir.filePath("Backup/backup-" + stamp)));
}

// The backup holds ten rows; the deletion and the new later_T table happen only after it, so a
// restore must bring the rows back and drop later_T.
TEST_F(MaintenanceTest, restoreBringsBackTheBackupAndKeepsASafetyCopy) {
    fillRows(10);
    RecordingReporter r;
    maintenance::BackupDatabase(m_db, folder(), r);
    const QString backup = m_dir.filePath("Backup/" + backups().first());
    exec("DELETE * FROM `1_H`");
    exec(schema::CreateCurrentTable("later"));
    r.events.clear();
    ASSERT_TRUE(maintenance::RestoreDatabase(m_db, folder(), backup, r));
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 10);
    EXPECT_FALSE(m_db.TableNames().contains("later_T"));
    ASSERT_EQ(r.events.size(), 3u);
    // The restore first saves the current database under an "r_backup-" name; that safety copy is
    // reported at level 5 before the success message.
    EXPECT_TRUE(r.events[0].startsWith("log5:Резервная копия базы данных сохранена в файл "))
        << r.events[0].toStdString();
    EXPECT_TRUE(r.events[0].contains("r_backup-"));
    EXPECT_EQ(r.events[1], "box:Информация:База данных успешно восстановлена");
    EXPECT_EQ(r.events[2], "log1:База данных успешно восстановлена из резервной копии " +
                               QDir::toNativeSeparators(backup));
    // The safety copy holds the database as it was before the restore.
    const QStringList safety = QDir(m_dir.filePath("Backup")).entryList({"r_backup-*"});
    // The safety copy contains later_T, so it holds the state from just before the restore.
    ASSERT_EQ(safety.size(), 1);
    Database check;
    ASSERT_TRUE(check.open(m_dir.filePath("Backup/" + safety[0])));
    EXPECT_TRUE(check.TableNames().contains("later_T"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(MaintenanceTest, restoreRefusesAFileThatIsNoDatabase) {
    fillRows(3);
    const QString bogus = m_dir.filePath("bogus.mdb");
    QFile f(bogus);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(5000, 'x'));
    f.close();
    RecordingReporter r;
    // The command returns true here even though the file was refused; the refusal shows only in
    // the events and the message box.
    EXPECT_TRUE(maintenance::RestoreDatabase(m_db, folder(), bogus, r));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_TRUE(r.events[0].startsWith("log2:Не удалось восстановить базу данных из " +
                                       QDir::toNativeSeparators(bogus)));
    EXPECT_EQ(r.events[1], "box:Ошибка:Не удалось восстановить базу данных");
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 3);  // the current database stays, open
}

TEST_F(MaintenanceTest, compactMakesTheFileSmallerAndLeavesNoTemporaryFile) {
    // 60000 rows are inserted, then all but StatDate 40000..40100 are deleted, which leaves 101
    // rows. The TRUNCATE checkpoint moves the WAL into the main file, so "before" measures the
    // database file itself.
    fillRows(60000);
    exec("DELETE FROM `1_H` WHERE StatDate > 40100");
    m_db.ExecuteStatement("PRAGMA wal_checkpoint(TRUNCATE)");
    const qint64 before = QFileInfo(m_dir.filePath("base.mdb")).size();
    RecordingReporter r;
    maintenance::CompactDatabaseFile(m_db, folder(), "Ulm12DB v0.68", r);
    EXPECT_EQ(r.events, std::vector<QString>({"log0:Сжатие базы данных успешно завершено"}));
    const qint64 after = QFileInfo(m_dir.filePath("base.mdb")).size();
    // The compacted file must be under a quarter of its former size.
    EXPECT_LT(after, before / 4);
    EXPECT_TRUE(m_db.isOpen());
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 101);
    EXPECT_TRUE(leftovers().isEmpty());
}

// The commands as the window runs them: begin() and end() here, work() on a thread of its own,
// while this thread goes on storing the collector's rows.
class MaintenanceBesidePolling : public MaintenanceTest {
protected:
    // Rows go to the current table "7" (queried as `7_T`); a held store writes them to spool.txt,
    // retrying at an interval of 50, and failures are logged into m_log.
    void SetUp() override {
        MaintenanceTest::SetUp();
        m_db.setSpool(m_dir.filePath("spool.txt"));
        m_db.setRetryInterval(50);
        m_db.collectWith(m_log);
        exec(schema::CreateCurrentTable("7"));
    }
    // Enough rows in `1_H` that a copy takes a while (and more than one slice of the copies).
    void fillBig() {
        // A single statement inserts 150000 rows through a recursive CTE, with StatDate
        // 40001..190000.
        exec(schema::CreateHourlyTable("1"));
        exec(
            "INSERT INTO `1_H` (StatDate, Vplus, Vminus, Twork) WITH RECURSIVE n(x) AS "
            "(SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 150000) "
            "SELECT 40000 + x, x * 0.5, x * 0.25, x FROM n");
    }
    // Stores the row numbered m_next and then advances it, so m_next always equals the number of
    // rows offered so far.
    Database::RowResult store() { return m_db.storeRow(spooltest::currentRow("7", m_next++)); }
    // Runs the job, storing rows while its work runs on another thread; the rows stored while the
    // store was held are counted.
    void runWhileStoring(maintenance::Job& job, RecordingReporter& r) {
        // begin() runs on this thread, and one row is stored right after it, before work() starts.
        ASSERT_TRUE(job.begin(r));
        if (store() == Database::RowResult::Spooled) ++m_held;
        maintenance::WorkControl control;
        // The flag is atomic because the worker thread writes it while this thread reads it.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            job.work(control);
            done = true;
        });
        // The do-while stores at least one row during work() even if the work finishes at once.
        // Each Spooled result counts as a row held back, and the store must never report itself
        // away.
        do {
            if (store() == Database::RowResult::Spooled) ++m_held;
            EXPECT_FALSE(m_db.isAway());
        } while (!done);
        // The join comes before end(), so end() runs only after the work has finished.
        worker.join();
        job.end(r);
        // This row is stored after end() and must land after the spooled rows, not before them.
        store();  // behind the rows that still wait
    }
    double storedRows() { return scalar("SELECT count(*) FROM `7_T`"); }
    bool spoolWritten() {
        return spooltest::waitFor([&] { return !m_db.spool()->pending(); });
    }

    RecordingLog m_log;
    int m_next = 0;
    int m_held = 0;
};

TEST_F(MaintenanceBesidePolling, rowsStoredDuringACompactionAreAllInTheFileOnce) {
    fillBig();
    spooltest::Availability news(m_db);
    for (int i = 0; i < 5; ++i) store();
    RecordingReporter r;
    auto job = maintenance::CompactJob(m_db, folder(), "Ulm12DB");
    runWhileStoring(*job, r);
    EXPECT_EQ(r.events, std::vector<QString>({"log0:Сжатие базы данных успешно завершено"}));
    // The compaction held the store for a while, so some rows went to the spool.
    EXPECT_GT(m_held, 0);
    ASSERT_TRUE(spoolWritten());
    EXPECT_EQ(storedRows(), m_next);
    // Every offered row is present exactly once and in the order it was offered, whether it went
    // straight in or through the spool.
    EXPECT_EQ(spooltest::column(m_db, "SELECT Gplus FROM `7_T` ORDER BY QueryDate"),
              spooltest::upTo(m_next));
    // A hold is no outage: nothing said, nothing counted as a failed write.
    EXPECT_TRUE(news.events.empty());
    EXPECT_EQ(m_db.writeFailures(), 0);
    EXPECT_TRUE(m_log.lines.empty()) << m_log.lines.front().first.toStdString();
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(MaintenanceBesidePolling, rowsStoredDuringARestoreGoIntoTheRestoredFileOnce) {
    fillBig();
    RecordingReporter r;
    maintenance::BackupDatabase(m_db, folder(), r);  // holds `7_T`, empty
    const QString backup = m_dir.filePath("Backup/" + backups().first());
    // Rows 0..4 are stored after the backup, so the restored file lacks them. The restored table
    // holds only the rows numbered from "before" onward, while the safety copy holds exactly rows
    // 0..4.
    for (int i = 0; i < 5; ++i) store();  // before the restore: not in the backup
    const int before = m_next;
    r.events.clear();
    auto job = maintenance::RestoreJob(m_db, folder(), backup);
    runWhileStoring(*job, r);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[1], "box:Информация:База данных успешно восстановлена");
    EXPECT_GT(m_held, 0);
    ASSERT_TRUE(spoolWritten());
    EXPECT_EQ(spooltest::column(m_db, "SELECT Gplus FROM `7_T` ORDER BY QueryDate"),
              spooltest::upTo(m_next, before));
    // The safety copy holds every row committed before the restore began.
    const QStringList safety = QDir(m_dir.filePath("Backup")).entryList({"r_backup-*"});
    ASSERT_EQ(safety.size(), 1);
    Database check;
    ASSERT_TRUE(check.open(m_dir.filePath("Backup/" + safety[0])));
    EXPECT_EQ(spooltest::column(check, "SELECT Gplus FROM `7_T` ORDER BY QueryDate"),
              spooltest::upTo(before));
    EXPECT_EQ(m_db.writeFailures(), 0);
}

TEST_F(MaintenanceBesidePolling, aBackupTakenWhileRowsAreWrittenIsAConsistentDatabase) {
    fillBig();
    for (int i = 0; i < 5; ++i) store();
    const int before = m_next;
    RecordingReporter r;
    auto job = maintenance::BackupJob(m_db, folder());
    runWhileStoring(*job, r);
    // A backup does not hold the store, so no row was spooled.
    EXPECT_EQ(m_held, 0);  // a backup holds nothing: every row went straight in
    EXPECT_EQ(storedRows(), m_next);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_TRUE(r.events[1].startsWith("log5:Резервная копия базы данных сохранена в файл "));
    const QString copy = m_dir.filePath("Backup/" + backups().first());
    QString problem;
    EXPECT_TRUE(Database::isDatabaseFile(copy, &problem)) << problem.toStdString();
    Database check;
    ASSERT_TRUE(check.open(copy));
    auto integrity = check.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(integrity && integrity->next());
    EXPECT_EQ(integrity->columnText(0), "ok");
    // A snapshot: the rows of some moment, in order and without a gap.
    const std::vector<double> copied =
        spooltest::column(check, "SELECT Gplus FROM `7_T` ORDER BY QueryDate");
    // The copy shows the table as it stood at some moment during the job: at least the five rows
    // stored earlier, and exactly the first copied.size() rows, in order and with no gap.
    EXPECT_GE(int(copied.size()), before);
    EXPECT_EQ(copied, spooltest::upTo(int(copied.size())));
    EXPECT_EQ(check.TableNames(), m_db.TableNames());
}

// One cancelled command. make builds the job from the database, the folder and the file chosen for
// restore.
struct CancelCase {
    const char* name;
    std::function<std::unique_ptr<maintenance::Job>(Database&, const QString& folder,
                                                    const QString& backup)>
        make;
    // The onProgress callback cancels once the last step reported by onStep is at least this
    // number; 0 cancels at the first progress report, and the restore case waits for step 2.
    int cancelAtStep;         // the first progress of this step cancels
    QString line;             // the last log line
    // An empty list means the Backup folder must hold no files at all, since an empty name filter
    // matches every file; otherwise exactly one file must match.
    QStringList backupFiles;  // name patterns in Backup afterwards
};

class CancelledCommand : public MaintenanceBesidePolling,
                         public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelledCommand, leavesNoPartialFileAndTheDatabaseAsItWas) {
    const CancelCase& c = GetParam();
    fillBig();
    for (int i = 0; i < 5; ++i) store();
    // A file to restore, bigger than one slice of the staging copy.
    const QString chosen = m_dir.filePath("chosen.mdb");
    ASSERT_TRUE(Database::compactedCopy(m_db.path(), chosen));
    // The checkpoint puts every committed row into base.mdb, so the file's bytes can afterwards be
    // compared to prove that nothing changed.
    m_db.ExecuteStatement("PRAGMA wal_checkpoint(TRUNCATE)");
    const QByteArray before = spooltest::fileBytes(m_dir.filePath("base.mdb"));
    const QStringList backupsBefore = backups();

    RecordingReporter r;
    auto job = c.make(m_db, folder(), chosen);
    maintenance::WorkControl control;
    std::atomic<int> step{0};
    control.onStep = [&](int n, const QString&) { step = n; };
    control.onProgress = [&] {
        if (step >= c.cancelAtStep) control.cancel();
    };
    ASSERT_TRUE(job->begin(r));
    // Here work() runs on the test thread and no rows are stored during it.
    job->work(control);
    job->end(r);

    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), "log0:" + c.line);
    // A cancellation is reported only as a log line, never as a message box.
    for (const QString& e : r.events) EXPECT_FALSE(e.startsWith("box:")) << e.toStdString();
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_EQ(QDir(m_dir.filePath("Backup")).entryList(c.backupFiles, QDir::Files).size(),
              c.backupFiles.isEmpty() ? 0 : 1);
    // No new "backup-" file appears; the existing list stays the same.
    EXPECT_EQ(QDir(m_dir.filePath("Backup")).entryList({"backup-*"}, QDir::Files), backupsBefore);
    EXPECT_EQ(spooltest::fileBytes(m_dir.filePath("base.mdb")), before);
    // The store takes rows again, straight into the file it had.
    EXPECT_EQ(store(), Database::RowResult::Stored);
    EXPECT_EQ(storedRows(), m_next);
}

INSTANTIATE_TEST_SUITE_P(
    Maintenance, CancelledCommand,
    ::testing::Values(CancelCase{"backup",
                                 [](Database& db, const QString& folder, const QString&) {
                                     return maintenance::BackupJob(db, folder);
                                 },
                                 0,
                                 "Резервное копирование базы данных отменено",
                                 {}},
                      CancelCase{"compaction",
                                 [](Database& db, const QString& folder, const QString&) {
                                     return maintenance::CompactJob(db, folder, "Ulm12DB");
                                 },
                                 0,
                                 "Сжатие базы данных отменено",
                                 {}},
                      CancelCase{"restoreWhileStaging",
                                 [](Database& db, const QString& folder, const QString& chosen) {
                                     return maintenance::RestoreJob(db, folder, chosen);
                                 },
                                 2,
                                 "Восстановление базы данных отменено",
                                 {"r_backup-*"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenDatabaseTest, fallbacksInOrder) {
    struct Case {
        const char* name;
        std::vector<const char*> files;  // fallback files present, each holding a table of its name
        QString expectedTable;           // empty: a new empty database
    };
    // Each fallback file holds a table named "from_" plus its extension, so the table that opens
    // shows which file was used; when there is no fallback, the result is a new empty database.
    const std::vector<Case> cases = {
        {"mb0 before mbk", {"base.mb0", "base.mbk"}, "from_mb0"},
        {"mbk when there is no mb0", {"base.mbk"}, "from_mbk"},
        {"neither: a new database", {}, ""},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        for (const char* f : c.files) {
            Database make;
            ASSERT_TRUE(make.open(dir.filePath(f)));
            // "base.mb0".mid(5) gives "mb0", so the table is named from_mb0.
            const QString table = QStringLiteral("from_") + QString::fromLatin1(f).mid(5);
            make.ExecuteStatement("CREATE TABLE `" + table + "` (x DOUBLE)");
            make.close();
        }
        Database db;
        RecordingLog log;
        ASSERT_TRUE(maintenance::OpenDatabase(db, dir.path(), log).opened) << c.name;
        if (c.expectedTable.isEmpty())
            EXPECT_TRUE(db.TableNames().isEmpty()) << c.name;
        else
            EXPECT_EQ(db.TableNames(), QStringList({c.expectedTable})) << c.name;
    }
}

TEST(OpenDatabaseTest, aFileThatIsNoDatabaseGivesTheMessage) {
    QTemporaryDir dir;
    QFile f(dir.filePath("base.mdb"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A base.mdb made of 4096 'z' bytes is not a database, so opening must fail, name the file in
    // the first line of the message, and leave the handle closed.
    f.write(QByteArray(4096, 'z'));
    f.close();
    Database db;
    RecordingLog log;
    const maintenance::OpenResult r = maintenance::OpenDatabase(db, dir.path(), log);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(
        r.message.section(u'\n', 0, 0),
        "Невозможно открыть базу данных " + QDir::toNativeSeparators(dir.filePath("base.mdb")));
    EXPECT_FALSE(db.isOpen());
}

}  // namespace
