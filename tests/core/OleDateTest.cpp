#include <gtest/gtest.h>

#include "core/OleDate.h"

TEST(OleDateTest, countsDaysFromTheEndOf1899) {
    EXPECT_DOUBLE_EQ(oledate::fromParts(1899, 12, 30), 0);
    EXPECT_DOUBLE_EQ(oledate::fromParts(1900, 1, 1), 2);
    EXPECT_DOUBLE_EQ(oledate::fromParts(2024, 3, 5, 12), 45356.5);
    EXPECT_EQ(oledate::toDateTime(45356.5), QDateTime(QDate(2024, 3, 5), QTime(12, 0)));
}

TEST(OleDateTest, secondsSurviveTheRoundTrip) {
    for (int s = 0; s < 86400; s += 7) {
        const double v = oledate::fromParts(2026, 12, 12, s / 3600, (s / 60) % 60, s % 60);
        ASSERT_EQ(oledate::toDateTime(v).time(), QTime(s / 3600, (s / 60) % 60, s % 60));
    }
    EXPECT_EQ(oledate::toDateTime(oledate::fromParts(2026, 12, 31, 23, 59, 59, 999)),
              QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999)));
}

TEST(OleDateTest, textsAreTheFixedRussianFormats) {
    const double v = oledate::fromParts(2024, 3, 5, 7, 8, 9);
    EXPECT_EQ(oledate::dateText(v), QStringLiteral("05.03.2024"));
    EXPECT_EQ(oledate::timeText(v), QStringLiteral("07:08:09"));
    double d = 0, t = 0;
    EXPECT_TRUE(oledate::parseDate("05.03.2024", &d));
    EXPECT_TRUE(oledate::parseTime("07:08:09", &t));
    EXPECT_DOUBLE_EQ(d + t, v);
    EXPECT_FALSE(oledate::parseDate("31.04.2024", &d));
    EXPECT_FALSE(oledate::parseDate("2024-03-05", &d));
    EXPECT_FALSE(oledate::parseTime("24:00:00", &t));
}
