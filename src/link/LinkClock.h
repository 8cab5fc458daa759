#pragma once

#include <cstdint>

// What a wait is for; a clock may watch the waits (tests raise a stop at a chosen one and add up
// what is waited after it).
enum class WaitKind {
    Reply,       // a byte of a meter's reply
    TriesPause,  // the pause between tries of one request
    Connect,     // a TCP connection being made
    ModemText,   // the modem's answer text
    EngineStep,  // a 100 ms step of the poll thread (modem waits, the pause between cycles)
    HangUp,      // the fixed delays of a modem hang-up
    Reconnect,   // no wait: marks each attempt of a reconnection (0 ms)
};

// The link's and the poll thread's sense of time: every wait is measured and slept through this,
// so tests can watch the waits and run the frame exchange on a virtual clock.
class LinkClock {
public:
    virtual ~LinkClock() = default;
    virtual std::int64_t nowMs() = 0;
    virtual void sleepMs(int ms) = 0;
    // Called before each slice of a wait (never longer than kWaitSliceMs, except the hang-up
    // delays), with its length in ms.
    virtual void waitBegins(WaitKind /*kind*/, std::int64_t /*ms*/) {}

    // Waits are cut into slices of at most this, so that a stop request is seen within each.
    static constexpr int kWaitSliceMs = 100;
};

// Wall time on a monotonic clock.
class SteadyLinkClock final : public LinkClock {
public:
    std::int64_t nowMs() override;
    void sleepMs(int ms) override;
    static SteadyLinkClock& instance();
};
