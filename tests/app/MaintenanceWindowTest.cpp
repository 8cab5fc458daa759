#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "app/AppCore.h"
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
    const char* name;
    void (TKovixFrm::*command)();
    bool holdsTheStore;  // the command replaces base.mdb: rows wait in the spool meanwhile
};

class WindowMaintenance : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override {
        programfolder::set(m_dir.path());
        QString error;
        ASSERT_TRUE(m_core.Startup(&error)) << error.toStdString();
        Database& db = m_core.database();
        db.setRetryInterval(50);
        db.collectWith(m_core.log());
        ASSERT_TRUE(db.ExecuteStatement(schema::CreateCurrentTable("7")));
        ASSERT_TRUE(db.ExecuteStatement(schema::CreateHourlyTable("1")));
        ASSERT_TRUE(
            db.ExecuteStatement("INSERT INTO `1_H` (StatDate, Vplus, Vminus, Twork) WITH RECURSIVE "
                                "n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 250000) "
                                "SELECT 40000 + x, x * 0.5, x * 0.25, x FROM n"));
    }
    spool::Row row(int index) const {
        const QDateTime when = QDateTime(QDate(2026, 12, 1), QTime(10, 0)).addSecs(index);
        return {"7",
                "_T",
                when.toString("dd.MM.yyyy"),
                when.toString("HH:mm:ss"),
                {QString::number(index) + ".0000", "0.0000", "0.0000", "0.0000", "0"}};
    }
    double scalar(const QString& sql) {
        auto c = m_core.database().prepare(sql);
        return c && c->next() ? c->columnDouble(0) : -1;
    }

    QTemporaryDir m_dir;
    AppCore m_core;
};

TEST_P(WindowMaintenance, theWindowAnswersThroughoutAndNoRowStoredMeanwhileIsLost) {
    const CommandCase& c = GetParam();
    Database& db = m_core.database();
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    window.show();

    int stored = 0, ticksWhileWorking = 0, held = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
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
    while (db.spool()->pending() && waited.elapsed() < 120000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    EXPECT_FALSE(db.spool()->pending());
    EXPECT_EQ(scalar("SELECT count(*) FROM `7_T`"), stored);
    EXPECT_EQ(scalar("SELECT count(DISTINCT Gplus) FROM `7_T`"), stored);
    EXPECT_TRUE(QDir(m_dir.path()).entryList({"*.tmp"}, QDir::Files).isEmpty());
    EXPECT_EQ(db.writeFailures(), 0);
}

INSTANTIATE_TEST_SUITE_P(Window, WindowMaintenance,
                         ::testing::Values(CommandCase{"backup", &TKovixFrm::BackupDatabase, false},
                                           CommandCase{"compaction", &TKovixFrm::CompactDatabase,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
