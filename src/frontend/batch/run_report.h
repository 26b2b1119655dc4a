#pragma once

#include <optional>
#include <vector>

#include "common/text.h"
#include "frontend/batch/gang_summary.h"

namespace kovran {

// One JSON object per line, one line per port, in the order named.
Text reportLines(const std::vector<PortResult>& results);

// The text as a JSON string, quotes included. Bytes that are not UTF-8 become U+FFFD, since a
// JSON text must be UTF-8 throughout.
Text jsonString(const Text& text);

// The record a batch or gang run keeps with --report. Opened before any port, so that a
// record that cannot be kept costs no run; written once every port has ended.
class RunReport {
 public:
  // None asked for: finishing it writes nothing.
  RunReport() = default;
  ~RunReport();
  RunReport(RunReport&& other) noexcept;
  RunReport& operator=(RunReport&&) = delete;
  RunReport(const RunReport&) = delete;

  // None when it cannot be created; the cause is said on standard error.
  static std::optional<RunReport> open(const std::optional<Text>& path);

  // Writes every port's line. The status stays the run's own unless the record was lost while
  // every port succeeded.
  int finish(const std::vector<PortResult>& results, int status);

 private:
  RunReport(Text path, int fd) : path_(std::move(path)), fd_(fd) {}

  Text path_;
  int fd_ = -1;
};

}  // namespace kovran
