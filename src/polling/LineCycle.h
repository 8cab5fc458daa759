#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

// Where the poll workers of several lines meet: a pool of workers that take the lines of a cycle
// one after another, in the order of their first meters, each line by one worker at a time. A
// cycle ends when every worker has found no line left to take; the next cycle's lines are read
// afresh by the first worker that asks for one. Used from the worker threads and the main
// thread; every method is thread-safe.
class LineCycle {
public:
    // The lines of a new cycle, in the order they are to be taken. Called by a worker thread,
    // outside every lock of the pool.
    using LineLoader = std::function<std::vector<QString>()>;

    // A new worker; it takes part in the cycle under way.
    void Join();
    int Workers() const;

    // The next line of this cycle for a worker (loading the cycle's lines when it is the first to
    // ask); none when every line has been taken, or when `stop` came.
    std::optional<QString> TakeLine(const LineLoader& load, const std::atomic<bool>& stop);
    // Whether more than one line is being polled at once in this cycle.
    bool SeveralAtOnce() const;

    // A line's reconnection budget lasts from pass to pass, whichever worker polls it.
    std::uint8_t Attempts(const QString& line) const;
    void SetAttempts(const QString& line, std::uint8_t attempts);

    enum class PassEnd { Last, Other, Stopped };
    // The worker found no line left; waits until every worker has. Last for the one worker that
    // ended the cycle; Stopped when `stop` came first.
    PassEnd EndPass(const std::atomic<bool>& stop);

    // Wakes every waiter to look at its stop request now rather than at its next look.
    void Wake();

    static constexpr std::uint8_t kInitialAttempts = 3;

private:
    enum class Lines { Unread, Reading, Read };

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_workers = 0;
    int m_finished = 0;
    Lines m_state = Lines::Unread;
    std::vector<QString> m_lines;
    std::size_t m_next = 0;
    std::uint64_t m_cycle = 0;
    std::map<QString, std::uint8_t> m_attempts;
};
