/*
 * Decodes meter memory: big-endian integers and floats, packed BCD time stamps and 32-byte archive
 * records, plus text forms of times and durations. DecodeArchiveRecord draws the rest together: it
 * checks a record's place, stamp and checksum, then reads volumes and times from fixed offsets
 * with the byte helpers.
 */
#include "devices/ValueDecoding.h"

#include <QDate>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/OleDate.h"

void Reverse4(std::uint8_t* buffer) {
    std::swap(buffer[0], buffer[3]);
    std::swap(buffer[1], buffer[2]);
}

void CopyBytes(std::uint8_t* destination, const std::uint8_t* source, int count) {
    // memmove lets source and destination overlap; a zero or negative count copies nothing.
    if (count > 0) std::memmove(destination, source, static_cast<std::size_t>(count));
}

std::uint64_t ReadBigEndian(const std::uint8_t* source, int offset, int count) {
    std::uint64_t v = 0;
    // At most 8 bytes fit in the result, and any further bytes are ignored. Example: bytes 01 02
    // read as 258.
    for (int i = 0; i < count && i < 8; ++i) v = (v << 8) | source[offset + i];
    return v;
}

std::uint32_t BigEndian24(const std::uint8_t* bytes) {
    return std::uint32_t(bytes[0]) * 65536u + std::uint32_t(bytes[1]) * 256u + bytes[2];
}

int BcdByteValue(std::uint8_t b) {
    // Example: 0x25 gives 25, and 0x1A gives 20 because the low nibble is not limited to 9.
    return (b >> 4) * 10 + (b & 0x0F);
}

std::uint8_t ToBcdByte(int value) {
    // Expects 0..99. Example: 59 gives 0x59.
    return static_cast<std::uint8_t>((value / 10) * 16 + value % 10);
}

namespace {
struct StampFields {
    int year, month, day, hour;
};
StampFields fieldsOf(std::uint32_t stamp) {
    return {BcdByteValue(std::uint8_t(stamp >> 24)), BcdByteValue(std::uint8_t(stamp >> 16)),
            BcdByteValue(std::uint8_t(stamp >> 8)), BcdByteValue(std::uint8_t(stamp))};
}
}  // namespace

bool BcdStampValid(std::uint32_t stamp) {
    const StampFields f = fieldsOf(stamp);
    // The day is checked only against 31, so a day past the month's end passes here and is caught
    // by the QDate checks later.
    return f.year <= 99 && f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31 &&
           f.hour <= 23;
}

double BcdStampToDateTime(std::uint32_t stamp) {
    const StampFields f = fieldsOf(stamp);
    // The year is taken as 2000 plus two digits; an impossible calendar date gives 0.
    const QDate date(2000 + f.year, f.month, f.day);
    if (!date.isValid()) return 0;
    // The hour adds a fraction of a day: hour 12 adds 0.5.
    return oledate::fromDate(date) + f.hour / 24.0;
}

std::uint32_t DateTimeToBcdStamp(double value) {
    const QDateTime dt = oledate::toDateTime(value);
    const QDate d = dt.date();
    // Minutes and seconds are dropped, and only the year of the century is kept.
    return (std::uint32_t(ToBcdByte(d.year() % 100)) << 24) |
           (std::uint32_t(ToBcdByte(d.month())) << 16) | (std::uint32_t(ToBcdByte(d.day())) << 8) |
           ToBcdByte(dt.time().hour());
}

std::uint32_t BcdStampAt(const std::uint8_t* bytes) {
    // Byte 0 becomes bits 7..0, so a record's byte 3 holds the year and byte 0 the hour.
    return std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) |
           (std::uint32_t(bytes[2]) << 16) | (std::uint32_t(bytes[3]) << 24);
}

float FlowFromBytes(const std::uint8_t* bytes) {
    std::uint8_t buf[4];
    CopyBytes(buf, bytes, 4);
    Reverse4(buf);
    float v;
    std::memcpy(&v, buf, 4);  // the reversed buffer is the little-endian image of the single
    return v;
}

void SplitFlow(float reading, float* gplus, float* gminus) {
    // Zero falls in the reverse branch, which yields 0 for both parts.
    if (reading > 0) {
        *gplus = reading;
        *gminus = 0;
    } else {
        *gplus = 0;
        *gminus = std::fabs(reading);
    }
}

QString SecondsToText(std::uint32_t seconds) {
    char buf[32];
    // Hours are neither padded nor capped. Example: 3725 seconds gives 1:02:05.
    std::snprintf(buf, sizeof buf, "%u:%.2u:%.2u", seconds / 3600, (seconds % 3600) / 60,
                  seconds % 60);
    return QString::fromLatin1(buf);
}

QString DateTimeToShortText(double value) {
    // Values below 1000 give the fixed placeholder, and so does NaN, which fails every comparison.
    if (!(value >= 1000)) return QStringLiteral("01.01.00 00:00");
    const QDateTime dt = oledate::toDateTime(value);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d", dt.date().day(), dt.date().month(),
                  dt.date().year() % 100, dt.time().hour(), dt.time().minute());
    return QString::fromLatin1(buf);
}

std::optional<float> DiameterTable(int code) {
    static constexpr float kDiameters[8] = {15, 25, 32, 40, 50, 80, 100, 150};
    if (code < 0 || code > 7) return std::nullopt;
    return kDiameters[code];
}

bool ArchiveRecordOk(const std::uint8_t* image, std::uint32_t position) {
    std::uint8_t sum = 0;
    // The sum wraps modulo 256, and position+31 must lie inside the image.
    for (int i = 0; i < kArchiveRecordSize; ++i) sum = std::uint8_t(sum + image[position + i]);
    return sum == 0xFF;
}

std::optional<ArchiveRecord> DecodeArchiveRecord(const std::uint8_t* image,
                                                 std::uint32_t position) {
    // The ring bounds are the starts of their first and last records: (0xC6E0 - 0x4000) / 32 + 1 =
    // 1080 hourly and (0xFDA0 - 0xD000) / 32 + 1 = 366 daily records.
    const bool inHourly = position >= kHourlyRingFirst && position <= kHourlyRingLast;
    const bool inDaily = position >= kDailyRingFirst && position <= kDailyRingLast;
    // A position inside a record or outside both rings is refused before any byte is read.
    if (position % kArchiveRecordSize != 0 || !(inHourly || inDaily)) return std::nullopt;
    const std::uint8_t* r = image + position;
    const std::uint32_t stamp = BcdStampAt(r);
    if (!BcdStampValid(stamp)) return std::nullopt;
    if (!ArchiveRecordOk(image, position)) return std::nullopt;
    // Catches dates that BcdStampValid lets through, such as day 31 in a 30-day month.
    if (!QDate::isValid(2000 + BcdByteValue(r[3]), BcdByteValue(r[2]), BcdByteValue(r[1])))
        return std::nullopt;
    ArchiveRecord rec;
    rec.StatDate = BcdStampToDateTime(stamp);
    // Volumes are 6-byte big-endian counts in millionths: bytes 00 00 00 0F 42 40 give 1.0. The
    // four times are 3-byte counts in hundredths, and bytes 29..31 are not read.
    rec.Vplus = double(ReadBigEndian(r, 4, 6)) / 1000000.0;
    rec.Vminus = double(ReadBigEndian(r, 10, 6)) / 1000000.0;
    rec.Twork = float(BigEndian24(r + 16)) / 100.0f;
    rec.Tmin = float(BigEndian24(r + 19)) / 100.0f;
    rec.Tmax = float(BigEndian24(r + 22)) / 100.0f;
    rec.Ttn = float(BigEndian24(r + 25)) / 100.0f;
    rec.EVENTS = r[28];
    return rec;
}
