/*
 * Redraws a wrapped input line by difference. show compares the new text with what it last drew,
 * rewrites from the first mismatch and then places the cursor. moveTo and writeCell keep the
 * tracked row, column and full-row flag in step with what they emit, since later moves start from
 * them.
 */
#include "console/line_view.h"

#include <algorithm>

namespace kovran {

LineView::LineView(int width, int startColumn)
    : width_(width), startColumn_(startColumn), column_(startColumn) {}

void LineView::show(const Text& line, std::size_t position, ScreenUpdate& update) {
  auto mismatch = std::mismatch(shown_.begin(), shown_.end(), line.begin(), line.end());
  auto first = static_cast<std::size_t>(mismatch.first - shown_.begin());
  std::size_t end = std::max(shown_.size(), line.size());
  if (first < end) {
    moveTo(first, update);
    // Past the new end, blanks cover the old tail: "abcd" changed to "abd" writes "d" and a space.
    for (std::size_t i = first; i < end; ++i) {
      writeCell(i < line.size() ? line[i] : ' ', update);
    }
  }
  shown_ = line;
  moveTo(position, update);
}

int LineView::moveToEnd(ScreenUpdate& update) {
  std::size_t length = shown_.size();
  Cell end = cellOf(length);
  if (length == 0 || end.column != 0) {
    moveTo(length, update);
    return end.column;
  }
  // Rewriting the last character leaves the cursor on the full row, as printing would.
  moveTo(length - 1, update);
  writeCell(shown_.back(), update);
  return width_;
}

LineView::Cell LineView::cellOf(std::size_t index) const {
  // At width 80 and start column 75, index 5 is cell 80: row 1, column 0.
  auto cell = static_cast<long>(startColumn_) + static_cast<long>(index);
  return {static_cast<int>(cell / width_), static_cast<int>(cell % width_)};
}

void LineView::moveTo(std::size_t index, ScreenUpdate& update) {
  Cell target = cellOf(index);
  if (target.row > row_) {
    for (; row_ < target.row; ++row_) {
      update.lineBreak();
    }
    if (target.column != 0) {
      update.cursorToColumn(target.column);
    }
  } else if (target.row < row_ || target.column != column_ || rowFull_) {
    // After a full row even an unchanged target gets the column move, which ends the wait on the
    // last cell.
    update.cursorUp(row_ - target.row);
    update.cursorToColumn(target.column);
  }
  row_ = target.row;
  column_ = target.column;
  rowFull_ = false;
}

void LineView::writeCell(char byte, ScreenUpdate& update) {
  if (rowFull_) {
    update.lineBreak();
    ++row_;
    column_ = 0;
    rowFull_ = false;
  }
  update.text(std::string_view(&byte, 1));
  if (++column_ == width_) {
    column_ = width_ - 1;
    rowFull_ = true;
  }
}

}  // namespace kovran
