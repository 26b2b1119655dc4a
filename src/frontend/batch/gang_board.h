#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "frontend/batch/batch_platform.h"
#include "frontend/batch/output_queue.h"

namespace kovran {

// Standard error as a gang run draws on it: raw bytes, so that the board places the rows,
// written without blocking.
class BoardOutput : public OutputSink {
 public:
  // A terminal that can move the cursor.
  virtual bool isTerminal() const = 0;
  // The terminal's size now; 0 when unknown.
  virtual std::size_t columns() const = 0;
  virtual std::size_t rows() const = 0;
};

// What the ports of a gang run report, shared by their threads. On a terminal each port has a
// row that is redrawn in place, and the block stays within the terminal's height: the ports
// that do not fit share one summary row; a resized terminal gets the block laid out anew.
// Elsewhere each line a port reports is written whole, led by the port's name, and a cause as a
// diagnostic. No port ever waits for the output: a row that cannot be drawn now is drawn with
// the next, and the lines that must go out wait for the summary, which waits a bounded time.
class GangBoard {
 public:
  GangBoard(BoardOutput& output, const std::vector<Text>& labels);
  ~GangBoard();
  GangBoard(const GangBoard&) = delete;
  GangBoard& operator=(const GangBoard&) = delete;

  // The report stream of one port, for its batch view and sender.
  ReportStream& stream(std::size_t port);
  void portEnded(std::size_t port, bool failed);
  // Below the rows, once every port has ended; written as it is.
  void writeBelow(const Text& text);
  // The terminal's width, for what is written below; 0 when unknown.
  std::size_t columns() const { return output_.columns(); }

 private:
  class PortStream;
  friend class PortStream;

  enum class Kind { Progress, Line, Diagnostic };

  void show(std::size_t port, const Text& line, Kind kind);
  void writeOffTerminal(std::size_t port, const Text& line, Kind kind);
  void drawChanges();
  Text changes();
  void layOut();
  Text block() const;
  Text rowText(std::size_t row) const;
  Text portRow(std::size_t port) const;
  Text summaryRow() const;
  std::size_t screenLinesOfBlock(std::size_t columns) const;
  std::size_t lineColumns() const;

  std::mutex mutex_;
  BoardOutput& output_;
  OutputQueue queue_;
  bool onTerminal_;
  std::vector<Text> names_;  // each port's name as shown
  std::size_t nameWidth_ = 0;
  std::vector<std::unique_ptr<PortStream>> streams_;
  std::vector<Text> lines_;  // each port's last line
  std::vector<bool> ended_, failed_;
  // The layout on the screen: its size, the ports with a row of their own, the rows drawn
  // (those and the summary row, if any), and what each row shows.
  std::size_t laidColumns_ = 0, laidRows_ = 0;
  std::size_t shown_ = 0;
  std::size_t blockRows_ = 0;
  std::vector<Text> drawn_;
  std::vector<bool> dirty_;
  bool layoutDue_ = false;  // the block must be written anew, from its top
  bool blockOnScreen_ = false;
};

}  // namespace kovran
