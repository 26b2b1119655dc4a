#pragma once

#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "common/wait.h"

namespace kovran {

// Where a batch run reports: standard error.
class ReportStream {
 public:
  virtual ~ReportStream() = default;
  // A line that the next one replaces in place; only on a terminal.
  virtual void showProgress(const Text& line) = 0;
  // A line of its own, in place of a progress line on show.
  virtual void writeLine(const Text& line) = 0;
  virtual bool isTerminal() const = 0;
  // The terminal's width now, read anew each time since it may be resized; 0 when unknown.
  virtual std::size_t columns() const = 0;
};

// A handle that becomes ready at a moment, for the transfer's wait to wake on.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // atMs on the steady clock; replaces an earlier setting.
  virtual void setFor(std::int64_t atMs) = 0;
  virtual WaitHandle handle() const = 0;
};

// Tells whether the program was stopped and continued since it last asked: time spent
// stopped is no time the device had to ask in.
class ContinueNotice {
 public:
  virtual ~ContinueNotice() = default;
  virtual bool continuedSinceLastAsked() = 0;
};

}  // namespace kovran
