#include <gtest/gtest.h>

#include <signal.h>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <random>

#include "core/OleDate.h"
#include "store/Database.h"

// A writer storing archive turns is killed at random moments; the database must stay sound and
// hold every turn that was committed, whole.
TEST(KillWriterTest, committedTurnsSurviveSigkill) {
    QTemporaryDir dir;
    const QString path = dir.filePath("base.mdb");
    std::mt19937 rng(2026);
    std::uniform_int_distribution<int> delay(1, 120);
    // CI runs the short version; a long run sets ULM_KILLS (for example 1000).
    const int kills =
        qEnvironmentVariableIsSet("ULM_KILLS") ? qEnvironmentVariableIntValue("ULM_KILLS") : 40;
    int lastCommitted = 0;
    for (int i = 0; i < kills; ++i) {
        QProcess writer;
        writer.start(QStringLiteral(ULM_BINARY_DIR "/tests/store_writer"), {path});
        ASSERT_TRUE(writer.waitForStarted(5000));
        writer.waitForReadyRead(5000);
        QThread::msleep(static_cast<unsigned long>(delay(rng)));
        ::kill(pid_t(writer.processId()), SIGKILL);
        writer.waitForFinished(5000);
        for (const QByteArray& line : writer.readAllStandardOutput().split('\n'))
            if (!line.isEmpty()) lastCommitted = std::max(lastCommitted, line.toInt());

        Database db;
        ASSERT_TRUE(db.open(path));
        auto check = db.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check && check->next());
        ASSERT_EQ(check->columnText(0), QStringLiteral("ok")) << "after kill " << i;
        // Every turn is there whole or not at all; every committed one is there.
        auto turns = db.prepare("SELECT Vplus, count(*) FROM `K_H` GROUP BY Vplus");
        ASSERT_TRUE(turns);
        std::map<int, int> rows;
        while (turns->next())
            rows[int(std::lround(turns->columnDouble(0)))] = int(turns->columnInt(1));
        for (const auto& [turn, count] : rows)
            ASSERT_EQ(count, 100) << "turn " << turn << " after kill " << i;
        for (int t = 1; t <= lastCommitted; ++t)
            ASSERT_EQ(rows.count(t), 1u) << "committed turn " << t << " lost";
    }
    RecordProperty("kills", kills);
    RecordProperty("turns", lastCommitted);
    // The kills test something only when the writer got turns committed; how many it gets before
    // its kill depends on the machine's speed and load (1000 kills on a loaded machine: 240).
    EXPECT_GT(lastCommitted, 0);
}
