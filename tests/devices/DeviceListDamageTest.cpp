/*
 * Tests loading and saving of devices.lst and the devicenumber rules. Damaged lists are written to
 * a temporary folder and loaded into a DeviceTable, and the LoadReport is checked for the count
 * loaded and for listed problems. Devices that get no slot are kept in setAside so the next save
 * writes them back. Each damaged case is then saved, loaded and saved again to show that neither
 * the list nor its .bak loses sections. Further tests cover which numbers are accepted, when case
 * or outer blanks make duplicates, and that a failed save keeps the old files and leaves no staged
 * file.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "FileBytes.h"
#include "SmallFileSystem.h"
#include "core/Cp1251.h"
#include "devices/DeviceListFile.h"
#include "devices/DeviceNumber.h"
#include "devices/DeviceTable.h"

// devices.lst cut, damaged or unwritable: the devices that are there are loaded, and no save
// ever leaves fewer devices in the file, or its .bak, than the operator left in the program.
namespace {

// Builds device sections from..to, each with a blank line after its header, DevNumber N plus its
// number and ComPort=2. No Main section is added; callers append it or leave it out.
QByteArray sections(int from, int to) {
    QByteArray out;
    for (int k = from; k <= to; ++k)
        out += "[" + QByteArray::number(k) + "]\r\n\r\nDevNumber=N" + QByteArray::number(k) +
               "\r\nComPort=2\r\n\r\n";
    return out;
}

// Counts device sections as lines that start with a bracket, leaving out Main. The CR left by
// splitting on LF does not affect the prefix test.
int sectionsIn(const QByteArray& bytes) {
    int n = 0;
    for (const QByteArray& line : bytes.split('\n'))
        if (line.startsWith('[') && !line.startsWith("[Main]")) ++n;
    return n;
}

// One damaged devices.lst and what loading it must produce.
struct DamagedList {
    const char* name;
    QByteArray bytes;
    int loaded;     // devices in the table
    int setAside;   // kept for the next save
    bool problems;  // the load says why
};

class DamagedListTest : public testing::TestWithParam<DamagedList> {};

TEST_P(DamagedListTest, loadsWhatIsThereAndSavesNoFewer) {
    const DamagedList& c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    ASSERT_TRUE(writeAll(path, c.bytes));
    DeviceTable table;
    devicelist::LoadReport report;
    // In every row, even the empty file, loading returns true; damage shows only in the report.
    ASSERT_TRUE(devicelist::LoadDeviceList(table, path, &report));
    EXPECT_EQ(table.UsedCount(), c.loaded);
    EXPECT_EQ(report.loaded, c.loaded);
    EXPECT_EQ(int(table.setAside().size()), c.setAside);
    EXPECT_EQ(!report.problems.isEmpty(), c.problems) << report.problems.join('\n').toStdString();
    // Each generated section has ComPort=2, so every loaded slot must carry it, which shows fields
    // other than the number were read.
    for (int i = 0; i < c.loaded; ++i) EXPECT_EQ(table[i].ComPort, 2) << "slot " << i;

    // Two runs in a row: neither the list nor its .bak ends up with fewer devices.
    const int before = sectionsIn(c.bytes);
    QString error;
    // After two save runs, with a fresh load in between, both the list and its .bak must hold at
    // least as many sections as the damaged original.
    ASSERT_TRUE(devicelist::SaveDeviceList(table, path, &error)) << error.toStdString();
    DeviceTable second;
    ASSERT_TRUE(devicelist::LoadDeviceList(second, path));
    ASSERT_TRUE(devicelist::SaveDeviceList(second, path, &error)) << error.toStdString();
    EXPECT_GE(sectionsIn(readAll(path)), before);
    EXPECT_GE(sectionsIn(readAll(path + ".bak")), before);
}

// A missing, negative, fractional, huge or too-small Items is reported, yet all three sections
// still load. A gap after section 2 loads 1 and 2 and sets 4 and 5 aside. 515 sections fill the
// 512 slots and set 3 aside. A file cut inside its last section still loads that section.
INSTANTIATE_TEST_SUITE_P(
    DeviceList, DamagedListTest,
    testing::Values(
        DamagedList{"sound", sections(1, 3) + "[Main]\r\nItems=3\r\n", 3, 0, false},
        DamagedList{"cutBeforeMain", sections(1, 3), 3, 0, true},
        DamagedList{"cutInsideTheLastSection",
                    sections(1, 2) + "[3]\r\n\r\nDevNumber=N3\r\nComPort=2", 3, 0, true},
        DamagedList{"itemsMissing", sections(1, 3) + "[Main]\r\n", 3, 0, true},
        DamagedList{"itemsNegative", sections(1, 3) + "[Main]\r\nItems=-3\r\n", 3, 0, true},
        DamagedList{"itemsFractional", sections(1, 3) + "[Main]\r\nItems=2.5\r\n", 3, 0, true},
        DamagedList{"itemsHuge", sections(1, 3) + "[Main]\r\nItems=999999\r\n", 3, 0, true},
        DamagedList{"itemsTooSmall", sections(1, 3) + "[Main]\r\nItems=1\r\n", 3, 0, true},
        DamagedList{"gapInTheNumbers", sections(1, 2) + sections(4, 5) + "[Main]\r\nItems=5\r\n", 2,
                    2, true},
        DamagedList{"moreThanTheTableHolds", sections(1, 515) + "[Main]\r\nItems=515\r\n", 512, 3,
                    true},
        DamagedList{"empty", QByteArray(), 0, 0, true}),
    [](const testing::TestParamInfo<DamagedList>& info) { return std::string(info.param.name); });

// Eleven awkward numbers are written as both DevNumber and DevInfo and then loaded back. Each
// number that Problem accepts must come back unchanged, so quotes, outer blanks, equals signs,
// semicolons and brackets must survive the file format.
TEST(DeviceNumberTest, numbersSurviveSaveAndLoad) {
    const QStringList numbers = {
        QStringLiteral("\"Q7\""), QStringLiteral(" Q7 "), QStringLiteral("'x'"),
        QStringLiteral("\""),     QStringLiteral("a=b"),  QStringLiteral(";x"),
        QStringLiteral("[1]"),    QStringLiteral("Я 5"),  QStringLiteral("\"\""),
        QStringLiteral("Q7\""),   QStringLiteral("\t")};
    DeviceTable table;
    int slot = 0;
    for (const QString& n : numbers) {
        TDevItem d;
        d.InUse = true;
        d.DevNumber = n;
        d.DevInfo = n;
        table.FillSlot(slot++, d);
    }
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    ASSERT_TRUE(writeAll(path, devicelist::DeviceListBytes(table)));
    DeviceTable loaded;
    // The load result is not checked here; only the accepted rows are compared.
    devicelist::LoadDeviceList(loaded, path);
    for (int i = 0; i < int(numbers.size()); ++i) {
        const bool accepted = devicenumber::Problem(numbers[i]).isEmpty();
        if (!accepted) continue;  // refused by the dialog and on load, see below
        EXPECT_EQ(loaded[i].DevNumber, numbers[i]) << "row " << i;
        EXPECT_EQ(loaded[i].DevInfo, numbers[i]) << "row " << i;
    }
}

// Problem returns empty text for a number it accepts and a reason otherwise. Control characters,
// the sqlite_ prefix in any case, and characters outside Windows-1251 are refused. Inner blanks,
// leading zeros, quotes, a backquote, a 200-letter Cyrillic number and a bare sqlite are all
// accepted.
TEST(DeviceNumberTest, numbersNoTableCanHoldAreRefused) {
    const std::vector<std::pair<const char*, QString>> refused = {
        {"NUL byte", QStringLiteral("a") + QChar(0) + QStringLiteral("b")},
        {"tab", QStringLiteral("a\tb")},
        {"DEL", QStringLiteral("a\x7f")},
        {"engine prefix", QStringLiteral("sqlite_x")},
        {"engine prefix in capitals", QStringLiteral("SQLITE_x")},
        {"outside the code page", QStringLiteral("a\u4e2d")},
    };
    for (const auto& [what, n] : refused) EXPECT_FALSE(devicenumber::Problem(n).isEmpty()) << what;
    for (const QString& n :
         {QStringLiteral("12 34"), QStringLiteral("0815"), QStringLiteral("\"Q7\""),
          QString(200, QChar(0x0416)), QStringLiteral("a`b"), QStringLiteral("sqlite")})
        EXPECT_TRUE(devicenumber::Problem(n).isEmpty()) << n.toStdString();
}

// SameTables counts numbers as one when they differ only in letter case, Cyrillic letters and ё
// included.
TEST(DeviceNumberTest, numbersThatDifferOnlyInLetterCaseShareTables) {
    EXPECT_TRUE(devicenumber::SameTables("dup", "DUP"));
    EXPECT_TRUE(devicenumber::SameTables(QStringLiteral("Я"), QStringLiteral("я")));
    EXPECT_TRUE(devicenumber::SameTables(QStringLiteral("ёж"), QStringLiteral("ЁЖ")));
    EXPECT_FALSE(devicenumber::SameTables("dup", "dupe"));
}

// LookAlike also ignores outer blanks, but SameTables does not: 1001 with a trailing blank still
// gets tables of its own.
TEST(DeviceNumberTest, numbersThatDifferOnlyByOuterBlanksLookAlike) {
    EXPECT_TRUE(devicenumber::LookAlike("1001 ", "1001"));
    EXPECT_TRUE(devicenumber::LookAlike(" Dup", "dup "));
    EXPECT_FALSE(devicenumber::LookAlike("10 01", "1001"));
    EXPECT_FALSE(devicenumber::SameTables("1001 ", "1001"));
}

// The quoted value keeps its blanks. Device 2 differs from device 1 only by a trailing blank, so
// it is set aside with a single problem naming both numbers. Device 3's leading blank matches
// nothing else, so it loads into slot 1.
TEST(DeviceNumberTest, loadSetsAsideANumberThatDiffersOnlyByOuterBlanks) {
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    ASSERT_TRUE(writeAll(path, cp1251::encode(QStringLiteral(
                                   "[1]\r\nDevNumber=1001\r\n[2]\r\nDevNumber=\"1001 \"\r\n"
                                   "[3]\r\nDevNumber=\" 77\"\r\n[Main]\r\nItems=3\r\n"))));
    DeviceTable table;
    devicelist::LoadReport report;
    ASSERT_TRUE(devicelist::LoadDeviceList(table, path, &report));
    ASSERT_EQ(table.UsedCount(), 2);
    EXPECT_EQ(table[0].DevNumber, "1001");
    EXPECT_EQ(table[1].DevNumber, " 77");  // alone, it keeps its tables and is polled
    ASSERT_EQ(report.problems.size(), 1);
    EXPECT_TRUE(report.problems[0].contains(QStringLiteral(
        "(1001 ) не загружен: номер совпадает с номером прибора 1001 без учета регистра букв и "
        "пробелов по краям")))
        << report.problems[0].toStdString();
    ASSERT_EQ(table.setAside().size(), 1u);
    EXPECT_EQ(table.setAside()[0].DevNumber, "1001 ");
}

// dup and DUP, and Я and я, collide by case, and sqlite_x has a refused prefix. So three of six
// load and three problems are reported, the first naming DUP. The saved bytes still hold the
// refused devices and end with Items=6, which counts them.
TEST(DeviceNumberTest, loadRefusesSecondDeviceOfTheSameTablesAndKeepsIt) {
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.lst");
    ASSERT_TRUE(writeAll(
        path, cp1251::encode(QStringLiteral(
                  "[1]\r\nDevNumber=dup\r\n[2]\r\nDevNumber=DUP\r\n[3]\r\nDevNumber=Я\r\n"
                  "[4]\r\nDevNumber=я\r\n[5]\r\nDevNumber=sqlite_x\r\n[6]\r\nDevNumber=ok\r\n"
                  "[Main]\r\nItems=6\r\n"))));
    DeviceTable table;
    devicelist::LoadReport report;
    ASSERT_TRUE(devicelist::LoadDeviceList(table, path, &report));
    ASSERT_EQ(table.UsedCount(), 3);
    EXPECT_EQ(table[0].DevNumber, "dup");
    EXPECT_EQ(table[1].DevNumber, QStringLiteral("Я"));
    EXPECT_EQ(table[2].DevNumber, "ok");
    ASSERT_EQ(report.problems.size(), 3);
    EXPECT_TRUE(report.problems[0].contains("(DUP)")) << report.problems[0].toStdString();
    // The refused devices stay in the file for the operator to sort out.
    const QString saved = cp1251::decode(devicelist::DeviceListBytes(table));
    for (const char* n : {"DevNumber=DUP\r\n", "DevNumber=sqlite_x\r\n"})
        EXPECT_TRUE(saved.contains(QString::fromUtf8(n))) << n;
    EXPECT_TRUE(saved.contains(QStringLiteral("DevNumber=я\r\n")));
    EXPECT_TRUE(saved.endsWith(QStringLiteral("Items=6\r\n")));
}

// Ways a save can fail that hold for every user, root included.
struct FailedSave {
    const char* name;
    // Makes the save of the path it returns fail; may mount `small` in `dir`.
    std::function<QString(const QString& dir, SmallFileSystem& small)> arrange;
};

class FailedSaveTest : public testing::TestWithParam<FailedSave> {};

// Each arrangement must make SaveDeviceList return false with an error text. When the target is an
// ordinary file, the list and its .bak must keep their old bytes.
TEST_P(FailedSaveTest, keepsTheOldListAndItsBackup) {
    QTemporaryDir dir;
    SmallFileSystem small;
    const QString path = GetParam().arrange(dir.path(), small);
    // An empty path from arrange means the small file system could not be mounted, so the case is
    // skipped rather than failed.
    if (path.isEmpty()) GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    const QByteArray oldList = sections(1, 3) + "[Main]\r\nItems=3\r\n";
    const QByteArray oldBak = sections(1, 2) + "[Main]\r\nItems=2\r\n";
    // Checked before the save. oldList and oldBak match what fullDiskFolder writes, the only
    // arrangement where the target is an ordinary file.
    const bool listIsFile = QFileInfo(path).isFile();
    DeviceTable table;
    TDevItem d;
    d.InUse = true;
    d.DevNumber = QStringLiteral("new");
    table.FillSlot(0, d);
    QString error;
    EXPECT_FALSE(devicelist::SaveDeviceList(table, path, &error));
    EXPECT_FALSE(error.isEmpty());
    if (listIsFile) {
        EXPECT_EQ(readAll(path), oldList);
        EXPECT_EQ(readAll(path + ".bak"), oldBak);
    }
    // No staged file is left behind.
    const QStringList left = QDir(QFileInfo(path).absolutePath()).entryList({"devices.lst.tmp*"});
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
}

// Mounts a file system of size 64 in dir/small, writes a three-device list and a two-device
// backup, then fills the free space so a save has no room to stage a new list.
QString fullDiskFolder(const QString& dir, SmallFileSystem& small) {
    const QString mnt = dir + "/small";
    if (!small.mount(mnt, 64)) return QString();
    writeAll(mnt + "/devices.lst", sections(1, 3) + "[Main]\r\nItems=3\r\n");
    writeAll(mnt + "/devices.lst.bak", sections(1, 2) + "[Main]\r\nItems=2\r\n");
    SmallFileSystem::fill(mnt);
    return mnt + "/devices.lst";
}

INSTANTIATE_TEST_SUITE_P(DeviceList, FailedSaveTest,
                         testing::Values(FailedSave{"diskFull", fullDiskFolder},
                                         FailedSave{"targetIsAFolder",
                                                    [](const QString& dir, SmallFileSystem&) {
                                                        // A folder named devices.lst stands where the list
                                                        // file would go.
                                                        QDir().mkpath(dir + "/devices.lst");
                                                        return dir + "/devices.lst";
                                                    }},
                                         FailedSave{"parentIsAFile",
                                                    [](const QString& dir, SmallFileSystem&) {
                                                        // A plain file stands where the target's parent
                                                        // folder should be.
                                                        writeAll(dir + "/folder", "x");
                                                        return dir + "/folder/devices.lst";
                                                    }}),
                         [](const testing::TestParamInfo<FailedSave>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
