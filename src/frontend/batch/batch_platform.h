#pragma once

#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "common/wait.h"

namespace kovran {

// What a diagnostic starts with, so that a reader of the shared stream knows who said it.
inline constexpr char kDiagnosticPrefix[] = "kovran: ";

// Where a batch run reports: standard error. Nothing written here may hold up the transfer:
// progress that cannot go out now is dropped, and what must go out waits a bounded time.
class ReportStream {
 public:
  virtual ~ReportStream() = default;
  // A line that the next one replaces in place; only on a terminal.
  virtual void showProgress(const Text& line) = 0;
  // A line of its own that a later one makes old: dropped when the output is blocked.
  virtual void writeNote(const Text& line) = 0;
  // A line of its own, in place of a progress line on show.
  virtual void writeLine(const Text& line) = 0;
  // The cause of a failure, without the program's name, which the stream puts before it.
  virtual void writeDiagnostic(const Text& cause) = 0;
  // A terminal that can redraw a line in place (not TERM=dumb).
  virtual bool isTerminal() const = 0;
  // The terminal's width now, read anew each time since it may be resized; 0 when unknown.
  virtual std::size_t columns() const = 0;
};

// Failures alone, for a quiet run: no progress and no line of bytes sent.
class FailuresOnly final : public ReportStream {
 public:
  explicit FailuresOnly(ReportStream& inner) : inner_(inner) {}
  void showProgress(const Text&) override {}
  void writeNote(const Text&) override {}
  void writeLine(const Text&) override {}
  void writeDiagnostic(const Text& cause) override { inner_.writeDiagnostic(cause); }
  bool isTerminal() const override { return false; }
  std::size_t columns() const override { return inner_.columns(); }

 private:
  ReportStream& inner_;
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
