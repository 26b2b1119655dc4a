#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/text.h"
#include "frontend/batch/batch_run.h"

namespace kovran {

// How one port of a gang run ended, and how long its run took.
struct PortResult {
  Text label;
  PortOutcome outcome;
  std::int64_t elapsedMs = 0;
};

// 0 when every port got every file; otherwise the status of the first port, in the order
// named, that failed, so that a script reads the statuses of a one-port run.
int gangStatus(const std::vector<PortResult>& results);

// A table of the ports (name, bytes sent, seconds, status, cause), then a line that names the
// ports that failed or says that none did. Controls in names and causes are escaped. Given a
// terminal's columns that the table would not fit in, each port's fields are stacked instead.
Text gangSummary(const std::vector<PortResult>& results, std::size_t columns = 0);

// One JSON object per line, one line per port, in the order named.
Text gangReport(const std::vector<PortResult>& results);

// The text as a JSON string, quotes included. Bytes that are not UTF-8 become U+FFFD, since a
// JSON text must be UTF-8 throughout.
Text jsonString(const Text& text);

}  // namespace kovran
