/*
 * Both clocks sleep through a wait given no handles, with ms as its limit; SteadyClock cuts its
 * reading to whole milliseconds.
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

void CoarseClock::sleepMs(int ms) { waitUntilReady({}, ms); }

}  // namespace kovran
