#include "frontend/batch/gang_board.h"

#include <algorithm>

#include "common/printable.h"
#include "frontend/batch/text_width.h"

namespace kovran {

namespace {

// Names longer than this stick out rather than push every row's figures off the screen.
constexpr std::size_t kWidestPadding = 24;
// Assumed when the terminal does not tell its height.
constexpr std::size_t kRowsIfUnknown = 24;
// The fewest columns of a name kept, cut mark included, before the words after it give way.
constexpr std::size_t kShortestName = 7;
const Text kGap = "  ";
const Text kClearToEnd = "\x1b[K";
const Text kClearBelow = "\x1b[J";

Text cursorUp(std::size_t rows) { return "\x1b[" + std::to_string(rows) + "A"; }
Text cursorDown(std::size_t rows) { return "\x1b[" + std::to_string(rows) + "B"; }

// "NAME: rest" in the width, the name cut from the left down to a few characters, then the
// rest cut between words; a text without a name only the latter.
Text fittedText(const Text& text, std::size_t width) {
  if (columnsOf(text) <= width) return text;
  const Text separator = ": ";
  std::size_t at = text.find(separator);
  if (at != Text::npos) {
    Text name = text.substr(0, at), rest = text.substr(at + separator.size());
    std::size_t restColumns = columnsOf(rest) + separator.size();
    std::size_t nameRoom = width > restColumns ? width - restColumns : 0;
    if (nameRoom >= std::min(columnsOf(name), kShortestName)) {
      return nameInColumns(name, nameRoom) + separator + rest;
    }
    Text shortName = nameInColumns(name, kShortestName) + separator;
    if (columnsOf(shortName) < width) {
      Text words = wordsInColumns(rest, width - columnsOf(shortName));
      if (!words.empty()) return shortName + words;
    }
  }
  return wordsInColumns(text, width);
}

// The port's name and its line in the width: the padding goes first, then the name is cut from
// the left down to a few characters, then the line gives way.
Text fittedRow(const Text& name, std::size_t padTo, const Text& line, std::size_t width) {
  Text padded = paddedTo(name, padTo) + kGap;
  if (width == 0 || columnsOf(padded + line) <= width) return padded + line;
  std::size_t lineColumns = columnsOf(line) + kGap.size();
  std::size_t nameRoom = width > lineColumns ? width - lineColumns : 0;
  if (nameRoom >= std::min(columnsOf(name), kShortestName)) {
    return nameInColumns(name, nameRoom) + kGap + line;
  }
  Text shortName = nameInColumns(name, std::min(width, kShortestName));
  std::size_t used = columnsOf(shortName) + kGap.size();
  if (used >= width) return shortName;
  Text rest = fittedText(line, width - used);
  return rest.empty() ? shortName : shortName + kGap + rest;
}

// The first of the texts that fits the width, or none.
Text firstFitting(const std::vector<Text>& texts, std::size_t width) {
  for (const Text& text : texts) {
    if (width == 0 || columnsOf(text) <= width) return text;
  }
  return {};
}

}  // namespace

class GangBoard::PortStream final : public ReportStream {
 public:
  PortStream(GangBoard& board, std::size_t port) : board_(board), port_(port) {}

  void showProgress(const Text& line) override { board_.show(port_, line, Kind::Progress); }
  void writeNote(const Text& line) override { board_.show(port_, line, Kind::Progress); }
  void writeLine(const Text& line) override { board_.show(port_, line, Kind::Line); }
  void writeDiagnostic(const Text& cause) override {
    board_.show(port_, cause, Kind::Diagnostic);
  }
  bool isTerminal() const override { return board_.onTerminal_; }
  // What is left of the row after the port's name, so the view fits its line in it.
  std::size_t columns() const override {
    std::size_t all = board_.output_.columns();
    if (all == 0) return 0;
    std::size_t prefix = board_.nameWidth_ + kGap.size();
    return all > prefix + 1 ? all - prefix : 1;
  }

 private:
  GangBoard& board_;
  std::size_t port_;
};

GangBoard::GangBoard(BoardOutput& output, const std::vector<Text>& labels)
    : output_(output),
      queue_(output),
      onTerminal_(output.isTerminal()),
      lines_(labels.size()),
      ended_(labels.size()),
      failed_(labels.size()) {
  for (const Text& label : labels) {
    names_.push_back(printable(label));
    nameWidth_ = std::max(nameWidth_, columnsOf(names_.back()));
  }
  nameWidth_ = std::min(nameWidth_, kWidestPadding);
  for (std::size_t port = 0; port < labels.size(); ++port) {
    streams_.push_back(std::make_unique<PortStream>(*this, port));
  }
  if (!onTerminal_) return;
  layoutDue_ = true;
  drawChanges();
}

GangBoard::~GangBoard() = default;

ReportStream& GangBoard::stream(std::size_t port) { return *streams_[port]; }

void GangBoard::portEnded(std::size_t port, bool failed) {
  std::lock_guard<std::mutex> hold(mutex_);
  ended_[port] = true;
  failed_[port] = failed;
  if (!onTerminal_ || port < shown_) return;
  dirty_[shown_] = true;
  drawChanges();
}

void GangBoard::writeBelow(const Text& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (onTerminal_) queue_.keep(changes());
  queue_.keep(text);
  queue_.flush();
}

// A file name may hold controls that would move the cursor; only the board's own codes act.
void GangBoard::show(std::size_t port, const Text& line, Kind kind) {
  std::lock_guard<std::mutex> hold(mutex_);
  Text text = printable(line);
  if (!onTerminal_) {
    writeOffTerminal(port, text, kind);
    return;
  }
  // The row already names the port.
  if (kind == Kind::Diagnostic && text.starts_with(names_[port] + ": ")) {
    text.erase(0, names_[port].size() + 2);
  }
  lines_[port] = text;
  if (port < shown_) dirty_[port] = true;
  drawChanges();
}

void GangBoard::writeOffTerminal(std::size_t port, const Text& line, Kind kind) {
  if (kind == Kind::Diagnostic) {
    const Text& name = names_[port];
    Text cause = line.starts_with(name + ": ") ? line : name + ": " + line;
    queue_.keep(kDiagnosticPrefix + cause + "\n");
    return;
  }
  Text text = paddedTo(names_[port], nameWidth_) + kGap + line + "\n";
  if (kind == Kind::Progress) {
    queue_.offer(text);
  } else {
    queue_.keep(text);
  }
}

// Drawn now if the output takes it; else the rows stay due and go with the next drawing.
void GangBoard::drawChanges() {
  bool layingOut = layoutDue_;
  std::vector<bool> dirty = dirty_;
  std::vector<Text> drawn = drawn_;
  std::size_t shown = shown_, blockRows = blockRows_, columns = laidColumns_, rows = laidRows_;
  Text bytes = changes();
  if (bytes.empty() || queue_.offer(bytes)) return;
  // Not written: the screen still shows what it showed.
  layoutDue_ = layingOut;
  dirty_ = dirty;
  drawn_ = drawn;
  shown_ = shown;
  blockRows_ = blockRows;
  laidColumns_ = columns;
  laidRows_ = rows;
}

// What brings the screen up to date, taken as drawn: the whole block when the layout is due,
// else each row that changed, from the row below the block and back there.
Text GangBoard::changes() {
  if (laidColumns_ != output_.columns() || laidRows_ != output_.rows()) layoutDue_ = true;
  if (layoutDue_) {
    std::size_t up = blockOnScreen_ ? screenLinesOfBlock(output_.columns()) : 0;
    layOut();
    // Appended: g++ 12 warns falsely (-Wrestrict) about "..." + a temporary at -O3.
    Text bytes;
    if (up > 0) {
      bytes += '\r';
      bytes += cursorUp(up);
      bytes += kClearBelow;
    }
    bytes += block();
    return bytes;
  }
  Text bytes;
  for (std::size_t row = 0; row < blockRows_; ++row) {
    if (!dirty_[row]) continue;
    dirty_[row] = false;
    drawn_[row] = rowText(row);
    std::size_t up = blockRows_ - row;
    bytes += cursorUp(up) + "\r" + drawn_[row] + kClearToEnd + "\r" + cursorDown(up);
  }
  return bytes;
}

// The cursor waits on the row below the block; a block as high as the screen would scroll.
void GangBoard::layOut() {
  laidColumns_ = output_.columns();
  laidRows_ = output_.rows();
  std::size_t height = laidRows_ != 0 ? laidRows_ : kRowsIfUnknown;
  std::size_t room = height > 2 ? height - 1 : 1;
  std::size_t ports = names_.size();
  shown_ = ports <= room ? ports : room - 1;
  blockRows_ = shown_ + (shown_ < ports ? 1 : 0);
  drawn_.resize(blockRows_);
  dirty_.assign(blockRows_, false);
  for (std::size_t row = 0; row < blockRows_; ++row) drawn_[row] = rowText(row);
  layoutDue_ = false;
  blockOnScreen_ = true;
}

Text GangBoard::block() const {
  Text text;
  for (const Text& row : drawn_) text += row + "\n";
  return text;
}

// A terminal that rewraps its lines when narrowed shows a row that no longer fits on several.
std::size_t GangBoard::screenLinesOfBlock(std::size_t columns) const {
  std::size_t lines = 0;
  for (const Text& row : drawn_) {
    std::size_t width = columnsOf(row);
    lines += columns == 0 || width <= columns ? 1 : (width + columns - 1) / columns;
  }
  return lines;
}

Text GangBoard::rowText(std::size_t row) const {
  return row < shown_ ? portRow(row) : summaryRow();
}

Text GangBoard::portRow(std::size_t port) const {
  return fittedRow(names_[port], nameWidth_, lines_[port], lineColumns());
}

Text GangBoard::summaryRow() const {
  std::size_t hidden = names_.size() - shown_, ended = 0, failed = 0;
  for (std::size_t port = shown_; port < names_.size(); ++port) {
    ended += ended_[port] ? 1 : 0;
    failed += failed_[port] ? 1 : 0;
  }
  // Appended: g++ 12 warns falsely (-Wrestrict) about a chain of + in optimised builds.
  Text more = "+";
  more += std::to_string(hidden);
  Text counts = std::to_string(hidden - ended);
  counts += " running, ";
  counts += std::to_string(ended - failed);
  counts += " done, ";
  counts += std::to_string(failed);
  counts += " failed";
  Text failures = std::to_string(failed);
  failures += " failed";
  return firstFitting({more + " more ports: " + counts, more + " more: " + counts,
                       more + " more, " + failures, more + " more", more},
                      lineColumns());
}

// A row that filled the last column would wrap on some terminals and push the block down.
std::size_t GangBoard::lineColumns() const {
  std::size_t columns = laidColumns_;
  return columns > 1 ? columns - 1 : columns;
}

}  // namespace kovran
