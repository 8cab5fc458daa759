/*
 * Pins three numtext formatters. scientific23 makes a fixed 23-character field with a sign column
 * that is blank for positives, 14 fraction digits and a signed four-digit exponent. general15
 * gives the shortest form with up to fifteen significant digits, using E for very small or large
 * values. fixed4 rounds to four decimals.
 */
#include <gtest/gtest.h>

#include "core/NumberText.h"

TEST(NumberTextTest, scientific23IsTheDeviceListForm) {
    EXPECT_EQ(numtext::scientific23(45000.5), QStringLiteral(" 4.50005000000000E+0004"));
    EXPECT_EQ(numtext::scientific23(0), QStringLiteral(" 0.00000000000000E+0000"));
    EXPECT_EQ(numtext::scientific23(-1.5), QStringLiteral("-1.50000000000000E+0000"));
    EXPECT_EQ(numtext::scientific23(0.25), QStringLiteral(" 2.50000000000000E-0001"));
    EXPECT_EQ(numtext::scientific23(45000.5).size(), 23);
}

TEST(NumberTextTest, general15IsShortestWithFifteenDigits) {
    EXPECT_EQ(numtext::general15(0.01), QStringLiteral("0.01"));
    // A float widened to double keeps its binary error, and fifteen significant digits show it.
    EXPECT_EQ(numtext::general15(double(0.01f)), QStringLiteral("0.00999999977648258"));
    EXPECT_EQ(numtext::general15(300), QStringLiteral("300"));
    EXPECT_EQ(numtext::general15(-2.5), QStringLiteral("-2.5"));
    EXPECT_EQ(numtext::general15(1e-6), QStringLiteral("1E-6"));
    EXPECT_EQ(numtext::general15(1e20), QStringLiteral("1E20"));
    EXPECT_EQ(numtext::general15(0.001), QStringLiteral("0.001"));
}

TEST(NumberTextTest, fixed4) {
    EXPECT_EQ(numtext::fixed4(12.5), QStringLiteral("12.5000"));
    EXPECT_EQ(numtext::fixed4(double(1234.56005859375f)), QStringLiteral("1234.5601"));
}
