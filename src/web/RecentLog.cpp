/*
 * Keeps a bounded deque of log lines under one mutex: add stamps each line with the next serial
 * and drops the oldest past capacity, and after walks back from the newest.
 */
#include "web/RecentLog.h"

#include <algorithm>

void RecentLog::add(const QString& number, int level, const QString& dateTime,
                    const QString& text) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(Line{++m_serial, number, level, dateTime, text});
    while (m_lines.size() > m_capacity) m_lines.pop_front();
}

std::vector<RecentLog::Line> RecentLog::after(qint64 afterSerial, size_t limit) const {
    std::lock_guard lock(m_mutex);
    std::vector<Line> out;
    for (auto it = m_lines.rbegin(); it != m_lines.rend() && out.size() < limit; ++it) {
        // Serials rise along the deque, so the first line at or below afterSerial ends the walk.
        if (it->serial <= afterSerial) break;
        out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
    return out;
}
