#pragma once

#include <cstdint>
#include <functional>

#include "serial/clock.h"

namespace kovran {

// Time that moves only when something sleeps on it or a test moves it.
class FakeClock final : public Clock {
 public:
  std::int64_t nowMs() override { return now_; }
  void sleepMs(int ms) override { advance(ms); }

  void advance(std::int64_t ms) {
    now_ += ms;
    if (onAdvance) onAdvance(now_);
  }

  // Runs after every step of time, e.g. to raise a modem line at a given moment.
  std::function<void(std::int64_t nowMs)> onAdvance;

 private:
  std::int64_t now_ = 0;
};

}  // namespace kovran
