#pragma once

#include <chrono>

#include "serial/clock.h"

namespace kovran {

// The time of day, for records that say when something happened; no wait is ever timed by it.
class WallClock final : public Clock {
 public:
  std::int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleepMs(int) override {}
};

}  // namespace kovran
