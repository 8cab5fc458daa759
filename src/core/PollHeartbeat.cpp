/*
 * Keeps one process-wide beat counter; relaxed order is enough because readers only watch whether
 * it moves.
 */
#include "core/PollHeartbeat.h"

#include <atomic>

namespace {
std::atomic<std::uint64_t> g_beats{0};
}

namespace pollheartbeat {

void beat() {
    g_beats.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t count() {
    return g_beats.load(std::memory_order_relaxed);
}

}  // namespace pollheartbeat
