#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/text.h"

namespace kovran {

// Where a file's transfer stands between its requests.
enum class ProgressPhase {
  WaitingForFirstRequest,  // no request yet: "waiting for the first request, 0:12"
  Sending,
  Paused,  // requests came and then none for a while: "paused 0:05", time left unknown
};

struct ProgressSnapshot {
  Text file;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  // Since the first byte went out: the wait for the first request is no part of the rate,
  // which counts the bytes after that first one.
  std::int64_t elapsedMs = 0;
  // Bytes a second lately, when the caller measures it over a window; else the mean since the
  // first byte, from elapsedMs.
  std::optional<std::uint64_t> recentRate;
  ProgressPhase phase = ProgressPhase::Sending;
  std::int64_t phaseMs = 0;  // how long it has been waiting or paused
};

// "FW.BIN: 20480 of 65536 bytes (31%), 960 B/s, 0:47 left"; the rate and the time left show
// once there is time to measure them. With a total of 0 the size is unknown: "N bytes sent"
// and the rate only. Given the terminal's columns, the line fits in one row less a column; what
// gives way first is the name, cut from the left ("...ail.bin") down to a few characters, then
// the rate, then the byte counts, then the name; the percent and the time left stay longest.
// No figure is ever cut: too narrow for the percent, the line is empty. Where the whole line
// fits with room to spare, a bar shows the share: "fw.bin ▕██████▌    ▏ 52%  ...".
Text progressLine(const ProgressSnapshot& progress, std::size_t columns = 0);

// "SUBJECT: WHAT, 0:12", for any wait that has a name and a clock ("waiting for /dev/ttyUSB0 to
// appear"); fitted like the progress line, the subject going first, then the words.
Text waitingLine(const Text& subject, const Text& what, std::int64_t waitedMs,
                 std::size_t columns = 0);

// "FW.BIN: 65536 bytes sent in 1:08, 960 B/s" for a whole file or one of unknown size,
// "FW.BIN: 20480 of 65536 bytes sent in 0:21, 960 B/s" otherwise; the time and the mean rate
// from the first byte on, once there was one.
Text finalLine(const ProgressSnapshot& progress);

// "FW.BIN: sending 65536 bytes": the line a file starts with where no line is redrawn.
Text startLine(const Text& file, std::uint64_t total);

// m:ss, or h:mm:ss from an hour on.
Text clockTime(std::uint64_t seconds);

}  // namespace kovran
