#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "common/text.h"
#include "frontend/batch/gang_summary.h"

namespace kovran {

class ReportStream;

// One JSON object per line, one line per port, in the order named.
Text reportLines(const std::vector<PortResult>& results);
// The line of one port's run, or of one pass of a station, newline included.
Text reportLine(const PortResult& result);

// The text as a JSON string, quotes included. Bytes that are not UTF-8 become U+FFFD, since a
// JSON text must be UTF-8 throughout.
Text jsonString(const Text& text);
// The same, or null for an empty text: a field that has nothing to tell.
Text jsonOrNull(const Text& text);

// The record a batch or gang run keeps with --report. Opened before any port, so that a
// record that cannot be kept costs no run; written once every port has ended. A regular file
// is written beside its name and renamed into place, so that it is whole or not there, and an
// old one stays until the new one replaces it. Appended to, it is opened as it is and each line
// goes in one O_APPEND write, so that many runs can share it. A station's lines are written as
// its passes end. No open or write of it waits past a signal.
class RunReport {
 public:
  // None asked for: finishing it writes nothing.
  RunReport() = default;
  ~RunReport();
  RunReport(RunReport&& other) noexcept;
  RunReport& operator=(RunReport&&) = delete;
  RunReport(const RunReport&) = delete;

  // None when it cannot be created; the cause is said on errors.
  static std::optional<RunReport> open(const std::optional<Text>& path, bool appends,
                                       ReportStream& errors);

  // From now on each pass's line is written as it ends, from any port's thread, and finish
  // writes no more lines.
  void writeAsPassesEnd() { linesAsTheyCome_ = true; }
  void writePass(const PortResult& pass);

  // Writes every port's line. The status stays the run's own unless the record was lost while
  // every port succeeded.
  // A record that could not be written is said on errors.
  int finish(const std::vector<PortResult>& results, int status, ReportStream& errors);

 private:
  RunReport(Text name, int fd, Text target, Text beside)
      : name_(std::move(name)), fd_(fd), target_(std::move(target)), beside_(std::move(beside)) {}

  // An errno value when it cannot be opened.
  static std::variant<RunReport, int> openAt(const Text& path, bool appends);
  static std::variant<RunReport, int> openBeside(const Text& path, bool exists, mode_t mode);
  // The cause when not all of it is where it belongs.
  std::optional<Text> writeAndPlace(const std::vector<PortResult>& results);
  void closeAndRemove();

  Text name_;  // as the user gave it
  int fd_ = -1;
  Text target_;  // where a regular report goes in the end; empty for a FIFO or device
  Text beside_;  // the file written until then
  std::mutex mutex_;
  bool linesAsTheyCome_ = false;
  std::optional<Text> lost_;  // why a line written as it came was lost
};

}  // namespace kovran
