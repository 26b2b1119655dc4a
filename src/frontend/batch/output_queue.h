#pragma once

#include <cstddef>
#include <string_view>

#include "common/text.h"

namespace kovran {

// Where a batch run's report goes, written without blocking: a terminal paused with Ctrl-S or a
// pipe nobody reads must hold up no port.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes what fits now, without waiting; the count taken, 0 when there is no room. Output
  // that cannot be written at all (a closed reader) counts as taken: it is lost, not retried.
  virtual std::size_t writeSome(std::string_view bytes) = 0;
  // Waits for room, for what is left of a patience shared by every call, or until an ending
  // signal comes; false when no room came.
  virtual bool waitForRoom() = 0;
};

// Output in two kinds: progress, which is dropped when it cannot go out now since the next
// redraw carries the news, and lines that are kept until written. A write that went out in
// part is finished before anything else, so that no line or terminal code is ever torn.
// Not locked: its owner serialises the calls.
class OutputQueue {
 public:
  explicit OutputQueue(OutputSink& sink) : sink_(sink) {}

  // Written now, or dropped (false) when the output is blocked.
  bool offer(const Text& bytes);
  // Kept and written as soon as there is room, before anything offered later.
  void keep(const Text& bytes);
  // Waits, within the sink's patience, until everything kept has gone out.
  void flush();

 private:
  bool pushPending();

  OutputSink& sink_;
  Text pending_;
};

}  // namespace kovran
