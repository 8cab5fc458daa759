/*
 * The monotonic clock behind every link wait: steady_clock milliseconds, sleeps that skip
 * non-positive lengths, and one shared instance.
 */
#include "link/LinkClock.h"

#include <chrono>
#include <thread>

std::int64_t SteadyLinkClock::nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyLinkClock::sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

SteadyLinkClock& SteadyLinkClock::instance() {
    static SteadyLinkClock clock;
    return clock;
}
