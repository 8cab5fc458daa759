#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// Conversions of meter memory into values, times and texts. Meter values are big-endian; time
// stamps are packed BCD. None of these functions keeps state or fails.

// Archive rings in archive memory: 32-byte records.
constexpr std::uint32_t kHourlyRingFirst = 0x4000;
constexpr std::uint32_t kHourlyRingLast = 0xC6E0;
constexpr int kHourlyRecords = 1080;
constexpr std::uint32_t kDailyRingFirst = 0xD000;
constexpr std::uint32_t kDailyRingLast = 0xFDA0;
constexpr int kDailyRecords = 366;
constexpr int kArchiveRecordSize = 32;
constexpr int kArchiveImageSize = 65536;

// Decoded 32-byte archive record.
struct ArchiveRecord {
    double StatDate = 0;
    double Vplus = 0;
    double Vminus = 0;
    float Twork = 0;
    float Tmin = 0;
    float Tmax = 0;
    float Ttn = 0;
    std::uint8_t EVENTS = 0;
};

void Reverse4(std::uint8_t* buffer);
void CopyBytes(std::uint8_t* destination, const std::uint8_t* source, int count);
std::uint64_t ReadBigEndian(const std::uint8_t* source, int offset, int count);
std::uint32_t BigEndian24(const std::uint8_t* bytes);

// Packed BCD byte: high nibble * 10 + low nibble (nibbles above 9 are not refused).
int BcdByteValue(std::uint8_t b);
std::uint8_t ToBcdByte(int value);

// BCD stamp: year of the century in bits 31..24, month, day, hour in bits 7..0.
bool BcdStampValid(std::uint32_t stamp);
double BcdStampToDateTime(std::uint32_t stamp);
std::uint32_t DateTimeToBcdStamp(double value);
// The stamp of record bytes 0..3 read as a little-endian word.
std::uint32_t BcdStampAt(const std::uint8_t* bytes);

// The flow float at measurement bytes 180..183 (big-endian IEEE single).
float FlowFromBytes(const std::uint8_t* bytes);
// Splits a signed flow reading into forward and reverse magnitudes.
void SplitFlow(float reading, float* gplus, float* gminus);

QString SecondsToText(std::uint32_t seconds);
QString DateTimeToShortText(double value);

// Nominal diameter by settings byte 8; codes above 7 have none.
std::optional<float> DiameterTable(int code);

// The 8-bit sum of the 32 bytes at `position` is 0xFF.
bool ArchiveRecordOk(const std::uint8_t* image, std::uint32_t position);
// `image` is the 65536-byte archive image (byte k = archive address k).
std::optional<ArchiveRecord> DecodeArchiveRecord(const std::uint8_t* image, std::uint32_t position);
