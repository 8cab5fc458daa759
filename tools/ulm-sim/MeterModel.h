#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SimFrame.h"

namespace sim {

// How one simulated meter starts and behaves.
struct MeterConfig {
    std::uint8_t address = 1;
    // Hours of archive history written before the simulation starts (the rings keep the last
    // 1080 hours and 366 days of it).
    int historyHours = 24 * 50;
    // Simulated seconds per real second; 0 freezes the meter (memory never changes by itself).
    double speed = 1.0;
    // Local time of the meter at the start, seconds since 2000-01-01 00:00; 0 = the computer's.
    std::int64_t startTime = 0;
    // Flow profile, m3/h: base + amplitude * sin(2 pi t / period); below zero is reverse flow.
    double flowBase = 4.0;
    double flowAmplitude = 6.0;
    double flowPeriodHours = 24.0;
    std::uint8_t diameterCode = 4;
    std::string identity = "ULM-312 v2.07";
};

struct Reply {
    std::uint8_t b3 = 0;
    std::uint8_t b4 = 0;
    std::vector<std::uint8_t> data;
};

// One meter's memory and life: the register area (clock, integrators, operating time, archive
// pointers), the measurement area (flow float), the settings area, and the hourly and daily
// archive rings, written as simulated time passes. Thread-safe.
class MeterModel {
public:
    explicit MeterModel(const MeterConfig& config);

    std::uint8_t address() const { return m_config.address; }
    // Answers one request as the meter does; no value means the meter stays silent.
    std::optional<Reply> handle(const Request& request);

    // Views for tests and benchmarks (after bringing the meter up to the current time).
    std::vector<std::uint8_t> archive();
    std::vector<std::uint8_t> registers();
    std::vector<std::uint8_t> settingsArea();
    std::int64_t clockSeconds();  // meter local time, seconds since 2000-01-01
    std::uint64_t forwardMicro();
    int resets();
    // Brings the meter up to the current time and stops its clock there.
    void freeze();
    // Overwrites one byte of archive memory (tests: damaged stamps and check bytes).
    void patchArchive(std::uint16_t address, std::uint8_t value);
    // Position of the newest hourly (daily) record.
    std::uint16_t newestHourly();
    std::uint16_t newestDaily();

    // Calendar helpers on seconds since 2000-01-01 (no time zones, no DST).
    struct Civil {
        int year, month, day, hour, minute, second, dayOfWeek;
    };
    static Civil civil(std::int64_t seconds);
    static std::int64_t secondsOf(int year, int month, int day, int hour, int minute, int second);
    static std::int64_t localNowSeconds();

private:
    void advanceLocked();
    void stepTo(std::int64_t target);
    void writeHourlyLocked(std::int64_t stamp);
    void writeDailyLocked(std::int64_t stamp);
    void writeRecordLocked(std::uint16_t position, std::int64_t stamp);
    void refreshRegistersLocked();
    double flowAt(std::int64_t seconds) const;

    MeterConfig m_config;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_realStart;
    std::int64_t m_simStart = 0;  // meter seconds at m_realStart
    std::int64_t m_simNow = 0;    // meter seconds up to which the memory is written
    double m_fraction = 0;        // sub-second remainder of the integration
    std::uint64_t m_forwardMicro = 0;
    std::uint64_t m_reverseMicro = 0;
    std::uint64_t m_operatingSeconds = 0;
    std::uint64_t m_lowFlowSeconds = 0;
    std::uint64_t m_highFlowSeconds = 0;
    std::uint8_t m_periodEvents = 0;
    std::uint16_t m_hourlyPointer = 0x4000;
    std::uint16_t m_dailyPointer = 0xD000;
    int m_resets = 0;
    std::array<std::uint8_t, 256> m_registers{};
    std::array<std::uint8_t, 512> m_measurement{};
    std::array<std::uint8_t, 512> m_settings{};
    std::vector<std::uint8_t> m_archive;
};

}  // namespace sim
