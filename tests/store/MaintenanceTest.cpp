#include "StoreFixture.h"

#include <QDir>
#include <QFile>

#include "store/Maintenance.h"
#include "store/Schema.h"

namespace {

struct Recorded {
    std::vector<QString> events;  // "box:<caption>:<text>" or "log<level>:<text>"
};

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
    void fillRows(int count) {
        exec(schema::CreateHourlyTable("1"));
        exec("BEGIN");
        for (int i = 0; i < count; ++i)
            exec(QStringLiteral("INSERT INTO `1_H` (StatDate, Vplus) VALUES (%1, %2)")
                     .arg(40000 + i)
                     .arg(i * 0.5));
        exec("COMMIT");
    }
    QStringList backups() const { return QDir(m_dir.filePath("Backup")).entryList(QDir::Files); }
    QStringList leftovers() const { return QDir(folder()).entryList({"*.tmp"}, QDir::Files); }
};

TEST_F(MaintenanceTest, backupTwiceInOneMinuteFailsTheSecondTime) {
    fillRows(10);
    RecordingReporter r;
    QString stamp;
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
    EXPECT_TRUE(Database::isDatabaseFile(m_dir.filePath("Backup/backup-" + stamp)));
}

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
    EXPECT_TRUE(r.events[0].startsWith("log5:Резервная копия базы данных сохранена в файл "))
        << r.events[0].toStdString();
    EXPECT_TRUE(r.events[0].contains("r_backup-"));
    EXPECT_EQ(r.events[1], "box:Информация:База данных успешно восстановлена");
    EXPECT_EQ(r.events[2], "log1:База данных успешно восстановлена из резервной копии " +
                               QDir::toNativeSeparators(backup));
    // The safety copy holds the database as it was before the restore.
    const QStringList safety = QDir(m_dir.filePath("Backup")).entryList({"r_backup-*"});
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
    EXPECT_TRUE(maintenance::RestoreDatabase(m_db, folder(), bogus, r));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_TRUE(r.events[0].startsWith("log2:Не удалось восстановить базу данных из " +
                                       QDir::toNativeSeparators(bogus)));
    EXPECT_EQ(r.events[1], "box:Ошибка:Не удалось восстановить базу данных");
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 3);  // the current database stays, open
}

TEST_F(MaintenanceTest, compactMakesTheFileSmallerAndLeavesNoTemporaryFile) {
    fillRows(60000);
    exec("DELETE FROM `1_H` WHERE StatDate > 40100");
    m_db.ExecuteStatement("PRAGMA wal_checkpoint(TRUNCATE)");
    const qint64 before = QFileInfo(m_dir.filePath("base.mdb")).size();
    RecordingReporter r;
    maintenance::CompactDatabaseFile(m_db, folder(), "Ulm12DB v0.68", r);
    EXPECT_EQ(r.events, std::vector<QString>({"log0:Сжатие базы данных успешно завершено"}));
    const qint64 after = QFileInfo(m_dir.filePath("base.mdb")).size();
    EXPECT_LT(after, before / 4);
    EXPECT_TRUE(m_db.isOpen());
    EXPECT_EQ(scalar("SELECT count(*) FROM `1_H`"), 101);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST(OpenDatabaseTest, fallbacksInOrder) {
    struct Case {
        const char* name;
        std::vector<const char*> files;  // fallback files present, each holding a table of its name
        QString expectedTable;           // empty: a new empty database
    };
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
