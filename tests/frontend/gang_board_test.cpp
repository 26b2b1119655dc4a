#include "frontend/batch/gang_board.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

namespace kovran {
namespace {

// A screen that understands the few codes the board writes: enough to see where rows land
// and whether anything scrolled.
class ScreenModel final : public BoardOutput {
 public:
  ScreenModel(bool terminal, std::size_t rows, std::size_t columns)
      : terminal_(terminal), height_(rows), width_(columns), screen_(rows) {}

  std::size_t writeSome(std::string_view bytes) override {
    if (blocked) return 0;
    write(Text(bytes));
    return bytes.size();
  }
  bool waitForRoom() override {
    ++waits;
    return false;
  }
  void write(const Text& bytes) {
    writes.push_back(bytes);
    if (!terminal_) return;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      char c = bytes[at];
      if (c == '\x1b') {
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
  // The window resized: the rows it shows are cut or padded, as a terminal without reflow.
  void resize(std::size_t rows, std::size_t columns) {
    height_ = rows;
    width_ = columns;
    screen_.resize(rows);
    for (Cells& line : screen_) line.resize(std::min(line.size(), columns));
    row_ = std::min(row_, rows - 1);
  }
  bool blocked = false;  // a terminal paused with Ctrl-S, or a full pipe
  int waits = 0;

  Text row(std::size_t index) const {
    Text text;
    for (const Text& cell : screen_[index]) text += cell;
    return text;
  }
  std::size_t cursorRow() const { return row_; }
  int scrolls = 0;
  std::vector<Text> writes;

 private:
  // ESC [ n A, ESC [ n B and ESC [ K; anything else fails the test.
  std::size_t escape(const Text& bytes, std::size_t at) {
    std::size_t end = at + 2;
    std::size_t count = 0;
    while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) {
      count = count * 10 + static_cast<std::size_t>(bytes[end++] - '0');
    }
    char code = end < bytes.size() ? bytes[end] : '\0';
    if (code == 'A') {
      row_ = count > row_ ? 0 : row_ - count;
    } else if (code == 'B') {
      row_ = std::min(height_ - 1, row_ + count);
    } else if (code == 'K') {
      screen_[row_].resize(std::min(screen_[row_].size(), column_));
    } else if (code == 'J') {
      screen_[row_].resize(std::min(screen_[row_].size(), column_));
      for (std::size_t below = row_ + 1; below < height_; ++below) screen_[below].clear();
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
    screen_.erase(screen_.begin());
    screen_.emplace_back();
    ++scrolls;
  }
  // A UTF-8 character takes one cell: its bytes after the first join the cell before.
  void put(char c) {
    Cells& line = screen_[row_];
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && column_ > 0) {
      line[column_ - 1] += c;
      return;
    }
    if (column_ >= width_) ADD_FAILURE() << "a row wrapped: " << row(row_);
    if (line.size() <= column_) line.resize(column_ + 1, " ");
    line[column_++] = Text(1, c);
  }

  bool terminal_;
  std::size_t height_, width_;
  using Cells = std::vector<Text>;
  std::vector<Cells> screen_;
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
  EXPECT_EQ(screen.row(1), "COM2  kovran: a...") << "cut only between words";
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

// A terminal paused with Ctrl-S: no port waits for it, the rows that changed are drawn once it
// takes output again, and the summary waits for it only once, within the patience.
TEST(GangBoard, ABlockedTerminalHoldsNoPortAndGetsTheRowsLater) {
  ScreenModel screen(true, 24, 80);
  GangBoard board(screen, {"COM1", "COM2"});
  screen.blocked = true;
  board.stream(0).showProgress("a.bin: 1 of 9 bytes (11%)");
  board.stream(1).writeLine("a.bin: 9 bytes sent");
  board.stream(0).showProgress("a.bin: 5 of 9 bytes (55%)");
  EXPECT_EQ(screen.waits, 0);
  EXPECT_EQ(screen.row(0), "COM1  ");
  screen.blocked = false;
  board.stream(0).showProgress("a.bin: 6 of 9 bytes (66%)");
  EXPECT_EQ(screen.row(0), "COM1  a.bin: 6 of 9 bytes (66%)");
  EXPECT_EQ(screen.row(1), "COM2  a.bin: 9 bytes sent") << "a row left behind while blocked";
  screen.blocked = true;
  board.stream(1).writeDiagnostic("COM2: the device hung up after 9 bytes");
  board.writeBelow("summary\n");
  EXPECT_EQ(screen.waits, 1);
  screen.blocked = false;
  board.writeBelow("");
  EXPECT_EQ(screen.row(1), "COM2  the device hung up after 9 bytes");
  EXPECT_EQ(screen.row(2), "summary");
  EXPECT_EQ(screen.cursorRow(), 3u);
}

// A block never drawn has nothing to go up over: the lines above it are the user's.
TEST(GangBoard, ABlockThatCouldNotBeDrawnAtFirstIsDrawnWhereTheCursorIs) {
  ScreenModel screen(true, 24, 80);
  screen.write("$ kovran ...\n");
  screen.blocked = true;
  GangBoard board(screen, {"COM1", "COM2"});
  board.stream(0).showProgress("a.bin: 1 of 9 bytes (11%)");
  screen.blocked = false;
  board.stream(1).showProgress("a.bin: 2 of 9 bytes (22%)");
  EXPECT_EQ(screen.row(0), "$ kovran ...");
  EXPECT_EQ(screen.row(1), "COM1  a.bin: 1 of 9 bytes (11%)");
  EXPECT_EQ(screen.row(2), "COM2  a.bin: 2 of 9 bytes (22%)");
  EXPECT_EQ(screen.cursorRow(), 3u);
}

TEST(GangBoard, ElsewhereABlockedOutputDropsNotesAndKeepsLinesInOrder) {
  ScreenModel pipe(false, 0, 0);
  GangBoard board(pipe, {"COM1", "/dev/ttyUSB0"});
  pipe.blocked = true;
  board.stream(0).writeNote("a.bin: sending 9 bytes");
  board.stream(0).writeLine("a.bin: 9 bytes sent");
  board.stream(1).writeDiagnostic("stopped by SIGTERM after 0 bytes");
  pipe.blocked = false;
  board.stream(1).writeNote("b.bin: sending 3 bytes");
  board.writeBelow("summary\n");
  EXPECT_EQ(pipe.writes, (std::vector<Text>{
                             "COM1          a.bin: 9 bytes sent\n"
                             "kovran: /dev/ttyUSB0: stopped by SIGTERM after 0 bytes\n",
                             "/dev/ttyUSB0  b.bin: sending 3 bytes\n",
                             "summary\n",
                         }));
}

// A final row or a cause gives way as the progress line does: the padding, then the port's name
// from the left, then the subject's name, then whole words; a number is never cut.
TEST(GangBoard, FinalRowsAndCausesFitWithoutCuttingANumber) {
  const Text port = "/dev/serial/by-id/usb-FTDI_FT232R_A10K2B3C-if00-port0";
  struct Case {
    std::size_t columns;
    Text line;
    Text expected;
  };
  for (const Case& c : {
           Case{120, "the device hung up after 5000 bytes",
                port + "  the device hung up after 5000 bytes"},
           Case{60, "the device hung up after 5000 bytes",
                "...A10K2B3C-if00-port0  the device hung up after 5000 bytes"},
           Case{40, "the device hung up after 5000 bytes", "...ort0  the device hung up after..."},
           Case{60, "images/firmware-v2.bin: 5000 bytes sent in 0:05, 999 B/s",
                "...ort0  ...rmware-v2.bin: 5000 bytes sent in 0:05, 999 B/s"},
           Case{40, "images/firmware-v2.bin: 5000 bytes sent in 0:05, 999 B/s",
                "...ort0  ....bin: 5000 bytes sent in..."},
           Case{12, "images/firmware-v2.bin: 5000 bytes sent", "...ort0"},
       }) {
    ScreenModel screen(true, 24, c.columns);
    GangBoard board(screen, {"COM1", port});
    board.stream(1).writeDiagnostic(port + ": " + c.line);
    EXPECT_EQ(screen.row(1), c.expected) << c.columns;
  }
}

TEST(GangBoard, TheSummaryRowOfHiddenPortsFitsTheWidth) {
  struct Case {
    std::size_t columns;
    Text expected;
  };
  for (const Case& c : {Case{80, "+27 more ports: 26 running, 0 done, 1 failed"},
                        Case{40, "+27 more: 26 running, 0 done, 1 failed"},
                        Case{30, "+27 more, 1 failed"}, Case{12, "+27 more"}, Case{5, "+27"}}) {
    ScreenModel screen(true, 5, c.columns);
    GangBoard board(screen, names(30));
    board.portEnded(29, true);
    EXPECT_EQ(screen.row(3), c.expected) << c.columns;
  }
}

// A name in UTF-8 pads by the columns it takes, not by its bytes.
TEST(GangBoard, NamesPadByTheirColumns) {
  ScreenModel screen(true, 24, 80);
  GangBoard board(screen, {"/dev/\u00e9", "/dev/xy"});
  board.stream(0).showProgress("a");
  board.stream(1).showProgress("b");
  EXPECT_EQ(screen.row(0), "/dev/\u00e9   a");
  EXPECT_EQ(screen.row(1), "/dev/xy  b");
}

// Resized, the block is drawn anew from its top at the new size, every row's last line kept.
TEST(GangBoard, AResizedTerminalGetsTheBlockLaidOutAnew) {
  ScreenModel screen(true, 24, 80);
  GangBoard board(screen, names(6));
  board.stream(1).writeDiagnostic("P1: the device hung up after 5000 bytes");
  board.portEnded(1, true);
  board.stream(4).showProgress("a.bin: 1 of 9 bytes (11%)");
  screen.resize(5, 30);
  board.stream(0).showProgress("a.bin: 2 of 9 bytes (22%)");
  EXPECT_EQ(screen.row(0), "P0  a.bin: 2 of 9 bytes (22%)");
  EXPECT_EQ(screen.row(1), "P1  the device hung up...");
  EXPECT_EQ(screen.row(2), "P2  ");
  EXPECT_EQ(screen.row(3), "+3 more, 0 failed");
  EXPECT_EQ(screen.cursorRow(), 4u);
  screen.resize(24, 80);
  board.portEnded(5, false);
  EXPECT_EQ(screen.row(1), "P1  the device hung up after 5000 bytes");
  EXPECT_EQ(screen.row(4), "P4  a.bin: 1 of 9 bytes (11%)");
  EXPECT_EQ(screen.row(6), "");
  EXPECT_EQ(screen.cursorRow(), 6u);
  EXPECT_EQ(screen.scrolls, 0);
}

}  // namespace
}  // namespace kovran
