#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "link/LinkClock.h"
#include "link/LinkTransport.h"

// A clock that moves only when the link sleeps or waits. Records the pauses between tries (each
// pause whole, though the link sleeps it in slices) and can raise a stop flag once it reaches
// `stopAtMs`.
class VirtualClock final : public LinkClock {
public:
    std::int64_t nowMs() override { return now; }
    void sleepMs(int ms) override { now += ms; }
    void waitBegins(WaitKind kind, std::int64_t ms) override {
        if (stop && now >= stopAtMs) stop->store(true);
        if (kind == WaitKind::TriesPause) {
            if (m_lastKind == WaitKind::TriesPause)
                pauses.back() += int(ms);
            else
                pauses.push_back(int(ms));
        }
        m_lastKind = kind;
        longestSlice = std::max(longestSlice, ms);
    }
    std::int64_t now = 0;
    std::vector<int> pauses;
    std::int64_t longestSlice = 0;
    std::atomic<bool>* stop = nullptr;
    std::int64_t stopAtMs = 0;

private:
    WaitKind m_lastKind = WaitKind::Reply;
};

// A byte of a scripted reply and when it arrives, in ms after the request was written.
struct TimedByte {
    std::int64_t atMs;
    std::uint8_t value;
};

// Memory transport for the frame layer: each write takes the next scripted reply (none when the
// script is used up); reads follow the virtual clock.
class ScriptedTransport final : public LinkTransport {
public:
    ScriptedTransport(VirtualClock& clock, std::deque<std::vector<TimedByte>> replies,
                      int readAttemptMs = 0)
        : m_clock(clock), m_replies(std::move(replies)), m_readAttemptMs(readAttemptMs) {}

    int writeBytes(const std::uint8_t* data, int count) override {
        written->emplace_back(data, data + count);
        m_pending.clear();
        if (!m_replies.empty()) {
            for (const TimedByte& b : m_replies.front())
                m_pending.push_back({m_clock.now + b.atMs, b.value});
            m_replies.pop_front();
        }
        return count;
    }

    bool readByte(std::uint8_t* byte, LinkClock&, std::int64_t deadlineMs) override {
        if (!m_pending.empty() && m_pending.front().atMs <= deadlineMs) {
            m_clock.now = std::max(m_clock.now, m_pending.front().atMs) + msPerByte;
            *byte = m_pending.front().value;
            m_pending.pop_front();
            return true;
        }
        m_clock.now = std::max(m_clock.now, deadlineMs);
        return false;
    }

    int readAttemptMs() const override { return m_readAttemptMs; }

    std::vector<std::vector<std::uint8_t>>* written = &m_ownWritten;
    // Time each byte taken costs (a peer whose bytes are always already there).
    int msPerByte = 0;

private:
    VirtualClock& m_clock;
    std::deque<std::vector<TimedByte>> m_replies;
    std::deque<TimedByte> m_pending;
    int m_readAttemptMs;
    std::vector<std::vector<std::uint8_t>> m_ownWritten;
};

// Bytes that all arrive at once, `atMs` after the request.
inline std::vector<TimedByte> at(std::int64_t atMs, const std::vector<std::uint8_t>& bytes) {
    std::vector<TimedByte> out;
    for (std::uint8_t b : bytes) out.push_back({atMs, b});
    return out;
}

inline std::vector<TimedByte> operator+(std::vector<TimedByte> a, const std::vector<TimedByte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
