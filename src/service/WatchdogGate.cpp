#include "service/WatchdogGate.h"

bool WatchdogGate::tick(bool pollRunning, std::uint64_t heartbeat) {
    const bool moved = !m_seen || heartbeat != m_lastBeat;
    m_seen = true;
    m_lastBeat = heartbeat;
    if (!pollRunning || moved) {
        m_silentTicks = 0;
        return true;
    }
    ++m_silentTicks;
    // With staleTicks 2, the first tick without a new heartbeat still feeds the watchdog; the
    // second does not.
    return m_silentTicks < m_staleTicks;
}
