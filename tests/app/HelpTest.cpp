#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include "FileBytes.h"
#include "about/TAboutForm.h"
#include "app/Help.h"
#include "devices/DeviceTable.h"

// The operator's manual that ships inside the program.
namespace {

QString manual() {
    return QString::fromUtf8(help::ManualHtml());
}

TEST(HelpTest, manualIsAWholeRussianPage) {
    const QString html = manual();
    ASSERT_FALSE(html.isEmpty()) << "the manual is not in the program's resources";
    EXPECT_TRUE(html.contains(QStringLiteral("<meta charset=\"utf-8\">")));
    EXPECT_TRUE(html.contains(QStringLiteral("руководство оператора")));
    EXPECT_TRUE(html.trimmed().endsWith(QStringLiteral("</html>")));
}

// Every link of the contents leads to a section of the page.
TEST(HelpTest, everyInPageLinkHasItsTarget) {
    const QString html = manual();
    QSet<QString> ids;
    for (const auto& m : QRegularExpression(QStringLiteral("id=\"([^\"]+)\"")).globalMatch(html))
        ids << m.captured(1);
    int links = 0;
    for (const auto& m :
         QRegularExpression(QStringLiteral("href=\"#([^\"]+)\"")).globalMatch(html)) {
        ++links;
        EXPECT_TRUE(ids.contains(m.captured(1))) << m.captured(1).toStdString();
    }
    EXPECT_GT(links, 10);
}

// The statuses the list shows are the ones the manual explains.
TEST(HelpTest, manualExplainsEveryStatusTheListShows) {
    const QString html = manual();
    for (int status : {StatusStopped, StatusNormal, StatusLinkError, StatusPolling, StatusWaiting})
        EXPECT_TRUE(
            html.contains(QStringLiteral("<td>") + StatusText(status) + QStringLiteral("</td>")))
            << StatusText(status).toStdString();
}

// The browser gets a file: the manual written out to the cache folder, and written again when
// that copy differs (an older program's manual).
TEST(HelpTest, manualFileIsWrittenOutAndKeptCurrent) {
    QTemporaryDir cache;
    const QByteArray before = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
    QString error;
    const QString file = help::ManualFile(&error);
    ASSERT_FALSE(file.isEmpty()) << error.toStdString();
    EXPECT_TRUE(file.startsWith(cache.path())) << file.toStdString();
    EXPECT_EQ(readAll(file), help::ManualHtml());

    ASSERT_TRUE(writeAll(file, "<html>an older manual</html>"));
    EXPECT_EQ(help::ManualFile(&error), file);
    EXPECT_EQ(readAll(file), help::ManualHtml());
    if (before.isEmpty())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", before);
}

// The About box points at nothing that is not there: no made-up web page or mail address, and it
// says where the manual is.
TEST(HelpTest, aboutBoxNamesTheManualAndNoMadeUpAddress) {
    TAboutForm about;
    QStringList texts;
    for (const QLabel* label : about.findChildren<QLabel*>()) texts << label->text();
    const QString all = texts.join(u'\n');
    EXPECT_FALSE(all.contains(QStringLiteral("example"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("http"))) << all.toStdString();
    EXPECT_FALSE(all.contains(u'@')) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("«Справка» → «Справка»"))) << all.toStdString();
}

}  // namespace
