#include "serial/clock.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

// The coarse clock is the steady one as of its last tick: never ahead of it, and behind it by
// a few ticks at most (a tick may come late), in the same milliseconds. Read between two steady
// readings, so that no delay in between matters.
TEST(CoarseClock, KeepsTheSteadyClocksMilliseconds) {
  constexpr std::int64_t kFarBehindMs = 1000;
  SteadyClock steady;
  CoarseClock coarse;
  for (int look = 0; look < 100; ++look) {
    std::int64_t before = steady.nowMs();
    std::int64_t coarseNow = coarse.nowMs();
    std::int64_t after = steady.nowMs();
    EXPECT_LE(coarseNow, after);
    EXPECT_GE(coarseNow, before - kFarBehindMs);
  }
}

}  // namespace
}  // namespace kovran
