#pragma once

// Archive images as a meter sends them, for the benchmarks of the storage steps.
#include <QDateTime>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/OleDate.h"
#include "devices/ValueDecoding.h"

namespace bench {

// Writes one sound record at `pos` of the image: the hour (or day) of `when`, values from `k`.
inline void PutArchiveRecord(std::vector<std::uint8_t>& image, std::uint32_t pos, double when,
                             int k) {
    const QDateTime t = oledate::toDateTime(when);
    std::uint8_t* r = image.data() + pos;
    std::memset(r, 0, 32);
    r[0] = ToBcdByte(t.time().hour());
    r[1] = ToBcdByte(t.date().day());
    r[2] = ToBcdByte(t.date().month());
    r[3] = ToBcdByte(t.date().year() % 100);
    std::uint64_t micro = 1000000000ull + std::uint64_t(k) * 1234567u;
    for (int b = 9; b >= 4; --b, micro >>= 8) r[b] = std::uint8_t(micro);
    r[18] = std::uint8_t(k);
    r[28] = std::uint8_t(k & 3);
    std::uint8_t sum = 0;
    for (int i = 0; i < 31; ++i) sum = std::uint8_t(sum + r[i]);
    r[31] = std::uint8_t(0xFF - sum);
}

// An image with nothing read yet: every record erased.
inline std::vector<std::uint8_t> EmptyArchive() {
    return std::vector<std::uint8_t>(kArchiveImageSize, 0xFF);
}

// An image with every hourly record sound (and every daily one with `daily`), hours (days) back
// from `newest`.
inline std::vector<std::uint8_t> FullArchive(double newest, bool daily = true) {
    std::vector<std::uint8_t> image = EmptyArchive();
    for (int k = 0; k < kHourlyRecords; ++k)
        PutArchiveRecord(image, kHourlyRingFirst + 32 * k, newest - k / 24.0, k);
    if (daily)
        for (int k = 0; k < kDailyRecords; ++k)
            PutArchiveRecord(image, kDailyRingFirst + 32 * k, std::floor(newest) - k, k);
    return image;
}

}  // namespace bench
