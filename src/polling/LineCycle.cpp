/*
 * Hands out the lines of each cycle to the worker threads under one mutex. The first TakeLine
 * after a cycle ends loads the list while other takers wait, and each later call gets the next
 * unused line. EndPass counts finished workers; the last one resets the list to unread and bumps
 * the cycle counter, which releases the others. Every wait also wakes each 100 ms to check its
 * stop flag.
 */
#include "polling/LineCycle.h"

#include <chrono>

namespace {
// Waiters look at their stop request at least this often, as the engine's own waits do.
constexpr std::chrono::milliseconds kStopLook{100};
}  // namespace

void LineCycle::Join() {
    std::lock_guard lock(m_mutex);
    ++m_workers;
}

int LineCycle::Workers() const {
    std::lock_guard lock(m_mutex);
    return m_workers;
}

std::optional<QString> LineCycle::TakeLine(const LineLoader& load, const std::atomic<bool>& stop) {
    std::unique_lock lock(m_mutex);
    while (m_state != Lines::Read) {
        if (stop.load()) return std::nullopt;
        if (m_state == Lines::Unread) {
            m_state = Lines::Reading;
            // The loader runs without the lock so that other calls are not held up meanwhile; the
            // Reading state makes other takers wait rather than load a second time.
            lock.unlock();
            std::vector<QString> lines = load();
            lock.lock();
            m_lines = std::move(lines);
            m_next = 0;
            m_state = Lines::Read;
            m_changed.notify_all();
            break;
        }
        m_changed.wait_for(lock, kStopLook);
    }
    if (stop.load() || m_next >= m_lines.size()) return std::nullopt;
    return m_lines[m_next++];
}

bool LineCycle::SeveralAtOnce() const {
    std::lock_guard lock(m_mutex);
    return m_workers > 1 && m_lines.size() > 1;
}

std::uint8_t LineCycle::Attempts(const QString& line) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_attempts.find(line);
    return it == m_attempts.end() ? kInitialAttempts : it->second;
}

void LineCycle::SetAttempts(const QString& line, std::uint8_t attempts) {
    std::lock_guard lock(m_mutex);
    m_attempts[line] = attempts;
}

LineCycle::PassEnd LineCycle::EndPass(const std::atomic<bool>& stop) {
    std::unique_lock lock(m_mutex);
    // With 3 workers, the first two to finish wait for the cycle counter to change; the third
    // brings m_finished to 3, resets it and wakes them.
    if (++m_finished >= m_workers) {
        m_finished = 0;
        m_state = Lines::Unread;
        ++m_cycle;
        m_changed.notify_all();
        return PassEnd::Last;
    }
    const std::uint64_t cycle = m_cycle;
    while (m_cycle == cycle) {
        if (stop.load()) return PassEnd::Stopped;
        m_changed.wait_for(lock, kStopLook);
    }
    return PassEnd::Other;
}

void LineCycle::Wake() {
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}
