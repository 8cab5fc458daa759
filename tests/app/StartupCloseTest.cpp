/*
 * Starts the built ulm12db executable as a separate process, mostly with --headless and --folder
 * pointing at a temporary directory, and checks its exit code, its standard output and error, and
 * the files it leaves behind. runUntilTerminated and the parameterised test both wait for the
 * start line on standard output before ending the process with terminate(), because the close,
 * where devices.lst, its .bak and the log are written, only follows a finished start-up. The
 * DamagedInput cases prepare a folder with a broken settings file, device list or database and
 * state the exit code, the text expected and the device sections left after the run. The
 * failed-close tests make the final writes fail, by a folder in the list's place or by a full
 * small file system.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "FileBytes.h"
#include "SmallFileSystem.h"
#include "core/Cp1251.h"

// Runs the real program in headless mode.
namespace {

// ULM_BINARY_DIR comes from the build as a string literal, so the path is joined at compile time.
const QString kProgram = QStringLiteral(ULM_BINARY_DIR "/ulm12db");

// Starts the program headless in `folder`, waits for its start line, then sends SIGTERM.
QByteArray runUntilTerminated(const QString& folder, int* exitCode) {
    QProcess p;
    p.start(kProgram, {"--headless", "--folder", folder});
    EXPECT_TRUE(p.waitForStarted(10000));
    QByteArray out;
    // At most 100 waits of 100 ms, about ten seconds, for the start line; output read early is
    // kept so the returned text holds the whole run.
    for (int i = 0; i < 100 && !out.contains("Ulm12DB v0.68"); ++i) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    // On Unix terminate() sends SIGTERM; the exit code the program returns for it is what callers
    // check, 0 for a normal close.
    p.terminate();
    EXPECT_TRUE(p.waitForFinished(10000));
    // Whatever was printed during shutdown arrives only now.
    out += p.readAllStandardOutput();
    *exitCode = p.exitCode();
    return out;
}

TEST(StartupCloseTest, versionAndHelp) {
    QProcess p;
    p.start(kProgram, {"--version"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.readAllStandardOutput(), QByteArray("Ulm12DB v0.68\n"));
    EXPECT_EQ(p.exitCode(), 0);
    // An unknown option ends the program with exit code 2, apart from the 1 used for start-up and
    // close failures.
    p.start(kProgram, {"--bogus"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
}

TEST(StartupCloseTest, headlessTermWritesDeviceListWithBackup) {
    QTemporaryDir dir;
    int code = -1;
    const QByteArray out = runUntilTerminated(dir.path(), &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(out.contains("    1 i ")) << out.constData();
    EXPECT_TRUE(QDir(dir.filePath("Logs")).exists());
    EXPECT_TRUE(QDir(dir.filePath("Reports")).exists());
    // A fresh folder gives an empty list, and no .bak because there was no earlier list to keep.
    EXPECT_EQ(readAll(dir.filePath("devices.lst")), QByteArray("\r\n[Main]\r\nItems=0\r\n"));
    EXPECT_FALSE(QFile::exists(dir.filePath("devices.lst.bak")));
    const QStringList logs = QDir(dir.filePath("Logs")).entryList({"logfile-*.txt"});
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(cp1251::decode(readAll(dir.filePath("Logs/" + logs[0])))
                    .contains(QStringLiteral("Запуск Ulm12DB v0.68")));

    // A second run keeps the first run's list as the backup and packs the devices.
    QFile f(dir.filePath("devices.lst"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A hand-written list with [Main] first and a second, unchecked device, unlike the layout the
    // program writes.
    f.write("[Main]\r\nItems=2\r\n[1]\r\nDevNumber=A\r\n[2]\r\nDevNumber=B\r\nChecked=0\r\n");
    f.close();
    const QByteArray before = readAll(dir.filePath("devices.lst"));
    runUntilTerminated(dir.path(), &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readAll(dir.filePath("devices.lst.bak")), before);
    const QByteArray after = readAll(dir.filePath("devices.lst"));
    // The rewritten list puts the device sections first, each with a blank line after its header
    // and fields such as DevName that the input lacked, and [Main] last.
    EXPECT_TRUE(after.startsWith("[1]\r\n\r\nDevName=\r\nDevNumber=A\r\n"));
    EXPECT_TRUE(after.contains("DevNumber=B\r\n"));
    EXPECT_TRUE(after.contains("SkipStat=0\r\nChecked=0\r\n\r\n\r\n[Main]\r\nItems=2\r\n"));
}

TEST(StartupCloseTest, databaseThatCannotBeOpenedEndsWithTheMessage) {
    QTemporaryDir dir;
    QFile f(dir.filePath("base.mdb"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // 8192 bytes of one letter: not a database the engine can open, so start-up must stop with
    // exit code 1.
    f.write(QByteArray(8192, 'j'));
    f.close();
    QProcess p;
    p.start(kProgram, {"--headless", "--folder", dir.path()});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 1);
    // Only the first line of standard error is compared; it ends with the full path of the
    // database file.
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()).section(u'\n', 0, 0),
              QStringLiteral("Невозможно открыть базу данных ") + dir.filePath("base.mdb"));
    EXPECT_FALSE(QFile::exists(dir.filePath("devices.lst")));             // nothing saved
    EXPECT_EQ(readAll(dir.filePath("base.mdb")), QByteArray(8192, 'j'));  // nor written
}

// True only if the file opened and every byte was written; a short write counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Three unchecked devices N1 to N3 in the layout the program writes itself: sections first, [Main]
// with Items=3 last.
QByteArray threeDevices() {
    QByteArray out;
    for (int k = 1; k <= 3; ++k)
        out += "[" + QByteArray::number(k) + "]\r\n\r\nDevNumber=N" + QByteArray::number(k) +
               "\r\nChecked=0\r\n\r\n";
    return out + "\r\n[Main]\r\nItems=3\r\n";
}

// Damaged start-up inputs and what the headless program makes of each.
struct DamagedInput {
    const char* name;
    std::function<void(const QString& folder)> arrange;
    int exitCode;
    QString saysOnOutput;  // on standard output (the log) or, for exit 1, standard error
    int devicesAfter;  // device sections in devices.lst after the run; -1: not written (the list
                       // and the absence of its .bak as they were)
};

class DamagedStartupTest : public testing::TestWithParam<DamagedInput> {};

TEST_P(DamagedStartupTest, startsWithWhatIsSoundAndSaysWhatIsNot) {
    const DamagedInput& c = GetParam();
    QTemporaryDir dir;
    c.arrange(dir.path());
    const bool listBefore = QFile::exists(dir.filePath("devices.lst"));
    const QByteArray bytesBefore = readAll(dir.filePath("devices.lst"));
    QProcess p;
    p.start(kProgram, {"--headless", "--folder", dir.path()});
    ASSERT_TRUE(p.waitForStarted(10000));
    QByteArray out;
    // The loop also ends as soon as the process exits by itself, which the exit-1 cases do before
    // any start line.
    for (int i = 0; i < 100 && !out.contains("Ulm12DB v0.68") && p.state() == QProcess::Running;
         ++i) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    // Only a program still running is terminated; one that already stopped keeps its own exit
    // code.
    if (p.state() == QProcess::Running) p.terminate();
    if (p.state() != QProcess::NotRunning) ASSERT_TRUE(p.waitForFinished(10000));
    out += p.readAllStandardOutput();
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), c.exitCode) << err.toStdString();
    // With exit code 0 the messages are in the log on standard output; otherwise the failure text
    // is on standard error.
    const QString said = c.exitCode == 0 ? QString::fromUtf8(out) : err;
    EXPECT_TRUE(said.contains(c.saysOnOutput)) << said.toStdString();
    const QByteArray list = readAll(dir.filePath("devices.lst"));
    // For runs that must not write the list, the file's existence and bytes are compared with
    // those captured before the run, and no .bak may appear.
    if (c.devicesAfter < 0) {
        EXPECT_EQ(QFile::exists(dir.filePath("devices.lst")), listBefore);
        EXPECT_EQ(list, bytesBefore);
        EXPECT_FALSE(QFile::exists(dir.filePath("devices.lst.bak")));
    } else
        EXPECT_EQ(list.count("DevNumber="), c.devicesAfter) << list.constData();
}

// The lambda at the end makes each case's name the test name's suffix, for example
// Startup/DamagedStartupTest.startsWithWhatIsSoundAndSaysWhatIsNot/databaseCut.
INSTANTIATE_TEST_SUITE_P(
    Startup, DamagedStartupTest,
    testing::Values(
        DamagedInput{"newFolder", [](const QString&) {}, 0,
                     QStringLiteral("создана новая пустая база данных"), 0},
        DamagedInput{"settingsAreGarbage",
                     [](const QString& d) {
                         QByteArray junk;
                         // 5000 arbitrary bytes from a fixed formula, not INI text; the program
                         // must still start and announce itself.
                         for (unsigned i = 0; i < 5000; ++i) junk.append(char((i * 7919u) % 256u));
                         writeFile(d + "/ulm12db.ini", junk);
                     },
                     0, QStringLiteral("Запуск Ulm12DB v0.68"), 0},
        DamagedInput{"listCutBeforeMain",
                     [](const QString& d) {
                         // Everything from the line break before [Main] on is cut off, so the
                         // three device sections remain but the Items count is gone.
                         writeFile(d + "/devices.lst",
                                   threeDevices().left(threeDevices().indexOf("\r\n[Main]")));
                     },
                     0, QStringLiteral("Список приборов поврежден, загружено приборов: 3"), 3},
        DamagedInput{"listWithHugeItems",
                     [](const QString& d) {
                         // Items claims 999999 devices while only three sections exist; the
                         // message reports the three that were loaded.
                         writeFile(d + "/devices.lst",
                                   QByteArray(threeDevices()).replace("Items=3", "Items=999999"));
                     },
                     0, QStringLiteral("загружено приборов: 3"), 3},
        DamagedInput{"listWithCaseTwins",
                     [](const QString& d) {
                         // The second device's number becomes n1, equal to N1 but for letter case;
                         // the message names it as not loaded.
                         writeFile(
                             d + "/devices.lst",
                             QByteArray(threeDevices()).replace("DevNumber=N2", "DevNumber=n1"));
                     },
                     0, QStringLiteral("(n1) не загружен"), 3},
        DamagedInput{"databaseEmpty",
                     [](const QString& d) {
                         writeFile(d + "/devices.lst", threeDevices());
                         // A zero-byte database file is replaced by a new empty database rather
                         // than refused.
                         writeFile(d + "/base.mdb", {});
                     },
                     0, QStringLiteral("пуст, создана новая пустая база данных"), 3},
        DamagedInput{"databaseCut",
                     [](const QString& d) {
                         writeFile(d + "/devices.lst", threeDevices());
                         // Four pages of 4096 bytes with the SQLite header, then 160 bytes cut
                         // from the end, 16224 bytes in all: a database file that ends short.
                         QByteArray page(4096 * 4, '\0');
                         page.replace(0, 16, QByteArray("SQLite format 3\0", 16));
                         writeFile(d + "/base.mdb", page.left(4096 * 4 - 160));
                     },
                     1, QStringLiteral("Невозможно открыть базу данных"), -1},
        DamagedInput{"databaseIsAnAccessFile",
                     [](const QString& d) {
                         writeFile(d + "/devices.lst", threeDevices());
                         QByteArray jet(4096, '\0');
                         // The first page carries the signature of another database format; the
                         // error must point the user at the --import-access option.
                         jet.replace(0, 19, QByteArray("\x00\x01\x00\x00Standard Jet DB", 19));
                         writeFile(d + "/base.mdb", jet);
                     },
                     1, QStringLiteral("--import-access"), -1}),
    [](const testing::TestParamInfo<DamagedInput>& info) { return std::string(info.param.name); });

// The close when devices.lst cannot be written: standard error, exit 1, the old list and its
// .bak untouched, the log saved where it can be.
TEST(FailedCloseTest, listThatIsAFolderKeepsTheLogAndExitsOne) {
    QTemporaryDir dir;
    // A directory named devices.lst: start-up succeeds, but writing the list at close cannot.
    QDir().mkpath(dir.filePath("devices.lst"));
    QProcess p;
    int code = -1;
    // Despite the failed list write, the log is still saved under Logs and the exit code becomes
    // 1.
    runUntilTerminated(dir.path(), &code);
    EXPECT_EQ(code, 1);
    const QStringList logs = QDir(dir.filePath("Logs")).entryList({"logfile-*.txt"});
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(cp1251::decode(readAll(dir.filePath("Logs/" + logs[0])))
                    .contains(QStringLiteral("Не удалось записать список приборов")));
}

TEST(FailedCloseTest, fullDiskAtCloseKeepsTheListAndTheDatabase) {
    QTemporaryDir outer;
    const QString dir = outer.filePath("small");
    SmallFileSystem small;
    // Mounting needs privileges; without them the test is skipped rather than failed.
    if (!small.mount(dir, 2048))
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    ASSERT_TRUE(writeFile(dir + "/devices.lst", threeDevices()));
    QProcess p;
    p.start(kProgram, {"--headless", "--folder", dir});
    ASSERT_TRUE(p.waitForStarted(10000));
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains("Ulm12DB v0.68"); ++i) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    // The disk is filled only after start-up, so the failures come at close, when the list, the
    // log and the database are written.
    SmallFileSystem::fill(dir);
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(10000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(err.contains(QStringLiteral("Не удалось записать список приборов")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Не удалось сохранить протокол"))) << err.toStdString();
    // The list stays exactly as written before the run and no .bak is created, so the failed write
    // loses nothing of the old list.
    EXPECT_EQ(readAll(dir + "/devices.lst"), threeDevices());
    EXPECT_FALSE(QFile::exists(dir + "/devices.lst.bak"));
    // Removing the filler frees space so sqlite3 can open and check the database.
    QFile::remove(dir + "/filler");
    // A file the engine cannot even open is the damage this looks for: any failure counts.
    QProcess check;
    // Runs the sqlite3 command-line tool; if it cannot be started, waitForFinished fails and the
    // assertion prints the process error.
    check.start("sqlite3", {dir + "/base.mdb", "PRAGMA integrity_check"});
    ASSERT_TRUE(check.waitForFinished(30000)) << "sqlite3: " << check.errorString().toStdString();
    EXPECT_EQ(check.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().constData();
    EXPECT_EQ(check.readAllStandardOutput().trimmed(), QByteArray("ok"));
}

}  // namespace
