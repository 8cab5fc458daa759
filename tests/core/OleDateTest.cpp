/*
 * Tests oledate, which converts between OLE dates, UTC QDateTime values, calendar parts and fixed
 * dd.MM.yyyy and HH:mm:ss texts. An OLE date is a double counting days since 30 December 1899,
 * with the fraction giving the time of day. Round trips are checked to the second and the
 * millisecond, and out-of-range values are held at the calendar ends. A fixture switches the
 * process time zone to show that no text depends on local time.
 */
#include <gtest/gtest.h>

#include "core/OleDate.h"

#include <ctime>
#include <limits>

TEST(OleDateTest, countsDaysFromTheEndOf1899) {
    EXPECT_DOUBLE_EQ(oledate::fromParts(1899, 12, 30), 0);
    // The result is 2, not 1, because day 0 is 30 December 1899, two days earlier.
    EXPECT_DOUBLE_EQ(oledate::fromParts(1900, 1, 1), 2);
    // Noon adds half a day to the 45356 whole days.
    EXPECT_DOUBLE_EQ(oledate::fromParts(2024, 3, 5, 12), 45356.5);
    EXPECT_EQ(oledate::toDateTime(45356.5), QDateTime(QDate(2024, 3, 5), QTime(12, 0), Qt::UTC));
}

TEST(OleDateTest, secondsSurviveTheRoundTrip) {
    // Steps through a whole day seven seconds at a time, 12343 stamps, to catch rounding that
    // turns a fraction back into the wrong second.
    for (int s = 0; s < 86400; s += 7) {
        const double v = oledate::fromParts(2026, 12, 12, s / 3600, (s / 60) % 60, s % 60);
        ASSERT_EQ(oledate::toDateTime(v).time(), QTime(s / 3600, (s / 60) % 60, s % 60));
    }
    // The last millisecond of a day must stay on that day and not round into the next.
    EXPECT_EQ(oledate::toDateTime(oledate::fromParts(2026, 12, 31, 23, 59, 59, 999)),
              QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999), Qt::UTC));
}

TEST(OleDateTest, textsAreTheFixedRussianFormats) {
    const double v = oledate::fromParts(2024, 3, 5, 7, 8, 9);
    EXPECT_EQ(oledate::dateText(v), QStringLiteral("05.03.2024"));
    EXPECT_EQ(oledate::timeText(v), QStringLiteral("07:08:09"));
    double d = 0, t = 0;
    EXPECT_TRUE(oledate::parseDate("05.03.2024", &d));
    EXPECT_TRUE(oledate::parseTime("07:08:09", &t));
    EXPECT_DOUBLE_EQ(d + t, v);
    // Dates that do not exist, such as 31 April, are refused, as is any order other than
    // day.month.year. Hour 24 is refused too.
    EXPECT_FALSE(oledate::parseDate("31.04.2024", &d));
    EXPECT_FALSE(oledate::parseDate("2024-03-05", &d));
    EXPECT_FALSE(oledate::parseTime("24:00:00", &t));
}

// Finite values past either end clamp to 31.12.9999 or 01.01.0100, while infinities and NaN map to
// day zero. Each must still give a valid QDateTime and non-empty text.
TEST(OleDateTest, valuesOutsideTheCalendarAreHeldAtItsEnds) {
    const struct {
        const char* name;
        double value;
        QDate date;
    } cases[] = {
        {"huge", 1e300, QDate(9999, 12, 31)},
        {"hugeNegative", -1e300, QDate(100, 1, 1)},
        {"infinity", std::numeric_limits<double>::infinity(), QDate(1899, 12, 30)},
        {"minusInfinity", -std::numeric_limits<double>::infinity(), QDate(1899, 12, 30)},
        {"notANumber", std::numeric_limits<double>::quiet_NaN(), QDate(1899, 12, 30)},
        {"justPastTheEnd", 2958466.5, QDate(9999, 12, 31)},
    };
    for (const auto& c : cases) {
        const QDateTime dt = oledate::toDateTime(c.value);
        EXPECT_TRUE(dt.isValid()) << c.name;
        EXPECT_EQ(dt.date(), c.date) << c.name;
        EXPECT_FALSE(oledate::dateText(c.value).isEmpty()) << c.name;
    }
}

// The meter's stamps are calendar values: the same texts in every time zone, also in the hour
// that the local clock skips in spring and the one it repeats in autumn.
class BerlinTime : public testing::Test {
protected:
    // Keeps the old TZ for TearDown; tzset makes the C library read the variable again, so
    // local-time conversions then use Berlin.
    void SetUp() override {
        m_old = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }
    void TearDown() override {
        // An empty saved value counts as unset, so TZ is removed rather than set to an empty
        // string.
        if (m_old.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_old);
        tzset();
    }
    QByteArray m_old;
};

TEST_F(BerlinTime, stampsAtTheChangesOfTheClockKeepTheirTexts) {
    // A local 02:30 on the spring change day that is valid and keeps its time would mean the TZ
    // switch had no effect.
    ASSERT_FALSE(QDateTime(QDate(2026, 3, 29), QTime(2, 30)).isValid() &&
                 QDateTime(QDate(2026, 3, 29), QTime(2, 30)).time() == QTime(2, 30))
        << "the zone has no gap here; the test would prove nothing";
    const struct {
        const char* name;
        int month, day, hour, minute;
    } cases[] = {
        {"springSkippedHour", 3, 29, 2, 0},
        {"springSkippedHalfHour", 3, 29, 2, 30},
        {"autumnRepeatedHour", 10, 25, 2, 0},
        {"autumnRepeatedHalfHour", 10, 25, 2, 30},
    };
    for (const auto& c : cases) {
        const double v = oledate::fromParts(2026, c.month, c.day, c.hour, c.minute);
        const QString date = QStringLiteral("%1.%2.2026")
                                 .arg(c.day, 2, 10, QLatin1Char('0'))
                                 .arg(c.month, 2, 10, QLatin1Char('0'));
        const QString time = QStringLiteral("%1:%2:00")
                                 .arg(c.hour, 2, 10, QLatin1Char('0'))
                                 .arg(c.minute, 2, 10, QLatin1Char('0'));
        EXPECT_EQ(oledate::dateText(v), date) << c.name;
        EXPECT_EQ(oledate::timeText(v), time) << c.name;
        EXPECT_EQ(oledate::dateTimeText(v), date + u' ' + time) << c.name;
        // Converting to QDateTime and back must return the same double, which can only hold if
        // local time plays no part.
        EXPECT_DOUBLE_EQ(oledate::fromDateTime(oledate::toDateTime(v)), v) << c.name;
    }
}
