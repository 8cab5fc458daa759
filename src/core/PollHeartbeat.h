#pragma once

#include <cstdint>

// A sign of life of the poll thread for the service watchdog: the thread beats in its waits and
// around every call it makes to the main thread; the main thread reads the count on its own
// timer. A count that stops moving while polling runs means the poll thread is stuck.
namespace pollheartbeat {

// Called by the poll thread; cheap enough for every 100 ms step of a wait.
void beat();
// The number of beats so far (any thread).
std::uint64_t count();

}  // namespace pollheartbeat
