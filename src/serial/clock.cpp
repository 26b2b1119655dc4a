/*
 * Reads two monotonic clocks in milliseconds, so setting the wall clock does not disturb measured
 * intervals.
 */
#include "serial/clock.h"

#include <time.h>

#include <chrono>

#include "common/wait.h"

namespace kovran {

std::int64_t SteadyClock::nowMs() {
  auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
}

void SteadyClock::sleepMs(int ms) { waitUntilReady({}, ms); }

std::int64_t CoarseClock::nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // Widened before multiplying; 2 s and 345678901 ns give 2345, the fraction of a millisecond
  // being cut off.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void CoarseClock::sleepMs(int ms) { waitUntilReady({}, ms); }

}  // namespace kovran
