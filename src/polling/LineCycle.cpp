#include "polling/LineCycle.h"

#include <algorithm>
#include <chrono>

namespace {
// Waiters look at their stop request at least this often, as the engine's own waits do.
constexpr std::chrono::milliseconds kStopLook{100};
}  // namespace

LineCycle::LineCycle(int parallelLines) : m_limit(std::max(1, parallelLines)) {}

int LineCycle::Join() {
    std::lock_guard lock(m_mutex);
    const int rank = m_nextRank++;
    (m_underWay ? m_pending : m_active).insert(rank);
    return rank;
}

bool LineCycle::mayStartLocked(int rank) const {
    if (m_polling >= m_limit || !m_active.count(rank) || m_started.count(rank)) return false;
    for (int earlier : m_active) {
        if (earlier >= rank) break;
        if (!m_started.count(earlier)) return false;
    }
    return true;
}

bool LineCycle::BeginPass(int rank, const std::atomic<bool>& stop) {
    std::unique_lock lock(m_mutex);
    while (!mayStartLocked(rank)) {
        if (stop.load()) return false;
        m_changed.wait_for(lock, kStopLook);
    }
    if (stop.load()) return false;
    ++m_polling;
    m_started.insert(rank);
    m_underWay = true;
    m_changed.notify_all();  // the next line in order may now take a free place
    return true;
}

LineCycle::PassEnd LineCycle::EndPass(const std::atomic<bool>& stop) {
    std::unique_lock lock(m_mutex);
    --m_polling;
    ++m_finished;
    if (m_finished >= int(m_active.size())) {
        m_finished = 0;
        m_started.clear();
        m_underWay = false;
        m_active.merge(m_pending);
        ++m_cycle;
        m_changed.notify_all();
        return PassEnd::Last;
    }
    m_changed.notify_all();
    const std::uint64_t cycle = m_cycle;
    while (m_cycle == cycle) {
        if (stop.load()) return PassEnd::Stopped;
        m_changed.wait_for(lock, kStopLook);
    }
    return PassEnd::Other;
}

int LineCycle::ActiveLines() const {
    std::lock_guard lock(m_mutex);
    return int(m_active.size());
}

void LineCycle::Wake() {
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}
