#pragma once

#include <QString>
#include <deque>
#include <mutex>
#include <vector>

// The newest lines of the station's event log, for the web view: written on the main thread as
// the log grows, read on the web view's thread. Bounded.
class RecentLog {
public:
    struct Line {
        qint64 serial = 0;  // 1, 2, ... in the order of arrival, for "lines after N"
        QString number;
        int level = 0;
        QString dateTime;
        QString text;
    };

    explicit RecentLog(size_t capacity = 2000) : m_capacity(capacity) {}

    void add(const QString& number, int level, const QString& dateTime, const QString& text);
    // Lines newer than `afterSerial`, oldest first, at most `limit` of the newest.
    std::vector<Line> after(qint64 afterSerial, size_t limit) const;

private:
    const size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<Line> m_lines;
    qint64 m_serial = 0;
};
