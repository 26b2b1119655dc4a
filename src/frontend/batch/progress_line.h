#pragma once

#include <cstddef>
#include <cstdint>

#include "common/text.h"

namespace kovran {

struct ProgressSnapshot {
  Text file;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  // Since the first byte went out: the wait for the first request is no part of the rate,
  // which counts the bytes after that first one.
  std::int64_t elapsedMs = 0;
};

// "FW.BIN: 20480 of 65536 bytes (31%), 960 B/s, 0:47 left"; the rate and the time left show
// once there is time to measure them. With a total of 0 the size is unknown: "N bytes sent"
// and the rate only. Given the terminal's columns, the line fits in one row less a column; what
// gives way first is the name, cut from the left ("...ail.bin") down to a few characters, then
// the rate, then the byte counts, then the name; the percent and the time left stay longest.
// No figure is ever cut: too narrow for the percent, the line is empty.
Text progressLine(const ProgressSnapshot& progress, std::size_t columns = 0);

// "FW.BIN: 65536 bytes sent" for a whole file or one of unknown size,
// "FW.BIN: 20480 of 65536 bytes sent" otherwise.
Text finalLine(const ProgressSnapshot& progress);

// m:ss, or h:mm:ss from an hour on.
Text clockTime(std::uint64_t seconds);

}  // namespace kovran
