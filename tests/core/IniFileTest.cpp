/*
 * Checks the IniFile reader and writer on text that cp1251::encode turns into Windows-1251 first,
 * so the parser gets the same bytes a file on disk would hold. Lookups are tested for
 * case-insensitive names, trimmed values, first-match precedence, comments and LF-only lines. Each
 * typed reader returns the caller's default unless the whole value is a token of the expected
 * kind. The write test goes through a real temporary file to show that updating one key leaves
 * every other byte as it was.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/Cp1251.h"
#include "core/IniFile.h"

namespace {

// Builds an in-memory IniFile from UTF-8 source text, re-encoding it to Windows-1251 because
// setBytes takes raw file bytes; no file is touched.
IniFile iniOf(const char* utf8Text) {
    IniFile ini;
    ini.setBytes(cp1251::encode(QString::fromUtf8(utf8Text)));
    return ini;
}

// One table row: the INI text, the section and key to look up, the default passed to readInteger,
// and the value it must return.
struct IntCase {
    const char* text;
    const char* section;
    const char* key;
    int fallback;
    int expected;
};

class IniIntegerTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniIntegerTest, readsIntegerOrFallback) {
    const IntCase& c = GetParam();
    const IniFile ini = iniOf(c.text);
    // Parameterized rows carry no names, so the text goes into the failure message to show which
    // row failed.
    EXPECT_EQ(ini.readInteger(c.section, c.key, c.fallback), c.expected) << c.text;
}

// A value must be one whole decimal or 0x-prefixed token after trimming, or the fallback comes
// back. 0xFFFFFFFF gives -1, so hexadecimal fills 32 bits unsigned, while decimal 99999999999 does
// not fit and falls back. A key placed before any section header belongs to no section.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniIntegerTest,
    ::testing::Values(
        IntCase{"[Main]\r\nItems=3\r\n", "Main", "Items", 0, 3},
        IntCase{"[MAIN]\r\nitems=4\r\n", "main", "ITEMS", 0, 4},      // letter case
        IntCase{"[Main]\r\nItems = 5 \r\n", "Main", "Items", 0, 5},   // blanks
        IntCase{"[Main]\r\nItems=0x1F\r\n", "Main", "Items", 0, 31},  // hexadecimal
        IntCase{"[Main]\r\nItems=-7\r\n", "Main", "Items", 0, -7},
        IntCase{"[Main]\r\nItems=abc\r\n", "Main", "Items", 9, 9},  // not a number
        IntCase{"[Main]\r\nItems=12abc\r\n", "Main", "Items", 9, 9},
        IntCase{"[Main]\r\nItems=\r\n", "Main", "Items", 9, 9},
        IntCase{"[Main]\r\nItems=1.5\r\n", "Main", "Items", 9, 9},
        IntCase{"[Main]\r\nItems=99999999999\r\n", "Main", "Items", 9, 9},  // beyond 32 bits
        IntCase{"[Main]\r\nItems=0xFFFFFFFF\r\n", "Main", "Items", 9, -1},
        IntCase{"[Main]\r\nOther=1\r\n", "Main", "Items", 9, 9},             // missing key
        IntCase{"[Other]\r\nItems=1\r\n", "Main", "Items", 9, 9},            // missing section
        IntCase{"[Main]\r\nItems=1\r\nItems=2\r\n", "Main", "Items", 0, 1},  // first wins
        IntCase{"[Main]\r\nItems=1\r\n[Main]\r\nItems=2\r\n", "Main", "Items", 0, 1},
        IntCase{"[Main]\nItems=6\n", "Main", "Items", 0, 6},        // LF only
        IntCase{"[Main]\r\n;Items=8\r\n", "Main", "Items", 0, 0},   // comment
        IntCase{"Items=3\r\n[Main]\r\n", "Main", "Items", 0, 0}));  // outside section

// Booleans go through the integer rules: 7 and -1 are true, and D=yes returns whichever default is
// passed, as the two calls on D show.
TEST(IniFileTest, booleansAreIntegersTrueWhenNotZero) {
    const IniFile ini = iniOf("[Main]\r\nA=1\r\nB=0\r\nC=7\r\nD=yes\r\nE=-1\r\n");
    EXPECT_TRUE(ini.readBool("Main", "A", false));
    EXPECT_FALSE(ini.readBool("Main", "B", true));
    EXPECT_TRUE(ini.readBool("Main", "C", false));
    EXPECT_TRUE(ini.readBool("Main", "D", true));  // not a number: the default
    EXPECT_FALSE(ini.readBool("Main", "D", false));
    EXPECT_TRUE(ini.readBool("Main", "E", false));
}

// Only the point separates decimals, so 0,5 gives the fallback 9. Exponents parse with either
// letter case.
TEST(IniFileTest, floatsUseThePointOnly) {
    const IniFile ini = iniOf("[Graph]\r\nA=0.01\r\nB=0,5\r\nC=1E-6\r\nD=-2.5e3\r\n");
    EXPECT_DOUBLE_EQ(ini.readFloat("Graph", "A", 0), 0.01);
    EXPECT_DOUBLE_EQ(ini.readFloat("Graph", "B", 9), 9);
    EXPECT_DOUBLE_EQ(ini.readFloat("Graph", "C", 0), 1e-6);
    EXPECT_DOUBLE_EQ(ini.readFloat("Graph", "D", 0), -2500);
}

TEST(IniFileTest, textIsWindows1251) {
    const IniFile ini = iniOf("[1]\r\nDevName=УЛМ-12.03С\r\n");
    EXPECT_EQ(ini.readString("1", "DevName", ""), QStringLiteral("УЛМ-12.03С"));
}

// The file is written with QFile rather than IniFile, so the result can be compared byte for byte,
// leading comment and CRLF endings included.
TEST(IniFileTest, writingOneKeyKeepsTheRestOfTheFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("s.ini");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            "; "
            "settings\r\n[Main]\r\nAutoStart=0\r\nQueryTimeOut=5\r\n\r\n[Graph]\r\nPoints=10\r\n");
    }
    // Each write goes straight to the file, since the file is read back below with no separate
    // save call.
    IniFile ini(path);
    ASSERT_TRUE(
        ini.writeInteger("Main", "QueryTimeout", 7));      // replaces, keeps the file's spelling
    ASSERT_TRUE(ini.writeBool("Main", "SyncTime", true));  // appended to its section
    ASSERT_TRUE(ini.writeFloat("Colors", "X", 0.5));       // new section at the end
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // SyncTime=1 lands after Main's last key and before its blank line, and Colors follows a blank
    // separator line at the end of the file.
    EXPECT_EQ(
        f.readAll(),
        QByteArray("; settings\r\n[Main]\r\nAutoStart=0\r\nQueryTimeOut=7\r\nSyncTime=1\r\n\r\n"
                   "[Graph]\r\nPoints=10\r\n\r\n[Colors]\r\nX=0.5\r\n"));
    const IniFile reread(path);
    EXPECT_EQ(reread.readInteger("Main", "QueryTimeout", 0), 7);
}

// 200000 pseudo-random bytes end in a 100000-byte line with no newline. Loading must finish, and
// lookups must still return the fallback.
TEST(IniFileTest, garbageLoadsWithoutCrash) {
    QByteArray junk;
    for (unsigned i = 0; i < 200000; ++i) junk.append(char((i * 7919u) % 256u));
    junk.append(QByteArray(100000, 'x'));  // a very long line
    IniFile ini;
    ini.setBytes(junk);
    EXPECT_EQ(ini.readInteger("Main", "Items", 42), 42);
}

// Decoding all 256 byte values and encoding them again must give the same bytes. A character
// outside the code page encodes as a question mark.
TEST(Cp1251Test, roundTripsTheCodePage) {
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(char(b));
    EXPECT_EQ(cp1251::encode(cp1251::decode(all)), all);
    EXPECT_EQ(cp1251::encode(QStringLiteral("Ёё№€")), QByteArray("\xA8\xB8\xB9\x88"));
    EXPECT_EQ(cp1251::encode(QStringLiteral("漢")), QByteArray("?"));
}

}  // namespace
