#pragma once

#include <cstdint>

// The link's sense of time: every wait of the frame layer is measured and slept through this, so
// tests can run the exchange on a virtual clock.
class LinkClock {
public:
    virtual ~LinkClock() = default;
    virtual std::int64_t nowMs() = 0;
    virtual void sleepMs(int ms) = 0;
};

// Wall time on a monotonic clock.
class SteadyLinkClock final : public LinkClock {
public:
    std::int64_t nowMs() override;
    void sleepMs(int ms) override;
    static SteadyLinkClock& instance();
};
