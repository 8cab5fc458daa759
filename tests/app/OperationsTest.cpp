/*
 * Exercises the collector as operators run it: the event log's memory ceiling and saved-log names,
 * removal of old saved logs by LogKeepDays, saving devices.lst against a baseline read at load,
 * the mapping of log lines to journal priorities, and the built program run as a child process.
 * The Collector fixture starts the program with --folder pointing at a temporary directory and
 * NOTIFY_SOCKET and JOURNAL_STREAM removed from its environment, reads standard output through
 * waitForOutput, and kills any process still running in TearDown, printing the tail of the
 * collected output when a test failed. Reload adds a two-line meter simulator whose TCP ports are
 * written into the device lists.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <vector>

#include "FileBytes.h"
#include "Simulator.h"
#include "app/EventLog.h"
#include "core/Cp1251.h"
#include "core/LogSink.h"
#include "core/ProgramFolder.h"
#include "devices/DeviceListFile.h"
#include "devices/DeviceTable.h"
#include "service/JournalStream.h"
#include "service/NotifySocket.h"
#include "store/Database.h"
#include "store/Schema.h"

// The collector as operators run it: logs that stay bounded and never replace each other, a
// device list edited by hand, one collector per folder, reload on SIGHUP, journal priorities and
// the report job's exit code.
namespace {

// The path is fixed at compile time from ULM_BINARY_DIR.
const QString kProgram = QStringLiteral(ULM_BINARY_DIR "/ulm12db");

// The saved logs' lines in Logs/ (text files), decoded.
QStringList savedLogFiles(const QString& folder) {
    // Returns bare file names, text and HTML alike, not paths; callers prefix "Logs/" themselves.
    return QDir(folder + "/Logs").entryList({"logfile-*.txt", "logfile-*.htm"}, QDir::Files);
}

// ---- Event log: a ceiling in memory, every line in some file, names never shared ----

TEST(EventLogCeiling, memoryStaysFlatAndEveryLineIsInSomeFile) {
    QTemporaryDir dir;
    // Saved logs go to Logs under the temporary program folder.
    programfolder::set(dir.path());
    EventLog log;
    log.setMaxLogLines(0);  // no automatic save asked for
    // Past the ceiling twice, over 200,000 lines.
    constexpr int kLines = 250000;
    // Largest in-memory line count seen after any single AddLogLine.
    std::size_t most = 0;
    for (int i = 0; i < kLines; ++i) {
        log.AddLogLine(QStringLiteral("marker-%1").arg(i), LogPlain);
        most = std::max(most, log.lines().size());
    }
    EXPECT_LE(most, EventLog::kMemoryCeiling + 1);
    // The bound holds only if at least 2·kMemoryCeiling lines have already left memory for files
    // before the close.
    EXPECT_LE(log.lines().size(), std::size_t(kLines) - 2 * EventLog::kMemoryCeiling + 1);
    bool saved = false;
    // The final save writes the lines still in memory, giving the third file.
    log.SaveToLogFolder(&saved);  // the close
    ASSERT_TRUE(saved);

    // Three saves, most likely within one minute: three files, none written over another.
    const QStringList files = savedLogFiles(dir.path());
    EXPECT_EQ(files.size(), 3) << files.join(' ').toStdString();
    // One counter per marker across all files: a count of 1 everywhere means no line was lost and
    // none was written into two files.
    std::vector<int> seen(kLines, 0);
    // The surrounding spaces make the captured number the whole marker, so "marker-1" is never
    // counted inside "marker-10".
    static const QRegularExpression kMarker(QStringLiteral(" marker-(\\d+) "));
    for (const QString& name : files) {
        const QString text = cp1251::decode(readAll(dir.filePath("Logs/" + name)));
        for (auto it = kMarker.globalMatch(text); it.hasNext();)
            ++seen[it.next().captured(1).toInt()];
    }
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], 1) << "line " << i;
}

TEST(EventLogNames, savesWithinOneMinuteGetTheirOwnNames) {
    QTemporaryDir dir;
    programfolder::set(dir.path());
    EventLog log;
    log.AddLogLine(QStringLiteral("first"), LogPlain);
    QStringList bases;
    // Alternating text and HTML, with the base compared without extension, catches a name that
    // would differ only by its suffix.
    for (bool html : {false, true, false, true}) {
        log.setLogAsHtml(html);
        bool saved = false;
        const QString path = log.SaveToLogFolder(&saved);
        ASSERT_TRUE(saved);
        bases << path.left(path.lastIndexOf(u'.'));
    }
    // Four saves plus this one give the five files expected.
    log.SaveAndClearLog();
    const QStringList files = savedLogFiles(dir.path());
    EXPECT_EQ(files.size(), 5) << files.join(' ').toStdString();
    EXPECT_EQ(QSet<QString>(bases.begin(), bases.end()).size(), bases.size());
    // The one after the first of a minute is "-2", as safety copies are named.
    EXPECT_TRUE(bases[1] == bases[0] + "-2" || !bases[1].startsWith(bases[0]))
        << bases.join(' ').toStdString();
}

// ---- LogKeepDays ----

struct KeepCase {
    const char* name;
    int keepDays;
    QStringList removed;  // of the files below
};

class LogKeepDays : public ::testing::TestWithParam<KeepCase> {};

TEST_P(LogKeepDays, removesOnlySavedLogsOlderThanTheDays) {
    QTemporaryDir dir;
    programfolder::set(dir.path());
    QDir().mkpath(dir.filePath("Logs"));
    // A fixed time is passed to RemoveOldLogFiles, so the files' ages do not depend on the clock.
    const QDateTime now(QDate(2026, 12, 13), QTime(12, 0));
    auto stamped = [&](int daysAgo) {
        return now.addDays(-daysAgo).toString(QStringLiteral("yyyy-MM-dd@HH-mm"));
    };
    // Indices 0 to 3 are stamped logs 30, 8, 6 and 0 days old (index 1 with a "-2" suffix and
    // .htm); index 4 has no stamp and index 5 is not a logfile-, so those two must stay in every
    // case.
    const QStringList files = {
        "logfile-" + stamped(30) + ".txt", "logfile-" + stamped(8) + "-2.htm",
        "logfile-" + stamped(6) + ".txt",  "logfile-" + stamped(0) + ".htm",
        "logfile-not-a-stamp.txt",         "notes-" + stamped(30) + ".txt",
    };
    for (const QString& f : files) ASSERT_TRUE(writeAll(dir.filePath("Logs/" + f), "x"));
    EventLog log;
    log.setKeepDays(GetParam().keepDays);
    QStringList expectRemoved;
    // removed holds indices into files as strings.
    for (const QString& r : GetParam().removed) expectRemoved << files[r.toInt()];
    EXPECT_EQ(log.RemoveOldLogFiles(now), expectRemoved.size());
    for (const QString& f : files)
        EXPECT_EQ(QFile::exists(dir.filePath("Logs/" + f)), !expectRemoved.contains(f))
            << f.toStdString();
    // A removal is reported in the last log line with its count after ": "; when nothing is
    // removed no such report may be last.
    const bool said = !log.lines().empty() &&
                      log.lines().back().text.contains(QStringLiteral(": ") +
                                                       QString::number(expectRemoved.size()));
    EXPECT_EQ(said, !expectRemoved.isEmpty());
}

// With 7 days the 30- and 8-day files go; with 10 only the 30-day one; with 1 every stamped file
// but today's; 0 keeps all.
INSTANTIATE_TEST_SUITE_P(Cases, LogKeepDays,
                         ::testing::Values(KeepCase{"keepAll", 0, {}},
                                           KeepCase{"week", 7, {"0", "1"}},
                                           KeepCase{"tenDays", 10, {"0"}},
                                           KeepCase{"oneDay", 1, {"0", "1", "2"}}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- devices.lst: written only when the program's copy changed, never over a hand edit ----

TDevItem meter(const QString& number) {
    // A meter in use and checked, with connection type 2 on the loopback address, port 4001.
    TDevItem d;
    d.InUse = true;
    d.Checked = true;
    d.DevNumber = number;
    d.ConnType = 2;
    d.SockIP = QStringLiteral("127.0.0.1");
    d.SockPort = 4001;
    return d;
}

struct SaveCase {
    const char* name;
    bool programsForm;    // the file is as the program writes it (else as a person does)
    bool programChanges;  // a dialog of the window changed the table
    bool editedOnDisk;    // the operator changed the file meanwhile
    devicelist::SaveOutcome outcome;
};

class ListSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(ListSave, writesOnlyItsOwnChangesAndNeverOverAHandEdit) {
    const SaveCase& c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    // The hand form has no LastQuery and other fields the program writes, so its bytes differ from
    // DeviceListBytes of the same table.
    QByteArray original =
        "[Main]\r\nItems=1\r\n[1]\r\nDevNumber=1001\r\nConnType=2\r\nSockIP=127.0.0.1\r\n"
        "SockPort=4001\r\n";
    if (c.programsForm) {
        DeviceTable written;
        written.FillSlot(0, meter("1001"));
        // The program's form carries a poll value, so the later change of LastQuery tests that
        // such values alone cause no write.
        written[0].LastQuery = 45000.25;
        original = devicelist::DeviceListBytes(written);
    }
    ASSERT_TRUE(writeAll(path, original));
    DeviceTable table;
    // The baseline is read from disk before loading, and ownBytes records the configuration as
    // loaded, so later differences on either side can be told apart.
    devicelist::FileBaseline baseline = devicelist::ReadBaseline(path);
    ASSERT_TRUE(devicelist::LoadDeviceList(table, path));
    baseline.ownBytes = devicelist::ConfigurationBytes(table);
    table[0].LastQuery = 46000.5;  // polling alone changes nothing worth writing
    if (c.programChanges) table.FillSlot(1, meter("1002"));
    // A trailing comment line makes the file differ from the baseline without changing any device.
    const QByteArray handEdit = original + "; checked by hand\r\n";
    if (c.editedOnDisk) {
        ASSERT_TRUE(writeAll(path, handEdit));
    }

    QString error;
    EXPECT_EQ(devicelist::SaveIfChanged(table, path, baseline, &error), c.outcome)
        << error.toStdString();
    const QByteArray onDisk = readAll(path);
    // Unchanged touches nothing and leaves no .bak or .new; Saved replaces the file and keeps the
    // old bytes in .bak; SavedBeside leaves the operator's file and puts the program's version in
    // .new.
    switch (c.outcome) {
        case devicelist::SaveOutcome::Unchanged:
            EXPECT_EQ(onDisk, c.editedOnDisk ? handEdit : original);
            EXPECT_FALSE(QFile::exists(path + ".bak"));
            EXPECT_FALSE(QFile::exists(path + ".new"));
            break;
        case devicelist::SaveOutcome::Saved:
            EXPECT_EQ(onDisk, devicelist::DeviceListBytes(table));
            EXPECT_EQ(readAll(path + ".bak"), original);
            // The next save has nothing new to write.
            EXPECT_EQ(devicelist::SaveIfChanged(table, path, baseline, &error),
                      devicelist::SaveOutcome::Unchanged);
            break;
        case devicelist::SaveOutcome::SavedBeside:
            EXPECT_EQ(onDisk, handEdit);
            EXPECT_EQ(readAll(path + ".new"), devicelist::DeviceListBytes(table));
            EXPECT_FALSE(QFile::exists(path + ".bak"));
            break;
        case devicelist::SaveOutcome::Failed:
            break;
    }
}

using devicelist::SaveOutcome;
// For example bothChanged: the program added meter 1002 and the file was edited, so the result is
// SavedBeside; a hand-written file is rewritten in the program's form only when it was not edited
// again.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListSave,
    ::testing::Values(
        SaveCase{"nothingChanged", true, false, false, SaveOutcome::Unchanged},
        SaveCase{"onlyTheFileChanged", true, false, true, SaveOutcome::Unchanged},
        SaveCase{"onlyTheProgramChanged", true, true, false, SaveOutcome::Saved},
        SaveCase{"bothChanged", true, true, true, SaveOutcome::SavedBeside},
        SaveCase{"aHandWrittenFileIsPutInForm", false, false, false, SaveOutcome::Saved},
        SaveCase{"aHandWrittenFileEditedAgainIsLeft", false, false, true, SaveOutcome::Unchanged},
        SaveCase{"aHandWrittenFileEditedAgainAndOurChanges", false, true, true,
                 SaveOutcome::SavedBeside}),
    [](const auto& row) { return std::string(row.param.name); });

// With no file on disk, even an empty table is written, giving the bytes of an empty list.
TEST(ListSave, aListThatIsNowhereIsWritten) {
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    DeviceTable table;
    devicelist::FileBaseline baseline = devicelist::ReadBaseline(path);
    baseline.ownBytes = devicelist::ConfigurationBytes(table);
    QString error;
    EXPECT_EQ(devicelist::SaveIfChanged(table, path, baseline, &error),
              devicelist::SaveOutcome::Saved);
    EXPECT_EQ(readAll(path), QByteArray("\r\n[Main]\r\nItems=0\r\n"));
}

// ---- Journal priorities: notices are events, not turns ----

struct PriorityCase {
    const char* name;
    const char* text;
    // level is the log level passed in; priority is the expected syslog number (3 error, 5 notice,
    // 6 info).
    int level;
    int priority;
};

class JournalPriorityOfLine : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(JournalPriorityOfLine, routineTurnsAreInfoAndEventsNotice) {
    // Builds the line as the log prints it: a right-aligned number, a level letter, date and time,
    // then the text and a trailing space.
    const QString line =
        QStringLiteral("   12 i 13.12.2026 10:00:00 ") + QString::fromUtf8(GetParam().text) + u' ';
    EXPECT_EQ(journalstream::PriorityOf(line, GetParam().level), GetParam().priority);
}

// The level alone does not decide: LogInfo gives 6 for archive storage but 5 for program start and
// reload, and LogSuccess gives 6 for a finished turn but 5 for a meter or store that is back.
INSTANTIATE_TEST_SUITE_P(
    Cases, JournalPriorityOfLine,
    ::testing::Values(
        PriorityCase{"archiveStorage", "Запись статистики в БД", LogInfo, 6},
        PriorityCase{"archiveStored", "Запись статистики в БД успешно завершена", LogInfo, 6},
        PriorityCase{"reconnection", "(1001): Восстановление связи (осталось попыток:2)", LogInfo,
                     6},
        PriorityCase{"modemSetUp", "Инициализация модема...", LogInfo, 6},
        PriorityCase{"programStart", "Запуск Ulm12DB v0.68", LogInfo, 5},
        PriorityCase{"pollingStarts", "-= Запуск опроса приборов =-", LogAction, 5},
        PriorityCase{"pollingStops", "-= Останов опроса приборов =-", LogSuccess, 5},
        PriorityCase{"storeBack",
                     "Связь с сервером базы данных db:5432/ulm12db восстановлена, записано 3",
                     LogSuccess, 5},
        PriorityCase{"meterBack", "(1001): Связь с прибором восстановлена", LogSuccess, 5},
        PriorityCase{"reloaded", "Настройки и список приборов перечитаны, приборов в списке: 2",
                     LogInfo, 5},
        PriorityCase{"meterFails", "(1001): Ошибка идентификации прибора.", LogError, 3},
        PriorityCase{"turnDone", "(1001): Чтение данных успешно завершено (00:01)", LogSuccess, 6},
        PriorityCase{"turnStep", "(1001): Чтение текущих значений...", LogAction, 6}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- The real program ----

// Reads the program's standard output into `out` until it holds `needle` `times` times.
bool waitForOutput(QProcess& p, QByteArray& out, const QByteArray& needle, int times = 1,
                   int waitMs = 60000) {
    // Checks every 100 ms for up to waitMs; the needle is counted in all of out, so output read by
    // earlier calls counts toward times.
    for (int waited = 0; waited < waitMs; waited += 100) {
        out += p.readAllStandardOutput();
        if (out.count(needle) >= times) return true;
        // A program that has ended makes the wait fail at once instead of running out the time.
        if (p.state() == QProcess::NotRunning) return false;
        p.waitForReadyRead(100);
    }
    return false;
}

// One INI section for a meter on the loopback address; each field ends with CRLF so sections can
// be joined directly.
QByteArray tcpMeter(int index, const QByteArray& number, int address, int port) {
    return "[" + QByteArray::number(index) + "]\r\nDevNumber=" + number +
           "\r\nNetAddr=" + QByteArray::number(address) +
           "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" + QByteArray::number(port) +
           "\r\nNByte=50\r\nNPacket=100\r\nNRepeat=1\r\nChecked=1\r\n";
}

QByteArray listOf(const QList<QByteArray>& sections) {
    // Items is set to the number of sections, which are joined with no separator.
    return "[Main]\r\nItems=" + QByteArray::number(sections.size()) + "\r\n" + sections.join();
}

class Collector : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    void TearDown() override {
        for (auto& p : m_programs)
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        // Only the last 6000 bytes of the collected output are printed.
        if (HasFailure()) std::printf("%s\n", m_out.right(6000).constData());
    }
    // `stdoutFile`: standard output goes there instead of the pipe.
    QProcess& start(const QStringList& args, const QStringList& env = {},
                    const QString& stdoutFile = {}) {
        // unique_ptr keeps each QProcess at a fixed address as the vector grows, so references
        // returned by start stay valid.
        m_programs.push_back(std::make_unique<QProcess>());
        QProcess& p = *m_programs.back();
        if (!stdoutFile.isEmpty()) p.setStandardOutputFile(stdoutFile);
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // Without these the child could talk to the test runner's own service manager or journal;
        // tests that need them pass them in env.
        e.remove(QStringLiteral("NOTIFY_SOCKET"));
        e.remove(QStringLiteral("JOURNAL_STREAM"));
        // Split at the first '=', so a value that itself contains '=' is kept whole.
        for (const QString& kv : env) e.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
        p.setProcessEnvironment(e);
        // Every run gets the fixture's folder, so processes started by one test share one folder.
        p.start(kProgram, args + QStringList{"--folder", m_dir.path()});
        EXPECT_TRUE(p.waitForStarted(10000));
        return p;
    }
    QProcess& startHeadless() { return start({"--headless"}); }
    // Sends the signal straight to the child's pid.
    void signal(QProcess& p, int number) { ::kill(pid_t(p.processId()), number); }
    void write(const QString& name, const QByteArray& bytes) {
        ASSERT_TRUE(writeAll(m_dir.filePath(name), bytes));
    }

    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_programs;
    QByteArray m_out;
};

TEST_F(Collector, aSecondCollectorOnTheFolderIsRefusedUntilTheFirstIsGone) {
    QProcess& first = startHeadless();
    ASSERT_TRUE(waitForOutput(first, m_out, "Ulm12DB v0.68"));

    QProcess& second = startHeadless();
    // The second process must exit with code 1, name the first's pid in its error output and never
    // print the startup banner.
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 1);
    const QString why = QString::fromUtf8(second.readAllStandardError());
    EXPECT_TRUE(why.contains(QStringLiteral("процесс ") + QString::number(first.processId())))
        << why.toStdString();
    EXPECT_FALSE(second.readAllStandardOutput().contains("Ulm12DB v0.68"));

    // Killed without a chance to clean up: the system has released the lock.
    signal(first, SIGKILL);
    ASSERT_TRUE(first.waitForFinished(10000));
    QProcess& third = startHeadless();
    QByteArray out;
    ASSERT_TRUE(waitForOutput(third, out, "Ulm12DB v0.68"));
    // SIGTERM is a normal stop: exit code 0.
    signal(third, SIGTERM);
    ASSERT_TRUE(third.waitForFinished(30000));
    EXPECT_EQ(third.exitCode(), 0);
}

TEST_F(Collector, aListEditedByHandWhileItRunsIsKeptAtStop) {
    // Nothing listens on port 1: turns fail at once, polling goes on.
    const QByteArray list = listOf({tcpMeter(1, "1001", 1, 1)});
    write("devices.lst", list);
    write("ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\n");
    QProcess& p = startHeadless();
    ASSERT_TRUE(waitForOutput(p, m_out, "-= Запуск опроса приборов =-"));
    const QByteArray edited = listOf({tcpMeter(1, "1001", 1, 1), tcpMeter(2, "1002", 2, 1)});
    // Written while polling runs; at SIGTERM the program has no changes of its own, so the
    // operator's bytes must survive and no .new appear.
    write("devices.lst", edited);
    signal(p, SIGTERM);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(readAll(m_dir.filePath("devices.lst")), edited);
    EXPECT_FALSE(QFile::exists(m_dir.filePath("devices.lst.new")));
}

// The parameter is ParallelLines; the two meters sit on two converters (two lines).
class Reload : public Collector, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        Collector::SetUp();
        for (std::uint8_t a : {1, 2}) {
            sim::LineConfig line;
            sim::MeterConfig m;
            m.address = a;
            m.historyHours = 4;
            line.meters.push_back(m);
            std::string error;
            ASSERT_TRUE(m_sim.addLine(line, &error)) << error;
        }
        m_port = m_sim.tcpPort(0);
        m_port2 = m_sim.tcpPort(1);
        write("ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\nParallelLines=" +
                                 QByteArray::number(GetParam()) + "\r\n");
    }
    void TearDown() override {
        // The collector processes are stopped before the simulator.
        Collector::TearDown();
        m_sim.stop();
    }
    sim::Simulator m_sim;
    int m_port = 0;
    int m_port2 = 0;
};

TEST_P(Reload, aMeterAddedIsPolledAndADamagedListLeavesTheRunningOne) {
    write("devices.lst", listOf({tcpMeter(1, "1001", 1, m_port)}));
    QProcess& p = startHeadless();
    const QByteArray done1 = "(1001): Чтение данных успешно завершено";
    const QByteArray done2 = "(1002): Чтение данных успешно завершено";
    ASSERT_TRUE(waitForOutput(p, m_out, done1));

    // A meter added: polled from the next cycle, after the turn under way has ended.
    const QByteArray two =
        listOf({tcpMeter(1, "1001", 1, m_port), tcpMeter(2, "1002", 2, m_port2)});
    write("devices.lst", two);
    // SIGHUP rereads the settings and device list without stopping; the second meter must finish a
    // turn and the turn under way must not end as interrupted.
    signal(p, SIGHUP);
    ASSERT_TRUE(waitForOutput(p, m_out, done2));
    EXPECT_TRUE(m_out.contains("Настройки и список приборов перечитаны, приборов в списке: 2"));
    EXPECT_FALSE(m_out.contains("Прервано пользователем"));
    EXPECT_EQ(p.state(), QProcess::Running);

    // A list cut after a gap: said with its reason, and both meters are polled on.
    const QByteArray damaged =
        "[Main]\r\nItems=2\r\n" + tcpMeter(1, "1001", 1, m_port) + tcpMeter(3, "1003", 2, m_port2);
    write("devices.lst", damaged);
    signal(p, SIGHUP);
    ASSERT_TRUE(waitForOutput(p, m_out, "не перечитан, опрос продолжается по прежнему списку"));
    const QString said = QString::fromUtf8(m_out.mid(m_out.lastIndexOf("не перечитан")));
    // The first line of the report must name section [3] as the reason.
    EXPECT_TRUE(said.section(u'\n', 0, 0).contains(QStringLiteral("[3]")))
        << said.section(u'\n', 0, 0).toStdString();
    const int polledBefore = int(m_out.count(done2));
    // One more finished turn of meter 1002 than seen so far shows polling went on with the
    // previous list.
    ASSERT_TRUE(waitForOutput(p, m_out, done2, polledBefore + 1));

    signal(p, SIGTERM);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    // The operator's file, damaged as it is, is theirs: never written over.
    EXPECT_EQ(readAll(m_dir.filePath("devices.lst")), damaged);
}

INSTANTIATE_TEST_SUITE_P(ParallelLines, Reload, ::testing::Values(1, 2),
                         [](const auto& row) { return "lines" + std::to_string(row.param); });

// Under the journal: a meter that answers again after link errors is a notice of its own, while
// the lines of every turn stay at info.
TEST_F(Collector, aMeterBackIsANoticeAndTheTurnsAreInfo) {
    quint16 port = 0;
    {
        // Listening and closing at scope end yields a port that is free, with nothing listening
        // until the simulator takes it.
        QTcpServer probe;  // a free port, closed again: nothing listens there for now
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    write("devices.lst", listOf({tcpMeter(1, "1001", 1, port)}));
    write("ulm12db.ini", "[Main]\r\nQueryTimeout=0\r\n");
    const QString out = m_dir.filePath("stdout.txt");
    write("stdout.txt", "");
    // JOURNAL_STREAM is set to the device and inode of the file standard output goes to, which
    // tells the program its output is the journal, so it prefixes lines with a <priority> marker.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(out).constData(), &st), 0);
    const QString stream =
        QStringLiteral("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino));
    QProcess& p = start({"--headless"}, {"JOURNAL_STREAM=" + stream}, out);
    // Output goes to a file, not the pipe, so this polls the file every 100 ms up to 600 times.
    auto waitForFile = [&](const QByteArray& needle) {
        for (int i = 0; i < 600; ++i) {
            if (readAll(out).contains(needle)) return true;
            QThread::msleep(100);
        }
        return false;
    };
    // First a link error while nothing listens, so the later answer is a meter coming back.
    ASSERT_TRUE(waitForFile("(1001): Ошибка"));

    sim::Simulator sim;
    sim::LineConfig line;
    // The simulator listens on the same port, so the meter starts answering.
    line.tcpPort = port;
    sim::MeterConfig m;
    m.address = 1;
    m.historyHours = 4;
    line.meters.push_back(m);
    std::string error;
    ASSERT_TRUE(sim.addLine(line, &error)) << error;
    ASSERT_TRUE(waitForFile("Запись статистики в БД успешно завершена"));
    signal(p, SIGTERM);
    ASSERT_TRUE(p.waitForFinished(30000));
    sim.stop();

    m_out = readAll(out);
    const QList<QByteArray> lines = m_out.split('\n');
    // Returns the first three bytes of the first line holding the text, such as "<5>", or "none".
    auto priorityOf = [&](const QByteArray& text) {
        for (const QByteArray& l : lines)
            if (l.contains(text)) return l.left(3);
        return QByteArray("none");
    };
    EXPECT_EQ(priorityOf("(1001): Связь с прибором восстановлена"), "<5>");
    EXPECT_EQ(priorityOf("-= Запуск опроса приборов =-"), "<5>");
    EXPECT_EQ(priorityOf("-= Останов опроса приборов =-"), "<5>");
    EXPECT_EQ(priorityOf("Запись статистики в БД"), "<6>");
    EXPECT_EQ(priorityOf("(1001): Ошибка"), "<3>");
}

TEST_F(Collector, theWindowEndsWithItsCloseSequenceOnSighupAndTellsTheServiceManager) {
    NotifySocket notify(m_dir.filePath("notify"));
    ASSERT_TRUE(notify.bound());
    // No --headless and the offscreen platform: the program runs its window, and NOTIFY_SOCKET
    // points at the test's socket.
    QProcess& p = start({}, {"QT_QPA_PLATFORM=offscreen",
                             "NOTIFY_SOCKET=" + QString::fromLocal8Bit(notify.path())});
    QByteArray seen;
    ASSERT_TRUE(notify.waitFor("READY=1", 60000, &seen)) << seen.constData();
    // In window mode SIGHUP ends the program: STOPPING=1 must follow READY=1, then a normal exit
    // with code 0 and one saved log.
    signal(p, SIGHUP);
    EXPECT_TRUE(notify.waitFor("STOPPING=1", 60000, &seen)) << seen.constData();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    EXPECT_EQ(savedLogFiles(m_dir.path()).size(), 1);
}

TEST_F(Collector, aReportWhoseMeterCannotBeReadIsSavedAndTheJobFails) {
    {
        // The database is opened in a scope so it is closed before the program opens the same
        // file.
        Database db;
        ASSERT_TRUE(db.open(m_dir.filePath("base.mdb")));
        db.ExecuteStatement(schema::CreateDailyTable("C1"));
        for (int d = 1; d <= 5; ++d)
            db.ExecuteStatement(
                QStringLiteral("INSERT INTO `C1_D` (StatDate, Vplus) VALUES (%1, %2)")
                    .arg(46081 + d)
                    .arg(d));
    }
    // Nothing listens on port 1 of the loopback address.
    write("devices.lst", listOf({tcpMeter(1, "C1", 1, 1)}));
    // Nothing answers for meter C1, so the report is saved without header data and the run still
    // exits with 1.
    QProcess& p = start(
        {"--report", "daily", "--device", "C1", "--from", "02.03.2026", "--to", "04.03.2026"});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1) << err.toStdString();
    // Standard output holds the saved report's path, which must end in .xlsx and exist.
    const QString saved = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    EXPECT_TRUE(saved.endsWith(".xlsx") && QFile::exists(saved)) << saved.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("! ")) &&
                err.contains(QStringLiteral("Не удалось прочитать данные шапки отчета из приборов "
                                            "(отчеты сохранены без них): C1")))
        << err.toStdString();
}

}  // namespace
