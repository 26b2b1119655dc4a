#include "frontend/batch/gang_board.h"

#include <algorithm>

#include "common/printable.h"

namespace kovran {

namespace {

// Names longer than this stick out rather than push every row's figures off the screen.
constexpr std::size_t kWidestPadding = 24;
// Assumed when the terminal does not tell its height.
constexpr std::size_t kRowsIfUnknown = 24;
const Text kGap = "  ";
const Text kClearToEnd = "\x1b[K";

Text cursorUp(std::size_t rows) { return "\x1b[" + std::to_string(rows) + "A"; }
Text cursorDown(std::size_t rows) { return "\x1b[" + std::to_string(rows) + "B"; }

std::vector<Text> paddedNames(const std::vector<Text>& labels) {
  std::size_t width = 0;
  for (const Text& label : labels) width = std::max(width, printable(label).size());
  width = std::min(width, kWidestPadding);
  std::vector<Text> prefixes;
  for (const Text& label : labels) {
    Text name = printable(label);
    if (name.size() < width) name.append(width - name.size(), ' ');
    prefixes.push_back(name + kGap);
  }
  return prefixes;
}

bool continuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

class GangBoard::PortStream final : public ReportStream {
 public:
  PortStream(GangBoard& board, std::size_t port) : board_(board), port_(port) {}

  void showProgress(const Text& line) override { board_.show(port_, line); }
  void writeLine(const Text& line) override { board_.show(port_, line); }
  bool isTerminal() const override { return board_.onTerminal_; }
  // What is left of the row after the port's name, so the view fits its line in it.
  std::size_t columns() const override {
    std::size_t all = board_.output_.columns();
    if (all == 0) return 0;
    std::size_t prefix = board_.prefixes_[port_].size();
    return all > prefix + 1 ? all - prefix : 1;
  }

 private:
  GangBoard& board_;
  std::size_t port_;
};

GangBoard::GangBoard(BoardOutput& output, const std::vector<Text>& labels)
    : output_(output), onTerminal_(output.isTerminal()), prefixes_(paddedNames(labels)) {
  for (std::size_t port = 0; port < labels.size(); ++port) {
    streams_.push_back(std::make_unique<PortStream>(*this, port));
  }
  if (!onTerminal_) return;
  // The cursor waits on the row below the block; a block as high as the screen would scroll.
  std::size_t height = output.rows() != 0 ? output.rows() : kRowsIfUnknown;
  std::size_t room = height > 2 ? height - 1 : 1;
  shown_ = labels.size() <= room ? labels.size() : room - 1;
  blockRows_ = shown_ + (shown_ < labels.size() ? 1 : 0);
  Text block;
  for (std::size_t port = 0; port < shown_; ++port) block += fitted(prefixes_[port]) + "\n";
  if (blockRows_ > shown_) block += fitted(summaryRow()) + "\n";
  output_.write(block);
}

GangBoard::~GangBoard() = default;

ReportStream& GangBoard::stream(std::size_t port) { return *streams_[port]; }

void GangBoard::portEnded(std::size_t port, bool failed) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!onTerminal_ || port < shown_) return;
  ++hiddenEnded_;
  if (failed) ++hiddenFailed_;
  redrawRow(shown_, summaryRow());
}

void GangBoard::writeBelow(const Text& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  output_.write(text);
}

// A file name may hold controls that would move the cursor; only the board's own codes act.
void GangBoard::show(std::size_t port, const Text& line) {
  std::lock_guard<std::mutex> hold(mutex_);
  Text text = prefixes_[port] + printable(line);
  if (!onTerminal_) {
    output_.write(text + "\n");
  } else if (port < shown_) {
    redrawRow(port, text);
  }
}

// Up to the row, over it, and back down to the row below the block, in one write.
void GangBoard::redrawRow(std::size_t row, const Text& text) {
  std::size_t up = blockRows_ - row;
  output_.write(cursorUp(up) + "\r" + fitted(text) + kClearToEnd + "\r" + cursorDown(up));
}

Text GangBoard::summaryRow() const {
  std::size_t hidden = prefixes_.size() - shown_;
  // Appended: g++ 12 warns falsely (-Wrestrict) about a chain of + in optimised builds.
  Text row = "+";
  row += std::to_string(hidden);
  row += " more ports: ";
  row += std::to_string(hidden - hiddenEnded_);
  row += " running, ";
  row += std::to_string(hiddenEnded_ - hiddenFailed_);
  row += " done, ";
  row += std::to_string(hiddenFailed_);
  row += " failed";
  return row;
}

// A row that filled the last column would wrap on some terminals and push the block down.
Text GangBoard::fitted(const Text& text) const {
  std::size_t width = lineColumns();
  if (width == 0 || text.size() <= width) return text;
  std::size_t end = width;
  while (end > 0 && continuationByte(text[end])) --end;
  return text.substr(0, end);
}

std::size_t GangBoard::lineColumns() const {
  std::size_t columns = output_.columns();
  return columns > 1 ? columns - 1 : columns;
}

}  // namespace kovran
