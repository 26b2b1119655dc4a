/*
 * Checks GangBoard, which shows the progress of several ports at once: on a terminal as a block of
 * rows redrawn in place, elsewhere as whole lines under each port's name. ScreenModel replays the
 * board's output on a grid of characters, so the tests look at where text landed and not at the
 * codes. Those codes move the cursor relative to its position, so several tests check that it
 * returns to the row below the block.
 */
#include "frontend/batch/gang_board.h"

#include <gtest/gtest.h>

#include <cctype>

namespace kovran {
namespace {

// A screen that understands the few codes the board writes: enough to see where rows land
// and whether anything scrolled.
class ScreenModel final : public BoardOutput {
 public:
  ScreenModel(bool terminal, std::size_t rows, std::size_t columns)
      : terminal_(terminal), height_(rows), width_(columns), screen_(rows) {}

  void write(const Text& bytes) override {
    // Recorded before the terminal check, so output to a pipe can be examined too.
    writes.push_back(bytes);
    if (!terminal_) return;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      char c = bytes[at];
      if (c == '\x1b') {
        // escape returns the index of the code's last letter, and the loop's own step then moves
        // past it.
        at = escape(bytes, at);
      } else if (c == '\n') {
        lineFeed();
        column_ = 0;  // as a terminal with onlcr shows it
      } else if (c == '\r') {
        column_ = 0;
      } else {
        put(c);
      }
    }
  }
  bool isTerminal() const override { return terminal_; }
  std::size_t columns() const override { return width_; }
  std::size_t rows() const override { return height_; }

  const Text& row(std::size_t index) const { return screen_[index]; }
  std::size_t cursorRow() const { return row_; }
  int scrolls = 0;
  std::vector<Text> writes;

 private:
  // ESC [ n A, ESC [ n B and ESC [ K; anything else fails the test.
  std::size_t escape(const Text& bytes, std::size_t at) {
    // Steps over ESC and the bracket.
    std::size_t end = at + 2;
    std::size_t count = 0;
    while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) {
      count = count * 10 + static_cast<std::size_t>(bytes[end++] - '0');
    }
    // A code cut off by the end of the write fails the test, so each one must be whole within a
    // single write.
    char code = end < bytes.size() ? bytes[end] : '\0';
    if (code == 'A') {
      // The counts are unsigned, so moving up past the top has to be caught before the
      // subtraction.
      row_ = count > row_ ? 0 : row_ - count;
    } else if (code == 'B') {
      // Stops at the last row without scrolling, unlike a line feed.
      row_ = std::min(height_ - 1, row_ + count);
    } else if (code == 'K') {
      // Erases from the cursor onwards; the minimum keeps a shorter row from growing.
      screen_[row_].resize(std::min(screen_[row_].size(), column_));
    } else {
      ADD_FAILURE() << "unexpected code at " << at;
    }
    return end;
  }
  void lineFeed() {
    if (row_ + 1 < height_) {
      ++row_;
      return;
    }
    // On the last row the cursor stays, the top row is lost and a blank one comes in below.
    screen_.erase(screen_.begin());
    screen_.emplace_back();
    ++scrolls;
  }
  void put(char c) {
    // A row may fill the width exactly; only the next character fails.
    if (column_ >= width_) ADD_FAILURE() << "a row wrapped: " << screen_[row_];
    Text& line = screen_[row_];
    if (line.size() <= column_) line.resize(column_ + 1, ' ');
    line[column_++] = c;
  }

  bool terminal_;
  std::size_t height_, width_;
  std::vector<Text> screen_;
  std::size_t row_ = 0, column_ = 0;
};

std::vector<Text> names(std::size_t count) {
  std::vector<Text> labels;
  for (std::size_t i = 0; i < count; ++i) labels.push_back(Text("P").append(std::to_string(i)));
  return labels;
}

TEST(GangBoard, OnATerminalEachPortRedrawsItsOwnRowInPlace) {
  ScreenModel screen(true, 24, 80);
  GangBoard board(screen, {"COM1", "/dev/ttyUSB10", "COM3"});
  board.stream(2).showProgress("b.bin: 1 of 9 bytes (11%)");
  board.stream(0).showProgress("a.bin: 5 of 9 bytes (55%)");
  board.stream(2).showProgress("b.bin: 7 of 9 bytes (77%)");
  board.stream(1).writeLine("kovran: /dev/ttyUSB10: the device hung up after 0 bytes");
  // Names are padded to the longest, 13 characters, plus two spaces, so the text starts at column
  // 15.
  EXPECT_EQ(screen.row(0), "COM1           a.bin: 5 of 9 bytes (55%)");
  EXPECT_EQ(screen.row(1), "/dev/ttyUSB10  kovran: /dev/ttyUSB10: the device hung up after 0 bytes");
  EXPECT_EQ(screen.row(2), "COM3           b.bin: 7 of 9 bytes (77%)");
  EXPECT_EQ(screen.row(3), "");
  EXPECT_EQ(screen.cursorRow(), 3u);
  EXPECT_EQ(screen.scrolls, 0);
  EXPECT_EQ(screen.writes.size(), 5u);  // the block, then one write per update
}

// The rows stay below the terminal's height even when the block starts at its foot.
TEST(GangBoard, PortsBeyondTheHeightShareASummaryRow) {
  ScreenModel screen(true, 10, 80);
  // Of ten rows the last is kept for the cursor: P0 to P7 get their own, and the ninth sums up the
  // other 30 - 8 = 22.
  GangBoard board(screen, names(30));
  EXPECT_EQ(screen.row(7), "P7   ");
  EXPECT_EQ(screen.row(8), "+22 more ports: 22 running, 0 done, 0 failed");
  EXPECT_EQ(screen.cursorRow(), 9u);
  std::size_t before = screen.writes.size();
  board.stream(20).showProgress("a.bin: 1 of 9 bytes (11%)");
  EXPECT_EQ(screen.writes.size(), before) << "a hidden port's progress draws nothing";
  board.portEnded(20, true);
  board.portEnded(21, false);
  board.portEnded(3, false);  // has its own row: the summary row stays
  board.stream(3).writeLine("a.bin: 9 bytes sent");
  EXPECT_EQ(screen.row(8), "+22 more ports: 20 running, 1 done, 1 failed");
  EXPECT_EQ(screen.row(3), "P3   a.bin: 9 bytes sent");
  EXPECT_EQ(screen.cursorRow(), 9u);
  EXPECT_EQ(screen.scrolls, 0);
}

TEST(GangBoard, RowsAreCutToTheWidthAndTheViewIsToldTheRoomLeft) {
  ScreenModel screen(true, 24, 20);
  GangBoard board(screen, {"COM1", "COM2"});
  EXPECT_EQ(board.stream(0).columns(), 14u);  // 20 less "COM1  "
  board.stream(1).writeLine("kovran: a cause much longer than the row");
  // 6 columns of name and 13 of text make 19, so the last of the 20 stays empty.
  EXPECT_EQ(screen.row(1), "COM2  kovran: a cau");
  EXPECT_EQ(screen.scrolls, 0);
}

// A name with controls must not move the cursor off the block.
TEST(GangBoard, ControlsInALineAreShownEscaped) {
  ScreenModel screen(true, 24, 80);
  GangBoard board(screen, {"COM1", "COM2"});
  board.stream(0).showProgress("x\n\x1b[5Ay: 1 of 2 bytes (50%)");
  // The line feed and ESC become four visible characters each, which leaves "[5A" as plain text.
  EXPECT_EQ(screen.row(0), "COM1  x\\x0a\\x1b[5Ay: 1 of 2 bytes (50%)");
  EXPECT_EQ(screen.cursorRow(), 2u);
}

TEST(GangBoard, ElsewhereEachLineIsWrittenWholeUnderItsPortsName) {
  ScreenModel pipe(false, 0, 0);
  GangBoard board(pipe, {"COM1", "/dev/ttyUSB0"});
  board.stream(1).writeLine("b.bin: 3 bytes sent");
  board.stream(0).writeLine("kovran: COM1: no request came for 1 second after 0 bytes");
  // Must write nothing here: the list below holds just the two lines.
  board.portEnded(0, true);
  EXPECT_EQ(pipe.writes, (std::vector<Text>{
                             "/dev/ttyUSB0  b.bin: 3 bytes sent\n",
                             "COM1          kovran: COM1: no request came for 1 second after 0 bytes\n",
                         }));
  EXPECT_FALSE(board.stream(0).isTerminal());
}

}  // namespace
}  // namespace kovran
