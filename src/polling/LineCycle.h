#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

// Where the poll workers of several lines meet. At most `parallelLines` lines poll at the same
// time, and they take their places in the order they joined, so the lines start each cycle in a
// fixed order; a cycle ends when every line taking part has finished its pass over its meters.
// Used from the worker threads and the main thread; every method is thread-safe.
class LineCycle {
public:
    explicit LineCycle(int parallelLines);

    // A new line; it takes part in the current cycle when none is under way, else from the next
    // one. Returns its rank, which orders the lines' starts.
    int Join();

    // Waits until the line of `rank` may poll: a place is free, and every line that joined before
    // it has started this cycle. False when `stop` came first.
    bool BeginPass(int rank, const std::atomic<bool>& stop);

    enum class PassEnd { Last, Other, Stopped };
    // Frees the line's place and waits until every line of the cycle has finished its pass. Last
    // for the one line that finished the cycle; Stopped when `stop` came first.
    PassEnd EndPass(const std::atomic<bool>& stop);

    // Lines taking part in the current cycle.
    int ActiveLines() const;
    // Wakes every waiter to look at its stop request now rather than at its next look.
    void Wake();

private:
    bool mayStartLocked(int rank) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    const int m_limit;
    int m_nextRank = 0;
    std::set<int> m_active;   // lines of the current cycle
    std::set<int> m_pending;  // lines that joined during it
    std::set<int> m_started;  // lines that began their pass in this cycle
    int m_polling = 0;
    int m_finished = 0;
    bool m_underWay = false;
    std::uint64_t m_cycle = 0;
};
