/*
 * Runs the window's backup and compaction commands on a temporary program folder whose database
 * holds a large hourly table, while a 1 ms main-thread timer stores one current-values row of
 * meter 7 per tick and closes any modal message box. WindowWithABigDatabase builds that folder in
 * SetUp, and each parameterised suite calls its command on a shown window through a
 * member-function pointer, then waits for the spool to drain. WindowMaintenance checks that the
 * timer kept firing while the progress dialog was visible and that every row stored reached the
 * table exactly once. WindowCancel clicks the dialog's cancel button once and checks the log line,
 * the absence of backups and temporary files, and the row count.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "app/AppCore.h"
#include "app/EventLog.h"
#include "app/PollControl.h"
#include "app/TKovixFrm.h"
#include "core/ProgramFolder.h"
#include "store/Database.h"
#include "store/Schema.h"

namespace {

// The maintenance commands of the window on a database big enough that its copy takes a while,
// with a timer of the main thread that stores a current-values row of meter 7 on each tick, as
// the poll engine's storage step would, and closes the message boxes of the command.
struct CommandCase {
    // Becomes the test-name suffix through the instantiation's naming lambda.
    const char* name;
    // Called as (window.*c.command)(); the call returns only when the command ends, so any ticks
    // counted meanwhile show the event loop kept running.
    void (TKovixFrm::*command)();
    bool holdsTheStore;  // the command replaces base.mdb: rows wait in the spool meanwhile
};

class WindowWithABigDatabase : public ::testing::Test {
protected:
    // The program folder is set before Startup so the core's database and Backup folder live in
    // the temporary directory.
    void SetUp() override {
        programfolder::set(m_dir.path());
        QString error;
        ASSERT_TRUE(m_core.Startup(&error)) << error.toStdString();
        Database& db = m_core.database();
        db.setRetryInterval(50);
        db.collectWith(m_core.log());
        ASSERT_TRUE(db.ExecuteStatement(schema::CreateCurrentTable("7")));
        ASSERT_TRUE(db.ExecuteStatement(schema::CreateHourlyTable("1")));
        // The recursive query inserts 250,000 rows into 1_H, enough that copying the file lasts
        // long enough for the 1 ms timer to tick during it.
        ASSERT_TRUE(
            db.ExecuteStatement("INSERT INTO `1_H` (StatDate, Vplus, Vminus, Twork) WITH RECURSIVE "
                                "n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 250000) "
                                "SELECT 40000 + x, x * 0.5, x * 0.25, x FROM n"));
    }
    // Each row's time is the base time plus index seconds and its first value is the index, for
    // example "3.0000" for index 3, so every stored row is distinct and count(DISTINCT Gplus) can
    // be compared with the number stored.
    spool::Row row(int index) const {
        const QDateTime when = QDateTime(QDate(2026, 12, 1), QTime(10, 0)).addSecs(index);
        return {"7",
                "_T",
                when.toString("dd.MM.yyyy"),
                when.toString("HH:mm:ss"),
                {QString::number(index) + ".0000", "0.0000", "0.0000", "0.0000", "0"}};
    }
    // Returns -1 when the statement cannot be prepared or gives no row, so a failed query never
    // equals a count.
    double scalar(const QString& sql) {
        auto c = m_core.database().prepare(sql);
        return c && c->next() ? c->columnDouble(0) : -1;
    }

    QStringList backups() const {
        return QDir(m_dir.filePath("Backup")).entryList({"backup-*"}, QDir::Files);
    }

    // Declared before m_core, so the folder exists when the core is built and the core is
    // destroyed before the directory is removed.
    QTemporaryDir m_dir;
    AppCore m_core;
};

class WindowMaintenance : public WindowWithABigDatabase,
                          public ::testing::WithParamInterface<CommandCase> {};

TEST_P(WindowMaintenance, theWindowAnswersThroughoutAndNoRowStoredMeanwhileIsLost) {
    const CommandCase& c = GetParam();
    Database& db = m_core.database();
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    window.show();

    // stored both numbers the next row and counts the rows handed to storeRow; held counts rows
    // answered with Spooled.
    int stored = 0, ticksWhileWorking = 0, held = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // Closing the command's message boxes lets the command return without anyone pressing a
        // button.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->close();
        auto* progress = window.findChild<QProgressDialog*>("MaintenanceProgress");
        if (progress && progress->isVisible()) ++ticksWhileWorking;
        if (db.storeRow(row(stored++)) == Database::RowResult::Spooled) ++held;
    });
    ticker.start();
    (window.*c.command)();
    ticker.stop();

    // The timer fired while the work ran beside the main thread (a frozen window gets none).
    EXPECT_GE(ticksWhileWorking, 3);
    if (c.holdsTheStore) EXPECT_GE(held, 3);
    QElapsedTimer waited;
    waited.start();
    // Up to 120 s for spooled rows to be written back, processing events so work queued to the
    // main thread can run.
    while (db.spool()->pending() && waited.elapsed() < 120000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    EXPECT_FALSE(db.spool()->pending());
    EXPECT_EQ(scalar("SELECT count(*) FROM `7_T`"), stored);
    // Together with the plain count, equal distinct values mean no row was lost and none was
    // written twice.
    EXPECT_EQ(scalar("SELECT count(DISTINCT Gplus) FROM `7_T`"), stored);
    EXPECT_TRUE(QDir(m_dir.path()).entryList({"*.tmp"}, QDir::Files).isEmpty());
    EXPECT_EQ(db.writeFailures(), 0);
}

INSTANTIATE_TEST_SUITE_P(Window, WindowMaintenance,
                         ::testing::Values(CommandCase{"backup", &TKovixFrm::BackupDatabase, false},
                                           CommandCase{"compaction", &TKovixFrm::CompactDatabase,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cancel in the progress dialog: the command stops, says so in the log (no box), leaves no file
// behind, and the rows stored meanwhile are all in the file it kept.
struct CancelCase {
    const char* name;
    void (TKovixFrm::*command)();
    QString line;
};

class WindowCancel : public WindowWithABigDatabase,
                     public ::testing::WithParamInterface<CancelCase> {};

TEST_P(WindowCancel, stopsTheCommandAndLeavesNoFileBehind) {
    const CancelCase& c = GetParam();
    Database& db = m_core.database();
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    window.show();
    // Cancelling must report in the log only, so any message box counted here fails the test.
    int stored = 0, boxes = 0;
    bool clicked = false;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ++boxes;
            box->close();
        }
        auto* progress = window.findChild<QProgressDialog*>("MaintenanceProgress");
        QPushButton* cancel = progress ? progress->findChild<QPushButton*>() : nullptr;
        // clicked keeps the cancel button to a single press; rows are still stored on every tick
        // afterwards.
        if (!clicked && cancel && progress->isVisible()) {
            cancel->click();
            clicked = true;
        }
        db.storeRow(row(stored++));
    });
    ticker.start();
    (window.*c.command)();
    ticker.stop();

    ASSERT_TRUE(clicked);
    EXPECT_EQ(boxes, 0);
    bool said = false;
    for (const LogLine& line : m_core.log().lines())
        said = said || (line.text == c.line && line.level == LogPlain);
    EXPECT_TRUE(said);
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_TRUE(QDir(m_dir.path()).entryList({"*.tmp"}, QDir::Files).isEmpty());
    QElapsedTimer waited;
    waited.start();
    while (db.spool()->pending() && waited.elapsed() < 120000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    // Rows stored while the cancelled command ran must all be in the database file that was kept.
    EXPECT_EQ(scalar("SELECT count(*) FROM `7_T`"), stored);
}

INSTANTIATE_TEST_SUITE_P(Window, WindowCancel,
                         ::testing::Values(CancelCase{"backup", &TKovixFrm::BackupDatabase,
                                                      "Резервное копирование базы данных отменено"},
                                           CancelCase{"compaction", &TKovixFrm::CompactDatabase,
                                                      "Сжатие базы данных отменено"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
