#pragma once

#include <cstdint>

namespace kovran {

// Time for the open and close waits; tests put a fake in its place.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowMs() = 0;
  virtual void sleepMs(int ms) = 0;
};

class SteadyClock final : public Clock {
 public:
  std::int64_t nowMs() override;
  void sleepMs(int ms) override;
};

}  // namespace kovran
