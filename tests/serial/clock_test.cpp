#include "serial/clock.h"

#include <gtest/gtest.h>
#include <time.h>

namespace kovran {
namespace {

// The coarse clock is the steady one as of its last tick: never ahead of it, and behind it by
// no more than a tick. Read between two steady readings, so that no delay in between matters.
TEST(CoarseClock, KeepsTheSteadyClocksMillisecondsWithinATick) {
  timespec resolution{};
  ASSERT_EQ(::clock_getres(CLOCK_MONOTONIC_COARSE, &resolution), 0);
  std::int64_t tickMs = resolution.tv_sec * 1000 + resolution.tv_nsec / 1000000 + 1;
  SteadyClock steady;
  CoarseClock coarse;
  for (int look = 0; look < 100; ++look) {
    std::int64_t before = steady.nowMs();
    std::int64_t coarseNow = coarse.nowMs();
    std::int64_t after = steady.nowMs();
    EXPECT_LE(coarseNow, after);
    EXPECT_GE(coarseNow, before - tickMs);
  }
}

}  // namespace
}  // namespace kovran
