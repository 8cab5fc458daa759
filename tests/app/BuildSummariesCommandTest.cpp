#include <gtest/gtest.h>

#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "../store/SummaryCheck.h"
#include "app/SummariesCommand.h"
#include "core/LogSink.h"
#include "core/OleDate.h"
#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"

// ulm12db --build-summaries with the real program: a run that is killed in the middle leaves
// summaries that the next run completes exactly, and a run over complete summaries changes
// nothing.
namespace {

const QString kProgram = QStringLiteral(ULM_BINARY_DIR "/ulm12db");

void fill(Database& db, const QString& n, int rows, double stepMinutes) {
    ASSERT_TRUE(db.ExecuteStatement(schema::CreateCurrentTable(n)));
    ASSERT_TRUE(db.begin());
    auto insert = db.prepare(QStringLiteral("INSERT INTO ") + schema::TableName(n, "_T") +
                             " (QueryDate, Gplus, Vplus, Vminus) VALUES (:d, :g, :v, :m)");
    ASSERT_TRUE(insert);
    const double start = oledate::fromParts(2020, 1, 1);
    for (int k = 0; k < rows; ++k) {
        insert->bindDouble(":d", start + std::round(k * stepMinutes * 60) / 86400);
        insert->bindDouble(":g", (k * 7919 % 1000) / 10.0);
        insert->bindDouble(":v", k * 0.5);
        insert->bindDouble(":m", k % 3);
        ASSERT_TRUE(insert->run());
    }
    ASSERT_TRUE(db.commit());
}

struct ProgramRun {
    int exitCode = -1;
    QString out;
};

ProgramRun run(const QString& folder) {
    QProcess p;
    p.start(kProgram, {"--build-summaries", "--folder", folder});
    EXPECT_TRUE(p.waitForFinished(300000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput())};
}

TEST(BuildSummariesCommand, aKilledBuildIsCompletedExactlyByTheNextRun) {
    QTemporaryDir dir;
    const QString path = dir.filePath("base.mdb");
    {
        Database db;
        ASSERT_TRUE(db.open(path));
        // Thirty years of ten-minute rows: hundreds of build transactions, a second or more of
        // work even on a quiet machine, so the kill comes long before the end.
        fill(db, "K1", 1600000, 10);
        fill(db, "K2", 500, 1);
    }
    QProcess p;
    p.start(kProgram, {"--build-summaries", "--folder", dir.path()});
    QString out;
    QElapsedTimer t;
    t.start();
    while (!out.contains(" строк...") && t.elapsed() < 120000) {
        p.waitForReadyRead(100);
        out += QString::fromUtf8(p.readAllStandardOutput());
    }
    ASSERT_TRUE(out.contains("K1: ")) << out.toStdString();
    // Stopped at once, then killed: a write lock taken here would seldom be had, as the build
    // takes it again the moment it commits a month.
    ::kill(pid_t(p.processId()), SIGSTOP);
    p.kill();
    ASSERT_TRUE(p.waitForFinished(60000));
    out += QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_FALSE(out.contains("Итого")) << out.toStdString();
    {
        Database db;
        ASSERT_TRUE(db.open(path));
        EXPECT_EQ(summaries::StateOf(db, "K1"), summaries::State::Partial);
        EXPECT_EQ(summaries::MetersWithoutSummaries(db), QStringList({"K1", "K2"}));
    }

    const ProgramRun second = run(dir.path());
    EXPECT_EQ(second.exitCode, 0) << second.out.toStdString();
    EXPECT_TRUE(second.out.contains("K2: строк 500, часов 9")) << second.out.toStdString();
    EXPECT_TRUE(second.out.contains("Итого: приборов 2")) << second.out.toStdString();
    std::vector<summaries::Hour> built;
    {
        Database db;
        ASSERT_TRUE(db.open(path));
        for (const char* n : {"K1", "K2"}) {
            EXPECT_EQ(summaries::StateOf(db, n), summaries::State::Complete);
            ExpectSummariesMatchRawRows(db, n);
        }
        ASSERT_TRUE(summaries::ReadHours(db, "K1", 0, 1e6, &built));
    }

    const ProgramRun third = run(dir.path());
    EXPECT_EQ(third.exitCode, 0);
    EXPECT_TRUE(third.out.contains("Часовые сводки всех приборов уже построены"))
        << third.out.toStdString();
    Database db;
    ASSERT_TRUE(db.open(path));
    std::vector<summaries::Hour> again;
    ASSERT_TRUE(summaries::ReadHours(db, "K1", 0, 1e6, &again));
    EXPECT_EQ(again, built);
}

// The window asks once about a database whose summaries are missing: declined, nothing is
// built; accepted, every meter is built and the event log says so; then nothing is asked.
TEST(BuildSummariesOffer, asksWhenSummariesAreMissingAndBuildsOnYes) {
    QTemporaryDir dir;
    Database db;
    ASSERT_TRUE(db.open(dir.filePath("base.mdb")));
    fill(db, "W1", 3000, 1);
    struct : LogSink {
        void AddLogLine(const QString& text, int) override { lines << text; }
        QStringList lines;
    } log;
    QStringList questions;
    auto answer = [&](bool yes) {
        return [&, yes](const QString& question) {
            questions << question;
            return yes;
        };
    };
    EXPECT_FALSE(summariescommand::OfferInWindow(db, log, nullptr, answer(false)));
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].contains("ulm12db --build-summaries")) << questions[0].toStdString();
    EXPECT_EQ(summaries::StateOf(db, "W1"), summaries::State::Missing);

    EXPECT_TRUE(summariescommand::OfferInWindow(db, log, nullptr, answer(true)));
    EXPECT_EQ(summaries::StateOf(db, "W1"), summaries::State::Complete);
    ExpectSummariesMatchRawRows(db, "W1");
    EXPECT_TRUE(log.lines.contains("W1: строк 3000, часов 50"))
        << log.lines.join('\n').toStdString();

    EXPECT_FALSE(summariescommand::OfferInWindow(db, log, nullptr, answer(true)));
    EXPECT_EQ(questions.size(), 2);
}

}  // namespace
