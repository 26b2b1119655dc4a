#pragma once

#include <memory>
#include <mutex>

#include "common/text.h"

namespace kovran {

// The report a run keeps: each line handed over in one write as it comes, so that a station
// that runs all day loses no pass to a crash, and, appended with O_APPEND, many runs can share
// one file without splicing their lines. Lines may come from every port's thread.
class ReportFile {
 public:
  // Creates the file, emptied unless appending; none, with the cause on standard error, when
  // it cannot be written.
  static std::unique_ptr<ReportFile> open(const Text& path, bool appends);
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  void writeLine(const Text& line);
  // False, with the cause on standard error, when a line was lost or the close failed.
  bool close();

 private:
  ReportFile(Text path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::mutex mutex_;
  Text path_;
  int fd_;
  int lostError_ = 0;  // the errno of the first line lost
};

}  // namespace kovran
