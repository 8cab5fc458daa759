/*
 * Tests the ValueDecoding helpers that turn raw meter bytes into values: flow readings split into
 * forward and reverse parts, big-endian integers, BCD date stamps and their conversion to and from
 * OLE dates, duration and date texts, and a diameter lookup. putRecord writes 32-byte records with
 * a checksum into an archive image, so DecodeArchiveRecord can be tested on position, date and
 * checksum.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/OleDate.h"
#include "devices/ValueDecoding.h"

namespace {

TEST(ValueDecodingTest, flowSplitsIntoForwardAndReverse) {
    struct Case {
        float reading, gplus, gminus;
    };
    for (const Case& c :
         {Case{0.0f, 0, 0}, Case{-0.0f, 0, 0}, Case{-2.5f, 0, 2.5f}, Case{12.5f, 12.5f, 0}}) {
        // Starting the outputs at −1 shows whether SplitFlow wrote both of them.
        float gp = -1, gm = -1;
        SplitFlow(c.reading, &gp, &gm);
        EXPECT_EQ(gp, c.gplus) << c.reading;
        EXPECT_EQ(gm, c.gminus) << c.reading;
        EXPECT_FALSE(std::signbit(gm)) << c.reading;
    }
    const std::uint8_t one[4] = {0x3F, 0x80, 0x00, 0x00};
    EXPECT_EQ(FlowFromBytes(one), 1.0f);
}

TEST(ValueDecodingTest, integersAreBigEndian) {
    const std::uint8_t v[6] = {0x00, 0x00, 0x00, 0x0F, 0x42, 0x40};
    // The last three bytes form 0x0F4240 = 1000000, so dividing by 1000000 gives exactly 1.0.
    EXPECT_EQ(double(ReadBigEndian(v, 0, 6)) / 1000000.0, 1.0);
    const std::uint8_t t[3] = {0x01, 0xE2, 0x40};
    // 0x01E240 = 123456.
    EXPECT_EQ(BigEndian24(t), 123456u);
    std::uint8_t r[4] = {1, 2, 3, 4};
    Reverse4(r);
    EXPECT_EQ(r[0], 4);
    EXPECT_EQ(r[3], 1);
}

TEST(ValueDecodingTest, bcdStamps) {
    struct Case {
        std::uint32_t stamp;
        bool valid;
    };
    // The stamps read as BCD YYMMDDHH, so 0x24030507 means year 24, month 03, day 05, hour 07.
    // They are rejected for hour 24, month 00, month 13, day 00, a nibble above 9, or a value of
    // zero.
    for (const Case& c : {Case{0x24030507, true}, Case{0x24033107, true}, Case{0x24030524, false},
                          Case{0x24000507, false}, Case{0x24130507, false}, Case{0x24030007, false},
                          Case{0x99123123, true}, Case{0xA0010100, false}, Case{0, false}})
        EXPECT_EQ(BcdStampValid(c.stamp), c.valid) << std::hex << c.stamp;
    // The minutes are dropped: 07:45 gives the same stamp as hour 07.
    EXPECT_EQ(DateTimeToBcdStamp(oledate::fromParts(2024, 3, 5, 7, 45)), 0x24030507u);
    EXPECT_EQ(DateTimeToBcdStamp(oledate::fromParts(2000, 1, 1)), 0x00010100u);
    EXPECT_DOUBLE_EQ(BcdStampToDateTime(0x24030507), oledate::fromParts(2024, 3, 5, 7));
    EXPECT_EQ(BcdByteValue(0x0A), 10);
    const std::uint8_t rec[4] = {0x07, 0x05, 0x03, 0x24};
    // The record stores the stamp with the hour first, so the bytes 07 05 03 24 give 0x24030507.
    EXPECT_EQ(BcdStampAt(rec), 0x24030507u);
}

TEST(ValueDecodingTest, texts) {
    EXPECT_EQ(SecondsToText(3725), QStringLiteral("1:02:05"));
    // Hours do not wrap at 24: 360000 s is 100:00:00.
    EXPECT_EQ(SecondsToText(360000), QStringLiteral("100:00:00"));
    EXPECT_EQ(SecondsToText(0), QStringLiteral("0:00:00"));
    EXPECT_EQ(DateTimeToShortText(0), QStringLiteral("01.01.00 00:00"));
    // Values 0 and 999.9 give the same text as 2000-01-01 00:00.
    EXPECT_EQ(DateTimeToShortText(999.9), QStringLiteral("01.01.00 00:00"));
    EXPECT_EQ(DateTimeToShortText(oledate::fromParts(2099, 12, 31, 23, 59)),
              QStringLiteral("31.12.99 23:59"));
    EXPECT_EQ(DateTimeToShortText(oledate::fromParts(2024, 3, 5, 7, 30)),
              QStringLiteral("05.03.24 07:30"));
}

TEST(ValueDecodingTest, diameterTable) {
    EXPECT_EQ(DiameterTable(0), 15.0f);
    EXPECT_EQ(DiameterTable(7), 150.0f);
    // Indexes 0 to 7 have a diameter; 8 gives an empty optional.
    EXPECT_FALSE(DiameterTable(8).has_value());
}

// Writes a sound record into an archive image and returns its position.
std::uint32_t putRecord(std::vector<std::uint8_t>& image, std::uint32_t pos,
                        std::array<std::uint8_t, 4> stamp, bool goodCheck = true) {
    std::uint8_t* r = image.data() + pos;
    std::memset(r, 0, 32);
    std::memcpy(r, stamp.data(), 4);
    const std::uint8_t vplus[6] = {0, 0, 0, 0x0F, 0x42, 0x40};
    std::memcpy(r + 4, vplus, 6);
    r[16] = 0x01;
    r[17] = 0xE2;
    r[18] = 0x40;  // Twork 1234.56
    r[28] = 0x81;
    std::uint8_t sum = 0;
    for (int i = 0; i < 31; ++i) sum = std::uint8_t(sum + r[i]);
    r[31] = std::uint8_t(0xFF - sum + (goodCheck ? 0 : 1));
    return pos;
}

TEST(ValueDecodingTest, archiveRecords) {
    // Positions not written stay all zero; the check at 370 uses this.
    std::vector<std::uint8_t> image(kArchiveImageSize, 0);
    const auto ok = putRecord(image, 0x4000, {0x07, 0x05, 0x03, 0x24});
    const auto april31 = putRecord(image, 0x4020, {0x00, 0x31, 0x04, 0x24});
    const auto badCheck = putRecord(image, 0x4040, {0x00, 0x01, 0x04, 0x24}, false);
    // 2023 is not a leap year, so 29 February is rejected here, while the 2024 record at 355
    // decodes.
    const auto feb29 = putRecord(image, 0xD000, {0x00, 0x29, 0x02, 0x23});
    const auto daily = putRecord(image, 0xFDA0, {0x00, 0x29, 0x02, 0x24});
    putRecord(image, 0xC700, {0x00, 0x01, 0x04, 0x24});  // between the rings

    const auto rec = DecodeArchiveRecord(image.data(), ok);
    ASSERT_TRUE(rec);
    EXPECT_DOUBLE_EQ(rec->StatDate, oledate::fromParts(2024, 3, 5, 7));
    EXPECT_DOUBLE_EQ(rec->Vplus, 1.0);
    EXPECT_EQ(rec->Twork, 1234.56005859375f);
    EXPECT_EQ(rec->EVENTS, 0x81);
    EXPECT_FALSE(DecodeArchiveRecord(image.data(), april31));
    EXPECT_FALSE(DecodeArchiveRecord(image.data(), badCheck));
    EXPECT_FALSE(DecodeArchiveRecord(image.data(), feb29));
    EXPECT_TRUE(DecodeArchiveRecord(image.data(), daily));
    EXPECT_FALSE(DecodeArchiveRecord(image.data(), 0xC700));
    EXPECT_FALSE(DecodeArchiveRecord(image.data(), 0x4010));  // not a multiple of 32
    EXPECT_FALSE(DecodeArchiveRecord(image.data(), 0x4060));  // all zero: month 0
}

}  // namespace
