/*
 * Simulates one meter's memory as it changes over meter time. Every public call takes the mutex,
 * and most first run advanceLocked. That call maps elapsed real time through the speed factor onto
 * a meter-time target and integrates the flow profile up to it. On each hour (and each midnight)
 * it writes a 32-byte record into the hourly (and daily) ring of the 64 KiB archive. Registers and
 * the flow float are then refreshed from the totals. handle() serves byte ranges of these areas,
 * sets the clock, or clears the integrators.
 */
#include "MeterModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace sim {
namespace {

// Records are 32 bytes: the hourly ring holds (0xC6E0 - 0x4000) / 32 + 1 = 1080 of them and the
// daily ring (0xFDA0 - 0xD000) / 32 + 1 = 366.
constexpr std::uint16_t kHourlyFirst = 0x4000, kHourlyLast = 0xC6E0;
constexpr std::uint16_t kDailyFirst = 0xD000, kDailyLast = 0xFDA0;
// The most data bytes one reply carries; handle() cuts longer reads to this.
constexpr int kMaxData = 70;

// Two decimal digits in one byte: 45 becomes 0x45; only 0 to 99 fit.
std::uint8_t bcd(int v) {
    return static_cast<std::uint8_t>((v / 10) * 16 + v % 10);
}
int fromBcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// Writes the low `bytes` bytes of value, most significant first; higher bits are dropped.
void putBigEndian(std::uint8_t* dst, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        dst[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

void putFloatBigEndian(std::uint8_t* dst, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    putBigEndian(dst, bits, 4);
}

// Days from 2000-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d) {
    // Years are counted from March, so February and its leap day fall at the end of the year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves the origin to 1970-01-01, and 10957 more days (30 years plus 7 leap days) move
    // it to 2000-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 - 10957;
}

}  // namespace

MeterModel::Civil MeterModel::civil(std::int64_t seconds) {
    // Floor division: -1 second lands on day -1 at 23:59:59, not on day 0.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t rem = seconds - days * 86400;
    const std::int64_t z = days + 10957 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    const int y = int(yoe + era * 400 + (m <= 2));
    // Day 0 gives (0 + 7 + 6) % 7 = 6 and day 1 gives 0, so Sunday is 0; the +7 keeps negative
    // remainders non-negative.
    const int dow = int(((days % 7) + 7 + 6) % 7);  // 2000-01-01 was a Saturday (6)
    return {y, m, d, int(rem / 3600), int(rem / 60 % 60), int(rem % 60), dow};
}

std::int64_t MeterModel::secondsOf(int year, int month, int day, int hour, int minute, int second) {
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::int64_t MeterModel::localNowSeconds() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Local wall time taken as if it had no zone, matching the meter's local clock.
    return secondsOf(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

// Archive bytes stay 0xFF wherever no record is written; the other areas get fixed fill patterns,
// so a read at any offset returns known bytes.
MeterModel::MeterModel(const MeterConfig& config) : m_config(config), m_archive(65536, 0xFF) {
    m_realStart = std::chrono::steady_clock::now();
    m_simStart = config.startTime != 0 ? config.startTime : localNowSeconds();
    // Settings area: a recognisable pattern, with the values a report header reads.
    for (std::size_t i = 0; i < m_settings.size(); ++i)
        m_settings[i] = static_cast<std::uint8_t>(i * 7 + 3);
    m_settings[8] = config.diameterCode;
    putFloatBigEndian(&m_settings[16], 25.0f);
    putFloatBigEndian(&m_settings[32], 0.5f);
    putFloatBigEndian(&m_settings[48], 1000.0f);
    m_settings[64] = 3;
    m_settings[65] = 1;
    for (std::size_t i = 0; i < m_registers.size(); ++i)
        m_registers[i] = static_cast<std::uint8_t>(255 - i);
    for (std::size_t i = 0; i < m_measurement.size(); ++i)
        m_measurement[i] = static_cast<std::uint8_t>(i ^ 0x5A);

    // Run the meter through its history so the rings hold it.
    m_forwardMicro = 123456789000ull;
    m_reverseMicro = 1234567000ull;
    m_operatingSeconds = 3600ull * 24 * 30;
    // Replays the history with the same steps as the live clock: the default 1200 hours leave the
    // hourly ring wrapped and 50 daily records written.
    const std::int64_t begin = m_simStart - std::int64_t(config.historyHours) * 3600;
    m_simNow = begin;
    stepTo(m_simStart);
    refreshRegistersLocked();
}

double MeterModel::flowAt(std::int64_t seconds) const {
    // At least one hour per period; the defaults swing flow from -2 to 10 m3/h, running in reverse
    // while the sine is below -2/3.
    const double period = std::max(1.0, m_config.flowPeriodHours) * 3600.0;
    return m_config.flowBase +
           m_config.flowAmplitude * std::sin(2 * M_PI * double(seconds) / period);
}

void MeterModel::stepTo(std::int64_t target) {
    while (m_simNow < target) {
        // Integrate in steps of at most a minute that never cross an hour boundary.
        const std::int64_t nextHour = (m_simNow / 3600 + 1) * 3600;
        // From 3590 toward 4000 the step is min(410, 60, 10) = 10, landing exactly on 3600 so the
        // hourly record is written there.
        const std::int64_t step =
            std::min({target - m_simNow, std::int64_t(60), nextHour - m_simNow});
        // Flow is sampled at the start of the step and held for all of it.
        const double g = flowAt(m_simNow);
        // Millionths of a cubic metre: 6 m3/h for 60 s adds 100000; fractions of a millionth are
        // dropped per step.
        const double micro = std::fabs(g) * double(step) / 3600.0 * 1e6;
        if (g > 0)
            m_forwardMicro += std::uint64_t(micro);
        else
            m_reverseMicro += std::uint64_t(micro);
        // Event bits gather over the hour and go into the record written at its end.
        if (g < 0) m_periodEvents |= 0x01;
        if (std::fabs(g) < 0.5) m_lowFlowSeconds += std::uint64_t(step);
        if (g > 9.5) {
            m_highFlowSeconds += std::uint64_t(step);
            m_periodEvents |= 0x02;
        }
        m_operatingSeconds += std::uint64_t(step);
        m_simNow += step;
        // A record is stamped with the end of its hour; at midnight the daily record follows the
        // hourly one with the same totals, and the event bits clear after both.
        if (m_simNow % 3600 == 0) {
            writeHourlyLocked(m_simNow);
            if (m_simNow % 86400 == 0) writeDailyLocked(m_simNow);
            m_periodEvents = 0;
        }
    }
}

void MeterModel::advanceLocked() {
    // Speed 0 or below leaves clock, memory and registers as they are.
    if (m_config.speed <= 0) return;
    const double realSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_realStart).count();
    // At speed 60, 10 real seconds after m_realStart the target is m_simStart + 600.
    const std::int64_t target = m_simStart + std::int64_t(realSeconds * m_config.speed);
    if (target > m_simNow) stepTo(target);
    refreshRegistersLocked();
}

void MeterModel::writeRecordLocked(std::uint16_t position, std::int64_t stamp) {
    const Civil c = civil(stamp);
    std::uint8_t* r = &m_archive[position];
    std::memset(r, 0, 32);
    r[0] = bcd(c.hour);
    r[1] = bcd(c.day);
    r[2] = bcd(c.month);
    r[3] = bcd(c.year % 100);
    putBigEndian(r + 4, m_forwardMicro, 6);
    putBigEndian(r + 10, m_reverseMicro, 6);
    // Hundredths of an hour are seconds / 36, so 3600 s gives 100; each field keeps 24 bits.
    putBigEndian(r + 16, (m_operatingSeconds / 36) & 0xFFFFFF, 3);  // hours, in hundredths
    putBigEndian(r + 19, (m_lowFlowSeconds / 36) & 0xFFFFFF, 3);
    putBigEndian(r + 22, (m_highFlowSeconds / 36) & 0xFFFFFF, 3);
    putBigEndian(r + 25, 0, 3);
    r[28] = m_periodEvents;
    r[29] = 0x00;
    r[30] = 0x00;
    unsigned sum = 0;
    for (int i = 0; i < 31; ++i) sum += r[i];
    // The check byte makes all 32 bytes sum to 0xFF modulo 256, the same value checksumOf gives
    // for the first 31.
    r[31] = static_cast<std::uint8_t>(0xFF - (sum & 0xFF));
}

void MeterModel::writeHourlyLocked(std::int64_t stamp) {
    writeRecordLocked(m_hourlyPointer, stamp);
    // The pointer names the slot written next; after the last slot it returns to the first and
    // overwrites the oldest record.
    m_hourlyPointer =
        m_hourlyPointer == kHourlyLast ? kHourlyFirst : std::uint16_t(m_hourlyPointer + 32);
}

void MeterModel::writeDailyLocked(std::int64_t stamp) {
    writeRecordLocked(m_dailyPointer, stamp);
    m_dailyPointer =
        m_dailyPointer == kDailyLast ? kDailyFirst : std::uint16_t(m_dailyPointer + 32);
}

void MeterModel::refreshRegistersLocked() {
    const Civil c = civil(m_simNow);
    m_registers[9] = bcd(c.minute);
    m_registers[10] = bcd(c.hour);
    m_registers[11] = bcd(c.day);
    m_registers[12] = bcd(c.month);
    m_registers[13] = bcd(c.year % 100);
    putBigEndian(&m_registers[16], m_forwardMicro & 0xFFFFFFFFFFFFull, 6);
    putBigEndian(&m_registers[22], m_reverseMicro & 0xFFFFFFFFFFFFull, 6);
    // Whole seconds in 24 bits here, unlike the hundredths of an hour in the records.
    putBigEndian(&m_registers[28], m_operatingSeconds & 0xFFFFFF, 3);
    putBigEndian(&m_registers[40], m_hourlyPointer, 2);
    putBigEndian(&m_registers[42], m_dailyPointer, 2);
    putFloatBigEndian(&m_measurement[180], float(flowAt(m_simNow)));
}

std::optional<Reply> MeterModel::handle(const Request& q) {
    std::lock_guard lock(m_mutex);
    // Memory is brought up to now first, so each reply reflects current meter time.
    advanceLocked();
    // A reply echoes the command and sub-code in bytes 3 and 4.
    Reply reply{q.command, q.subCode, {}};
    // Copies at most 70 bytes, wrapping at the end of the area: registers from 250 for 10 give
    // bytes 250 to 255, then 0 to 3.
    auto block = [&](const std::uint8_t* area, std::size_t size, std::size_t start,
                     std::size_t count) {
        count = std::min<std::size_t>(count, kMaxData);
        for (std::size_t i = 0; i < count; ++i) reply.data.push_back(area[(start + i) % size]);
    };
    switch (q.command) {
        case 0:  // identification
            reply.data.assign(m_config.identity.begin(), m_config.identity.end());
            return reply;
        case 15:
            if (q.subCode == 2 && q.data.size() >= 2) {
                // Register reads take a one-byte start; settings and archive reads below take a
                // two-byte big-endian start and a count.
                block(m_registers.data(), m_registers.size(), q.data[0], q.data[1]);
                return reply;
            }
            if ((q.subCode == 1 || q.subCode == 3) && q.data.size() >= 3) {
                const std::size_t start = (std::size_t(q.data[0]) << 8) | q.data[1];
                if (q.subCode == 1)
                    block(m_settings.data(), m_settings.size(), start, q.data[2]);
                else
                    block(m_archive.data(), m_archive.size(), start, q.data[2]);
                return reply;
            }
            // A short or unknown request leaves the meter silent.
            return std::nullopt;
        case 12:
            if (q.subCode == 1 && q.data.size() >= 3) {
                block(m_measurement.data(), m_measurement.size(),
                      (std::size_t(q.data[0]) << 8) | q.data[1], q.data[2]);
                return reply;
            }
            return std::nullopt;
        case 1:  // clock: second, minute, hour, day of week, day, month, year
            if (q.subCode == 0x82 && q.data.size() >= 7) {
                // data[3], the day of week, is not read.
                const std::int64_t t =
                    secondsOf(2000 + fromBcd(q.data[6]), fromBcd(q.data[5]), fromBcd(q.data[4]),
                              fromBcd(q.data[2]), fromBcd(q.data[1]), fromBcd(q.data[0]));
                // The meter goes on from the new time; its archives stay as written.
                m_realStart = std::chrono::steady_clock::now();
                // Restarting both ends of the real-to-meter mapping means the jump is not
                // integrated. If the clock moves back, records resume at the next hour boundary
                // from the current ring pointers.
                m_simStart = t;
                m_simNow = t;
                refreshRegistersLocked();
                return reply;
            }
            return std::nullopt;
        case 14:  // integrator reset
            if (q.subCode == 3) {
                // Only the integrators clear; operating and flow-band times keep counting.
                m_forwardMicro = 0;
                m_reverseMicro = 0;
                ++m_resets;
                refreshRegistersLocked();
                return reply;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::vector<std::uint8_t> MeterModel::archive() {
    std::lock_guard lock(m_mutex);
    advanceLocked();
    // Returns a copy, so it stays readable after the lock is released.
    return m_archive;
}

std::vector<std::uint8_t> MeterModel::registers() {
    std::lock_guard lock(m_mutex);
    advanceLocked();
    return {m_registers.begin(), m_registers.end()};
}

std::vector<std::uint8_t> MeterModel::settingsArea() {
    std::lock_guard lock(m_mutex);
    // Settings never change with time, so no advance is needed.
    return {m_settings.begin(), m_settings.end()};
}

std::int64_t MeterModel::clockSeconds() {
    std::lock_guard lock(m_mutex);
    advanceLocked();
    return m_simNow;
}

std::uint64_t MeterModel::forwardMicro() {
    std::lock_guard lock(m_mutex);
    advanceLocked();
    return m_forwardMicro;
}

void MeterModel::freeze() {
    std::lock_guard lock(m_mutex);
    advanceLocked();
    // Advancing first captures meter time up to this call; with speed 0, later calls leave memory
    // unchanged.
    m_config.speed = 0;
}

void MeterModel::patchArchive(std::uint16_t address, std::uint8_t value) {
    std::lock_guard lock(m_mutex);
    // No advance first; a record later written over this position replaces the byte.
    m_archive[address] = value;
}

std::uint16_t MeterModel::newestHourly() {
    std::lock_guard lock(m_mutex);
    advanceLocked();
    // One slot back from the next-write pointer, wrapping from the first slot to the last.
    return m_hourlyPointer == kHourlyFirst ? kHourlyLast : std::uint16_t(m_hourlyPointer - 32);
}

std::uint16_t MeterModel::newestDaily() {
    std::lock_guard lock(m_mutex);
    advanceLocked();
    return m_dailyPointer == kDailyFirst ? kDailyLast : std::uint16_t(m_dailyPointer - 32);
}

int MeterModel::resets() {
    std::lock_guard lock(m_mutex);
    return m_resets;
}

}  // namespace sim
