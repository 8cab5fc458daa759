#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/Cp1251.h"

// Runs the real program in headless mode.
namespace {

const QString kProgram = QStringLiteral(ULM_BINARY_DIR "/ulm12db");

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Starts the program headless in `folder`, waits for its start line, then sends SIGTERM.
QByteArray runUntilTerminated(const QString& folder, int* exitCode) {
    QProcess p;
    p.start(kProgram, {"--headless", "--folder", folder});
    EXPECT_TRUE(p.waitForStarted(10000));
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains("Ulm12DB v0.68"); ++i) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    p.terminate();
    EXPECT_TRUE(p.waitForFinished(10000));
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
    EXPECT_EQ(readAll(dir.filePath("devices.lst")), QByteArray("\r\n[Main]\r\nItems=0\r\n"));
    EXPECT_FALSE(QFile::exists(dir.filePath("devices.lst.bak")));
    const QStringList logs = QDir(dir.filePath("Logs")).entryList({"logfile-*.txt"});
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(cp1251::decode(readAll(dir.filePath("Logs/" + logs[0])))
                    .contains(QStringLiteral("Запуск Ulm12DB v0.68")));

    // A second run keeps the first run's list as the backup and packs the devices.
    QFile f(dir.filePath("devices.lst"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Main]\r\nItems=2\r\n[1]\r\nDevNumber=A\r\n[2]\r\nDevNumber=B\r\nChecked=0\r\n");
    f.close();
    const QByteArray before = readAll(dir.filePath("devices.lst"));
    runUntilTerminated(dir.path(), &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readAll(dir.filePath("devices.lst.bak")), before);
    const QByteArray after = readAll(dir.filePath("devices.lst"));
    EXPECT_TRUE(after.startsWith("[1]\r\n\r\nDevName=\r\nDevNumber=A\r\n"));
    EXPECT_TRUE(after.contains("DevNumber=B\r\n"));
    EXPECT_TRUE(after.contains("SkipStat=0\r\nChecked=0\r\n\r\n\r\n[Main]\r\nItems=2\r\n"));
}

TEST(StartupCloseTest, databaseThatCannotBeOpenedEndsWithTheMessage) {
    QTemporaryDir dir;
    QFile f(dir.filePath("base.mdb"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(8192, 'j'));
    f.close();
    QProcess p;
    p.start(kProgram, {"--headless", "--folder", dir.path()});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()).trimmed(),
              QStringLiteral("Невозможно открыть базу данных ") + dir.filePath("base.mdb"));
    EXPECT_FALSE(QFile::exists(dir.filePath("devices.lst")));  // nothing saved
}

}  // namespace
