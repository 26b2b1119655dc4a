/*
 * Keeps one running instant, in microseconds, when the line can have finished all bytes taken, and
 * measures what is left from it.
 */
#include "serial/network/line_pace.h"

#include <algorithm>

#include "serial/option_text.h"

namespace kovran {

void LinePace::setLine(const PortSettings& settings) {
  byteTimeUs_ =
      bitsPerByte(settings) * std::int64_t{1000000} / std::max<std::int64_t>(1, settings.speed);
  // A very high speed would round to zero, by which notCarried() divides.
  byteTimeUs_ = std::max<std::int64_t>(1, byteTimeUs_);
}

void LinePace::taken(std::size_t bytes, std::int64_t nowMs) {
  // After an idle gap the line starts from now, not from its old end.
  carriedAtUs_ =
      std::max(carriedAtUs_, nowMs * 1000) + static_cast<std::int64_t>(bytes) * byteTimeUs_;
}

std::size_t LinePace::notCarried(std::int64_t nowMs) const {
  std::int64_t leftUs = carriedAtUs_ - nowMs * 1000;
  if (leftUs <= 0) return 0;
  // Rounds up: 1500 us left at 1042 us a byte is 2 bytes.
  return static_cast<std::size_t>((leftUs + byteTimeUs_ - 1) / byteTimeUs_);
}

std::int64_t LinePace::msUntilCarried(std::int64_t nowMs) const {
  return std::max<std::int64_t>(1, (carriedAtUs_ - nowMs * 1000 + 999) / 1000);
}

}  // namespace kovran
