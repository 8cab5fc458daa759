/*
 * Tests EventLog's plain-text and HTML files and its automatic save once the line count passes a
 * maximum. The fixture points the program folder at a temporary directory and fixes the clock to
 * one stamp, so whole file contents can be compared exactly. Files are read back through the
 * CP1251 decoder. When the Logs folder cannot be made, a save must leave the lines where they are
 * and append an error line. Once the folder can be made, a later save must write them all out.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/EventLog.h"
#include "core/Cp1251.h"
#include "core/ProgramFolder.h"

namespace {

// Every line and every title carries this one time, so the expected text can be written out in
// full.
const QString kStamp = QStringLiteral("05.03.2024 10:15:00");

// Returns an empty string when the file cannot be opened, so content checks fail instead of
// reading garbage.
QString readCp1251(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? cp1251::decode(f.readAll()) : QString();
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        programfolder::set(m_dir.path());
        m_log.setClock([] { return kStamp; });
    }
    QTemporaryDir m_dir;
    EventLog m_log;
};

TEST_F(EventLogTest, textFileFormat) {
    // Each text line is: the number right-aligned in five places, a space, a level mark and a
    // space, the stamp, the text, and a trailing space before CRLF. Info gives "i", action ">",
    // spare a blank mark, and level 9 no mark at all. Empty text still keeps its trailing space. A
    // title line and a blank line open the file, and a blank line closes it.
    m_log.AddLogLine(QStringLiteral("Запуск Ulm12DB v0.68"), LogInfo);
    m_log.AddLogLine(QString(), LogAction);
    m_log.AddLogLine(QStringLiteral("x<y"), 9);
    m_log.AddLogLine(QStringLiteral("пауза"), LogSpare);
    const QString path = m_dir.filePath("log.txt");
    ASSERT_TRUE(m_log.SaveLogText(path));
    EXPECT_EQ(readCp1251(path),
              QStringLiteral("Файл протокола от 05.03.2024 10:15:00\r\n\r\n"
                             "    1 i 05.03.2024 10:15:00 Запуск Ulm12DB v0.68 \r\n"
                             "    2 > 05.03.2024 10:15:00  \r\n"
                             "    3 05.03.2024 10:15:00 x<y \r\n"
                             "    4   05.03.2024 10:15:00 пауза \r\n"
                             "\r\n"));
}

TEST_F(EventLogTest, sixDigitNumbersAreWrittenInFull) {
    // A six-digit number overflows the five places instead of being cut, and an error is marked
    // with "!".
    LogLine line{QStringLiteral("123456"), LogError, kStamp, QStringLiteral("e")};
    EXPECT_EQ(EventLog::TextLine(line), QStringLiteral("123456 ! 05.03.2024 10:15:00 e "));
}

TEST_F(EventLogTest, htmlFileFormatWithCharsetAndEscaping) {
    // An error row gets the pink background and its "<" and "&" escaped. Empty text shows as "-".
    // Success and level 6 rows get no colour.
    m_log.AddLogLine(QStringLiteral("(1<2&3): ошибка"), LogError);
    m_log.AddLogLine(QString(), LogSuccess);
    m_log.AddLogLine(QStringLiteral("z"), 6);
    const QString path = m_dir.filePath("log.htm");
    ASSERT_TRUE(m_log.SaveLogHtml(path));
    // The same style body follows each of the eight selectors listed below.
    const QString td = QStringLiteral("{  font-family: Verdana; font-size: 14px}\r\n");
    const QString expected =
        QStringLiteral(
            "<html>\r\n<head>\r\n"
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">\r\n"
            "<style>\r\n") +
        QStringLiteral("a:active     ") + td + QStringLiteral("a:link       ") + td +
        QStringLiteral("a:visited    ") + td + QStringLiteral("body         ") + td +
        QStringLiteral("li           ") + td + QStringLiteral("ol           ") + td +
        QStringLiteral("table        ") + td + QStringLiteral("td           ") + td +
        QStringLiteral(
            "P \t\t\t\t\t { text-indent: 0.25in}\r\n</style>\r\n"
            "<title>Файл протокола от 05.03.2024 10:15:00</title>\r\n</head>\r\n"
            "<h3><center>Файл протокола от 05.03.2024 10:15:00</center></h3><br><br>\r\n"
            "<table border=\"1\" bordercolor=\"#000000\">\r\n<tr>\r\n"
            "<td><b><center>№</center></b></td>\r\n"
            "<td><b><center>Дата/время</center></b></td>\r\n"
            "<td><b><center>Событие</center></b></td>\r\n</tr>\r\n"
            "<tr bgcolor=\"#fee7e7\">\r\n<td>1</td>\r\n"
            "<td>05.03.2024 10:15:00</td><td>(1&lt;2&amp;3): ошибка</td></tr>"
            "<tr>\r\n<td>2</td>\r\n<td>05.03.2024 10:15:00</td><td>-</td></tr>"
            "<tr>\r\n<td>3</td>\r\n<td>05.03.2024 10:15:00</td><td>z</td></tr>"
            "</table>\r\n</html>\r\n");
    EXPECT_EQ(readCp1251(path), expected);
}

TEST_F(EventLogTest, maxLogLinesSavesAndClears) {
    // With a maximum of 3, the fourth line triggers a save to Logs/logfile-*.txt. The list is then
    // replaced by a single info line, numbered 1, that names the file without its extension.
    m_log.setMaxLogLines(3);
    for (int i = 1; i <= 4; ++i) m_log.AddLogLine(QStringLiteral("line %1").arg(i), LogPlain);
    ASSERT_EQ(m_log.lines().size(), 1u);
    EXPECT_EQ(m_log.lines()[0].number, QStringLiteral("1"));
    EXPECT_EQ(m_log.lines()[0].level, LogInfo);
    EXPECT_TRUE(m_log.lines()[0].text.startsWith(QStringLiteral("Протокол сохранен в файл ") +
                                                 m_dir.path() + "/Logs/logfile-"));
    // The saved path is the text after the fixed prefix, plus ".txt".
    const QString saved =
        m_log.lines()[0].text.mid(QStringLiteral("Протокол сохранен в файл ").size()) + ".txt";
    const QString text = readCp1251(saved);
    EXPECT_TRUE(text.contains(QStringLiteral("    4   05.03.2024 10:15:00 line 4 ")));
}

TEST_F(EventLogTest, negativeOrZeroMaxNeverSaves) {
    // Both 0 and -1 turn the automatic save off. Clear between rounds keeps the count at 50 for
    // each of them.
    for (int max : {0, -1}) {
        m_log.Clear();
        m_log.setMaxLogLines(max);
        for (int i = 0; i < 50; ++i) m_log.AddLogLine(QStringLiteral("x"), LogPlain);
        EXPECT_EQ(m_log.lines().size(), 50u);
    }
}

}  // namespace

namespace {

// A log that cannot be written is said, and its lines are kept until a save works.
TEST_F(EventLogTest, logThatCannotBeWrittenIsSaidAndKept) {
    {
        // A plain file named Logs stops the folder from being created, so every save fails until
        // it is removed.
        QFile blocker(m_dir.filePath("Logs"));  // a file where the folder should be
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    m_log.setMaxLogLines(3);
    // The four lines plus the failure line make 5.
    for (int i = 1; i <= 4; ++i) m_log.AddLogLine(QStringLiteral("строка %1").arg(i), LogPlain);
    // The fourth line triggered a save that failed: nothing was cleared, the failure is the
    // next line.
    ASSERT_EQ(m_log.lines().size(), 5u);
    EXPECT_EQ(m_log.lines()[0].text, QStringLiteral("строка 1"));
    EXPECT_EQ(m_log.lines()[4].level, LogError);
    EXPECT_TRUE(
        m_log.lines()[4].text.startsWith(QStringLiteral("Не удалось сохранить протокол в файл ")))
        << m_log.lines()[4].text.toStdString();
    // No new try on every line; once the folder is there the next save takes everything.
    m_log.AddLogLine(QStringLiteral("строка 5"), LogPlain);
    EXPECT_EQ(m_log.lines().size(), 6u);
    // With the blocker gone, a later added line triggers a save that succeeds and empties the list
    // down to one notice.
    QFile::remove(m_dir.filePath("Logs"));
    for (int i = 6; i <= 8; ++i) m_log.AddLogLine(QStringLiteral("строка %1").arg(i), LogPlain);
    ASSERT_EQ(m_log.lines().size(), 1u);
    EXPECT_TRUE(m_log.lines()[0].text.startsWith(QStringLiteral("Протокол сохранен в файл ")));
    // Only one log file exists, so the failed attempt left nothing behind. The file holds the old
    // lines and the failure notice.
    const QStringList files = QDir(m_dir.filePath("Logs")).entryList({"logfile-*.txt"});
    ASSERT_EQ(files.size(), 1);
    const QString saved = readCp1251(m_dir.filePath("Logs/" + files[0]));
    EXPECT_TRUE(saved.contains(QStringLiteral("строка 1 ")));
    EXPECT_TRUE(saved.contains(QStringLiteral("Не удалось сохранить протокол")));
}

}  // namespace
