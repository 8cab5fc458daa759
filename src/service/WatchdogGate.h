#pragma once

#include <cstdint>

// Decides, at each tick of a main-thread timer, whether the service manager's watchdog may be fed:
// the tick itself proves the main thread alive, and the poll thread's heartbeat count must have
// moved within the last `staleTicks` ticks while polling runs. A stopped poll is not a hung one.
class WatchdogGate {
public:
    explicit WatchdogGate(int staleTicks = 2) : m_staleTicks(staleTicks) {}

    // True when a keep-alive is due now.
    bool tick(bool pollRunning, std::uint64_t heartbeat);

private:
    int m_staleTicks;
    bool m_seen = false;
    std::uint64_t m_lastBeat = 0;
    int m_silentTicks = 0;
};
