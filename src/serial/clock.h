#pragma once

#include <time.h>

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

// The time as of the system's last tick: a few milliseconds coarse, but read without the
// hardware counter, which costs more than the rest of a byte's work on some machines. For a
// loop that asks whether time has moved once per byte.
class CoarseClock final : public Clock {
 public:
  std::int64_t nowMs() override { return readMs(); }
  static std::int64_t readMs() { return readTickNs() / 1000000; }
  // The time of the last tick in nanoseconds: changes exactly when the clock moves, and costs
  // no division, for a test of whether it has.
  static std::int64_t readTickNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  void sleepMs(int ms) override;
};

}  // namespace kovran
