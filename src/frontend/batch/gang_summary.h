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

// Milliseconds as seconds with three decimals, as the summary and the report give them.
Text decimalSeconds(std::int64_t ms);

}  // namespace kovran
