#include "frontend/progress_line.h"

#include <cstdio>

#include "common/printable.h"

namespace kovran {

namespace {

const Text kCutMark = "...";

Text twoDigits(std::uint64_t value) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%02u", static_cast<unsigned>(value % 100));
  return digits;
}

// A size of 0 says nothing for files such as those under /proc, which have data all the same.
bool sizeKnown(const ProgressSnapshot& progress) { return progress.total != 0; }

Text sentOfTotal(const ProgressSnapshot& progress) {
  return std::to_string(progress.sent) + " of " + std::to_string(progress.total) + " bytes";
}

Text bytesSent(const ProgressSnapshot& progress) {
  return std::to_string(progress.sent) + " bytes sent";
}

// Everything after the file name.
Text progressTail(const ProgressSnapshot& progress) {
  Text tail = ": ";
  if (sizeKnown(progress)) {
    tail += sentOfTotal(progress) + " (" + std::to_string(progress.sent * 100 / progress.total) +
            "%)";
  } else {
    tail += bytesSent(progress);
  }
  if (progress.elapsedMs <= 0 || progress.sent == 0) return tail;
  std::uint64_t rate =
      (progress.sent - 1) * 1000 / static_cast<std::uint64_t>(progress.elapsedMs);
  tail += ", " + std::to_string(rate) + " B/s";
  if (rate == 0 || !sizeKnown(progress) || progress.sent > progress.total) return tail;
  std::uint64_t left = progress.total - progress.sent;
  return tail + ", " + clockTime((left + rate - 1) / rate) + " left";
}

bool continuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The last `room` bytes of the name behind the cut mark, not starting inside a UTF-8 character.
Text nameTail(const Text& name, std::size_t room) {
  std::size_t from = name.size() - (room - kCutMark.size());
  while (from < name.size() && continuationByte(name[from])) ++from;
  return kCutMark + name.substr(from);
}

}  // namespace

Text clockTime(std::uint64_t seconds) {
  std::uint64_t hours = seconds / 3600;
  std::uint64_t minutes = seconds / 60 % 60;
  Text tail = twoDigits(seconds % 60);
  if (hours == 0) return std::to_string(minutes) + ":" + tail;
  return std::to_string(hours) + ":" + twoDigits(minutes) + ":" + tail;
}

Text progressLine(const ProgressSnapshot& progress, std::size_t columns) {
  // Measured as the report stream shows it, with the name's controls escaped.
  Text name = printable(progress.file);
  Text tail = progressTail(progress);
  Text line = name + tail;
  if (columns == 0) return line;
  // The last column stays free: a line that fills the row wraps on some terminals.
  std::size_t width = columns - 1;
  if (line.size() <= width) return line;
  if (tail.size() + kCutMark.size() < width) {
    return nameTail(name, width - tail.size()) + tail;
  }
  return line.substr(0, width);
}

Text finalLine(const ProgressSnapshot& progress) {
  if (!sizeKnown(progress) || progress.sent == progress.total) {
    return progress.file + ": " + bytesSent(progress);
  }
  return progress.file + ": " + sentOfTotal(progress) + " sent";
}

}  // namespace kovran
