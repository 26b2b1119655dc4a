#include "frontend/progress_line.h"

#include <cstdio>

namespace kovran {

namespace {

Text twoDigits(std::uint64_t value) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%02u", static_cast<unsigned>(value % 100));
  return digits;
}

std::uint64_t percentOf(const ProgressSnapshot& progress) {
  if (progress.total == 0) return 100;
  return progress.sent * 100 / progress.total;
}

Text sentOfTotal(const ProgressSnapshot& progress) {
  return std::to_string(progress.sent) + " of " + std::to_string(progress.total) + " bytes";
}

}  // namespace

Text clockTime(std::uint64_t seconds) {
  std::uint64_t hours = seconds / 3600;
  std::uint64_t minutes = seconds / 60 % 60;
  Text tail = twoDigits(seconds % 60);
  if (hours == 0) return std::to_string(minutes) + ":" + tail;
  return std::to_string(hours) + ":" + twoDigits(minutes) + ":" + tail;
}

Text progressLine(const ProgressSnapshot& progress) {
  Text line = progress.file + ": " + sentOfTotal(progress) + " (" +
              std::to_string(percentOf(progress)) + "%)";
  if (progress.elapsedMs <= 0 || progress.sent == 0) return line;
  std::uint64_t rate = progress.sent * 1000 / static_cast<std::uint64_t>(progress.elapsedMs);
  line += ", " + std::to_string(rate) + " B/s";
  if (rate == 0 || progress.sent > progress.total) return line;
  std::uint64_t left = progress.total - progress.sent;
  return line + ", " + clockTime((left + rate - 1) / rate) + " left";
}

Text finalLine(const ProgressSnapshot& progress) {
  if (progress.sent == progress.total) {
    return progress.file + ": " + std::to_string(progress.sent) + " bytes sent";
  }
  return progress.file + ": " + sentOfTotal(progress) + " sent";
}

}  // namespace kovran
