#pragma once

#include <cstddef>

#include "common/text.h"
#include "console/screen_update.h"

namespace kovran {

// The line being read as the screen shows it, from the column where the read began, wrapping
// at the width. Keeps track of where the terminal's cursor really is, including the state
// after a row's last cell is written, where the cursor stays on that row.
class LineView {
 public:
  LineView(int width, int startColumn);

  // Redraws what changed, blanks what is no longer part of the line, places the cursor.
  void show(const Text& line, std::size_t position, ScreenUpdate& update);
  // Cursor just after the last character; returns the column count that leaves (W: full row).
  int moveToEnd(ScreenUpdate& update);

 private:
  struct Cell {
    int row;
    int column;
  };
  Cell cellOf(std::size_t index) const;
  void moveTo(std::size_t index, ScreenUpdate& update);
  void writeCell(char byte, ScreenUpdate& update);

  int width_;
  int startColumn_;
  Text shown_;
  int row_ = 0;  // relative to the row where the read began
  int column_;
  bool rowFull_ = false;  // the last cell of the row was written; the cursor waits on it
};

}  // namespace kovran
