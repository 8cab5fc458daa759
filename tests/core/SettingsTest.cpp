/*
 * Tests Settings::load, which fills a Settings object from an IniFile built here from Windows-1251
 * bytes. The cases cover the built-in defaults when no keys exist, timing defaults read from
 * Recommended, case-insensitive keys, the range of ParallelLines, and how port numbers become
 * serial device names.
 */
#include <gtest/gtest.h>

#include "core/Cp1251.h"
#include "core/IniFile.h"
#include "core/Settings.h"

namespace {
// Only in-memory text is used; an empty string stands for a missing file.
Settings settingsOf(const char* text) {
    IniFile ini;
    ini.setBytes(cp1251::encode(QString::fromUtf8(text)));
    Settings s;
    s.load(ini);
    return s;
}
}  // namespace

TEST(SettingsTest, defaultsWithoutAFile) {
    const Settings s = settingsOf("");
    EXPECT_FALSE(s.autoStart);
    EXPECT_FALSE(s.excelEnabled);
    EXPECT_EQ(s.passWord, QStringLiteral("kvintara"));
    EXPECT_EQ(s.queryTimeout, 5);
    EXPECT_EQ(s.maxLogLines, 0);
    EXPECT_EQ(s.serial, (TimingDefaults{100, 400, 5}));
    EXPECT_EQ(s.modem, (TimingDefaults{400, 1500, 5}));
    EXPECT_EQ(s.ethernet, (TimingDefaults{100, 150, 10}));
    EXPECT_EQ(s.colorG, 0xFF0000u);
    EXPECT_FLOAT_EQ(s.mindV, 0.01f);
    EXPECT_FLOAT_EQ(s.yStep, 0.001f);
}

// Only the keys present change values. Serial keeps 400 and 5 next to ByteConst=300, and XPortP in
// Recommended puts 777 in place of Ethernet's middle value of 150.
TEST(SettingsTest, sectionDefaultsComeFromRecommendedAsRead) {
    const Settings s = settingsOf("[Serial]\r\nByteConst=300\r\n[Recommended]\r\nXPortP=777\r\n");
    EXPECT_EQ(s.serial, (TimingDefaults{300, 400, 5}));
    EXPECT_EQ(s.ethernet, (TimingDefaults{100, 777, 10}));
}

TEST(SettingsTest, keysAreReadWithoutRegardToCase) {
    // ExcelEnabled=3 is nonzero, so it reads as true.
    const Settings s = settingsOf("[main]\r\nQueryTimeOut=12\r\nExcelEnabled=3\r\n");
    EXPECT_EQ(s.queryTimeout, 12);
    EXPECT_TRUE(s.excelEnabled);
}

TEST(SettingsTest, parallelLinesIsOneUnlessSetAndStaysInRange) {
    struct Case {
        const char* name;
        const char* text;
        int lines;
    };
    // Values below 1 and text that is not a number give 1. Anything above 512, the table's slot
    // count, is cut to 512.
    const Case cases[] = {
        {"missing", "", 1},
        {"set", "[Main]\r\nParallelLines=4\r\n", 4},
        {"zero", "[Main]\r\nParallelLines=0\r\n", 1},
        {"negative", "[Main]\r\nParallelLines=-3\r\n", 1},
        {"aboveTheSlots", "[Main]\r\nParallelLines=100000\r\n", 512},
        {"notANumber", "[Main]\r\nParallelLines=many\r\n", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(settingsOf(c.text).parallelLines, c.lines) << c.name;
}

TEST(SettingsTest, serialPortNamesFollowThePortsSection) {
    const Settings s = settingsOf("[Ports]\r\nCOM3=/dev/ttyUSB0\r\n");
    // A Ports entry maps COM3 to any device path. An unmapped number falls back to the platform's
    // name: /dev/ttyS with the number minus one off Windows, or COMn on Windows.
    EXPECT_EQ(s.serialPortName(3), QStringLiteral("/dev/ttyUSB0"));
#ifndef Q_OS_WIN
    EXPECT_EQ(s.serialPortName(12), QStringLiteral("/dev/ttyS11"));
#else
    EXPECT_EQ(s.serialPortName(12), QStringLiteral("COM12"));
#endif
}
