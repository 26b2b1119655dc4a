#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "frontend/batch/batch_platform.h"

namespace kovran {

// Standard error as a gang run draws on it: raw bytes, so that the board places the rows.
class BoardOutput {
 public:
  virtual ~BoardOutput() = default;
  virtual void write(const Text& bytes) = 0;
  virtual bool isTerminal() const = 0;
  // The terminal's size now; 0 when unknown.
  virtual std::size_t columns() const = 0;
  virtual std::size_t rows() const = 0;
};

// What the ports of a gang run report, shared by their threads. On a terminal each port has a
// row that is redrawn in place, and the block stays within the terminal's height: the ports
// that do not fit share one summary row. Elsewhere each line a port reports is written whole,
// led by the port's name. Every update is one write.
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

 private:
  class PortStream;
  friend class PortStream;

  void show(std::size_t port, const Text& line);
  void redrawRow(std::size_t row, const Text& text);
  Text summaryRow() const;
  Text fitted(const Text& text) const;
  std::size_t lineColumns() const;

  std::mutex mutex_;
  BoardOutput& output_;
  bool onTerminal_;
  std::vector<Text> prefixes_;  // each port's name, padded to one width
  std::vector<std::unique_ptr<PortStream>> streams_;
  std::size_t shown_ = 0;       // ports with a row of their own
  std::size_t blockRows_ = 0;   // rows drawn: those and the summary row, if any
  std::size_t hiddenEnded_ = 0;
  std::size_t hiddenFailed_ = 0;
};

}  // namespace kovran
