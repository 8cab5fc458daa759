/*
 * Tests reading and writing the device list file through the devicelist functions and DeviceTable.
 * DeviceListBytes turns a table into CRLF text sections that end with a [Main] section holding
 * Items. LoadDeviceList fills a table from such a file and can fill a LoadReport with problems.
 * SaveDeviceList writes the file and keeps the previous one as .bak. fillTwoDevices builds the
 * reference table that must match a fixture byte for byte; other tests cover defaults, masked
 * values, the 512-slot limit, missing, garbage and unreadable files, and refused writes.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/Cp1251.h"
#include "devices/DeviceListFile.h"
#include "devices/DeviceTable.h"

namespace {

// Gives an empty array when the file cannot be opened, so a missing file makes the comparison fail
// instead of stopping the test here.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE in a void helper only leaves the helper: the failure is recorded but the calling
// test goes on.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The two devices of fixtures/devices_two.lst, placed in slots 0 and 2 so that saving packs them.
void fillTwoDevices(DeviceTable& table) {
    // Fields left unset keep their TDevItem defaults; LastQuery and Status are set so the load
    // test can show they are not restored.
    TDevItem a;
    a.InUse = true;
    a.Checked = true;
    a.DevName = QStringLiteral("УЛМ-12.03С");
    a.DevNumber = QStringLiteral("1001");
    a.DevInfo = QStringLiteral("Насосная №2");
    a.NetAddr = 1;
    a.ConnType = 2;
    a.ComPort = 1;
    a.BaudRate = 9600;
    a.Tone = true;
    a.SockIP = QStringLiteral("127.0.0.1");
    a.SockPort = 10001;
    a.NByte = 100;
    a.NPacket = 150;
    a.NRepeat = 10;
    a.LastQuery = 45000.5;
    a.Status = StatusNormal;
    table.FillSlot(0, a);

    // Sets each boolean key to the other value from device a, and leaves DevInfo, SockIP and
    // LastQuery at their defaults.
    TDevItem b;
    b.InUse = true;
    b.Checked = false;
    b.SkipStat = true;
    b.DevName = QStringLiteral("УЛМ-12.03С");
    b.DevNumber = QStringLiteral("12 34");
    b.NetAddr = 44;
    b.ConnType = 1;
    b.ComPort = 3;
    b.BaudRate = 19200;
    b.PhoneNo = QStringLiteral("84951234567");
    b.InitStr = QStringLiteral("AT&F");
    b.Tone = false;
    b.SockPort = 1;
    b.NByte = 400;
    b.NPacket = 1500;
    b.NRepeat = 5;
    // Slot 1 stays free, so the save has to pack slot 2 into the second section and FindFreeSlot
    // later returns 1.
    table.FillSlot(2, b);
}

TEST(DeviceListFileTest, writesTheFileByteForByteWithUsedSlotsPacked) {
    DeviceTable table;
    fillTwoDevices(table);
    EXPECT_EQ(devicelist::DeviceListBytes(table), readAll(ULM_FIXTURES "/devices_two.lst"));
}

TEST(DeviceListFileTest, emptyTableWritesOnlyMain) {
    DeviceTable table;
    // The file starts with a CRLF even with no device sections, so [Main] is always preceded by a
    // blank line.
    EXPECT_EQ(devicelist::DeviceListBytes(table), QByteArray("\r\n[Main]\r\nItems=0\r\n"));
}

TEST(DeviceListFileTest, loadRestoresConfigurationButNotRuntimeFields) {
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    // Works on a copy, so the expected bytes at 94 come from the same file that was loaded.
    QFile::copy(ULM_FIXTURES "/devices_two.lst", path);
    DeviceTable table;
    ASSERT_TRUE(devicelist::LoadDeviceList(table, path));
    EXPECT_EQ(table.UsedCount(), 2);
    EXPECT_EQ(table[0].DevNumber, QStringLiteral("1001"));
    EXPECT_EQ(table[0].DevInfo, QStringLiteral("Насосная №2"));
    EXPECT_EQ(table[0].LastQuery, 0);  // written, never read back
    // The saved StatusNormal is not kept: every loaded device starts as StatusWaiting.
    EXPECT_EQ(table[0].Status, StatusWaiting);
    EXPECT_EQ(table[1].DevNumber, QStringLiteral("12 34"));
    EXPECT_FALSE(table[1].Checked);
    EXPECT_TRUE(table[1].SkipStat);
    EXPECT_FALSE(table[1].Tone);
    // Saving what was loaded gives the same file again, apart from LastQuery.
    QByteArray expected = readAll(path);
    // LastQuery 45000.5 was saved as " 4.50005000000000E+0004"; after the load it is 0, so the
    // resaved file differs only in that value, written in the same padded form.
    expected.replace(" 4.50005000000000E+0004", " 0.00000000000000E+0000");
    EXPECT_EQ(devicelist::DeviceListBytes(table), expected);
}

TEST(DeviceListFileTest, defaultsAndLowBits) {
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    // Four sections, each testing one fallback: missing keys, values too wide for their field, a
    // section with no keys, and text that is not a number.
    writeAll(
        path,
        cp1251::encode(QStringLiteral(
            "[Main]\r\nItems=4\r\n[1]\r\nDevNumber=7\r\n[2]\r\nNetAddr=300\r\nSockPort=65537\r\n"
            "ComPort=257\r\n[3]\r\n[4]\r\nNByte=abc\r\nChecked=0\r\nTone=0\r\nSkipStat=5\r\n")));
    DeviceTable table;
    ASSERT_TRUE(devicelist::LoadDeviceList(table, path));
    const std::vector<std::pair<const char*, bool>> cases = {
        {"section with only DevNumber: ComPort 1", table[0].ComPort == 1},
        {"BaudRate 9600", table[0].BaudRate == 9600},
        {"SockPort 10001", table[0].SockPort == 10001},
        {"NByte 100, NPacket 200, NRepeat 3",
         table[0].NByte == 100 && table[0].NPacket == 200 && table[0].NRepeat == 3},
        {"Tone and Checked true, SkipStat false",
         table[0].Tone && table[0].Checked && !table[0].SkipStat},
        {"NetAddr 300 -> 44", table[1].NetAddr == 44},
        {"SockPort 65537 -> 1", table[1].SockPort == 1},
        {"ComPort 257 -> 1", table[1].ComPort == 1},
        {"section without keys: used slot with defaults",
         table[2].InUse && table[2].DevNumber.isEmpty() && table[2].NRepeat == 3},
        {"not a number takes the default", table[3].NByte == 100},
        {"booleans", !table[3].Checked && !table[3].Tone && table[3].SkipStat},
    };
    // The loop labels each failed case with its text. The wide values keep only their low bits:
    // NetAddr 300 becomes 300 − 256 = 44, ComPort 257 becomes 1, and SockPort 65537 becomes 65537
    // − 65536 = 1. SkipStat=5 reads as true.
    for (const auto& [what, ok] : cases) EXPECT_TRUE(ok) << what;
}

// There are 600 sections but the table has 512 slots. Sections [1]..[512] fill slots 0..511 in
// order, so slot 511 holds D512.
TEST(DeviceListFileTest, itemsOutOfRange) {
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    QByteArray big = "[Main]\r\nItems=600\r\n";
    for (int k = 1; k <= 600; ++k)
        big += "[" + QByteArray::number(k) + "]\r\nDevNumber=D" + QByteArray::number(k) + "\r\n";
    writeAll(path, big);
    DeviceTable table;
    ASSERT_TRUE(devicelist::LoadDeviceList(table, path));
    EXPECT_EQ(table.UsedCount(), 512);
    EXPECT_EQ(table[511].DevNumber, QStringLiteral("D512"));
    // The sections the table cannot take stay in the file at the next save.
    EXPECT_EQ(table.setAside().size(), 88u);
    // The 88 sections that were set aside are written after the table's sections, with every key
    // filled in with its default. [Main] keeps Items=600, so it counts them too.
    EXPECT_TRUE(
        devicelist::DeviceListBytes(table).endsWith("DevNumber=D600\r\nDevInfo=\r\n"
                                                    "NetAddr=0\r\nConnType=0\r\nComPort=1\r\n"
                                                    "BaudRate=9600\r\nPhoneNo=\r\nInitStr=\r\n"
                                                    "Tone=1\r\nSockIP=\r\nSockPort=10001\r\n"
                                                    "NByte=100\r\nNPacket=200\r\nNRepeat=3\r\n"
                                                    "LastQuery= 0.00000000000000E+0000\r\n"
                                                    "SkipStat=0\r\nChecked=1\r\n\r\n"
                                                    "\r\n[Main]\r\nItems=600\r\n"));
}

// A failed load returns false and leaves both devices already in the table.
TEST(DeviceListFileTest, missingFileLeavesTheTable) {
    QTemporaryDir dir;
    DeviceTable table;
    fillTwoDevices(table);
    EXPECT_FALSE(devicelist::LoadDeviceList(table, dir.filePath("devices.lst")));
    EXPECT_EQ(table.UsedCount(), 2);
}

TEST(DeviceListFileTest, garbageFileLoadsWithoutCrash) {
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    QByteArray junk = "[Main]\r\nItems=512\r\n";
    // Deterministic pseudo-random bytes: the same 300000-byte junk on every run.
    for (unsigned i = 0; i < 300000; ++i) junk.append(char((i * 31337u + 17u) % 256u));
    writeAll(path, junk);
    DeviceTable table;
    devicelist::LoadReport report;
    // Garbage still counts as a successful load. The report's loaded count must match the number
    // of used slots, and at least one problem must be listed.
    EXPECT_TRUE(devicelist::LoadDeviceList(table, path, &report));
    // Items alone makes no devices: only sections that are there are loaded.
    EXPECT_EQ(table.UsedCount(), report.loaded);
    EXPECT_FALSE(report.problems.isEmpty());
}

// Three saves in a row: after each one, .bak holds what the file contained just before.
TEST(DeviceListFileTest, saveKeepsOneBackupGeneration) {
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    DeviceTable table;
    QString error;
    ASSERT_TRUE(devicelist::SaveDeviceList(table, path, &error)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(path + ".bak"));  // nothing to keep at the first save
    const QByteArray first = readAll(path);

    fillTwoDevices(table);
    ASSERT_TRUE(devicelist::SaveDeviceList(table, path, &error));
    EXPECT_EQ(readAll(path + ".bak"), first);
    const QByteArray second = readAll(path);

    // Freeing slot 0 drops device 1001 from the next save, while device "12 34" stays.
    table.FreeSlot(0);
    ASSERT_TRUE(devicelist::SaveDeviceList(table, path, &error));
    EXPECT_EQ(readAll(path + ".bak"), second);
    EXPECT_TRUE(readAll(path).contains("DevNumber=12 34"));
    EXPECT_FALSE(readAll(path).contains("DevNumber=1001"));
    // Only devices.lst and devices.lst.bak are left.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);  // no temporary file left
}

TEST(DeviceListFileTest, unwritableFolderIsReported) {
    DeviceTable table;
    QString error;
    // Saving into a folder that does not exist must fail and must fill in the error text.
    EXPECT_FALSE(devicelist::SaveDeviceList(table, "/nonexistent-folder/devices.lst", &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(DeviceListFileTest, failedSaveKeepsTheOldList) {
    QTemporaryDir dir;
    const QString sub = dir.filePath("ro");
    QDir().mkpath(sub);
    const QString path = sub + "/devices.lst";
    writeAll(path, "\r\n[Main]\r\nItems=0\r\n");
    // With only read and search rights on the folder, no file can be created or renamed inside it.
    QFile::setPermissions(sub, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // The check is made after the chmod, so the test is skipped when the process ignores
    // permissions.
    if (QFileInfo(sub).isWritable()) GTEST_SKIP() << "running with rights that ignore permissions";
    DeviceTable table;
    fillTwoDevices(table);
    QString error;
    EXPECT_FALSE(devicelist::SaveDeviceList(table, path, &error));
    EXPECT_FALSE(error.isEmpty());
    // The failed save must leave the old list unchanged, byte for byte.
    EXPECT_EQ(readAll(path), QByteArray("\r\n[Main]\r\nItems=0\r\n"));
    // Gives write rights back so QTemporaryDir can remove the folder. No ASSERT comes before this
    // line, so it always runs.
    QFile::setPermissions(sub,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A list that cannot be read is said at the load and never replaced by a save.
TEST(DeviceListFileTest, unreadableListIsSaidAndNeverReplaced) {
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    writeAll(path, "[1]\r\nDevNumber=7\r\n\r\n[Main]\r\nItems=1\r\n");
    // Write-only permission makes the file unreadable but leaves it in place.
    QFile::setPermissions(path, QFileDevice::WriteOwner);
    if (QFile f(path); f.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "running with rights that ignore permissions";
    DeviceTable table;
    devicelist::LoadReport report;
    // The load still returns true, loads no devices and lists exactly one problem about the
    // unreadable file.
    EXPECT_TRUE(devicelist::LoadDeviceList(table, path, &report));
    EXPECT_EQ(table.UsedCount(), 0);
    ASSERT_EQ(report.problems.size(), 1);
    EXPECT_TRUE(report.problems[0].contains(QStringLiteral("файл не читается")))
        << report.problems[0].toStdString();
    QString error;
    // The save is refused, so the list that could not be read is not overwritten by an empty
    // table.
    EXPECT_FALSE(devicelist::SaveDeviceList(table, path, &error));
    EXPECT_FALSE(error.isEmpty());
    // Gives read rights back so readAll can prove the content is unchanged.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(readAll(path), QByteArray("[1]\r\nDevNumber=7\r\n\r\n[Main]\r\nItems=1\r\n"));
}

TEST(DeviceTableTest, freeSlotIsLowestAndGenerationsChange) {
    DeviceTable table;
    fillTwoDevices(table);
    // FindFreeSlot returns the lowest free index: 1 while slots 0 and 2 are used, then 0 once slot
    // 0 is freed.
    EXPECT_EQ(table.FindFreeSlot(), 1);
    const auto g = table.generation(0);
    table.FreeSlot(0);
    // Freeing a slot changes its generation value.
    EXPECT_NE(table.generation(0), g);
    EXPECT_EQ(table.FindFreeSlot(), 0);
    EXPECT_EQ(StatusText(StatusLinkError), QStringLiteral("Ошибка связи"));
    // Status 6 has no text, so StatusText returns an empty string.
    EXPECT_EQ(StatusText(6), QString());
}

}  // namespace
