/*
 * Collects screen operations in order, joining adjacent text so that cells written one by one
 * become a single operation.
 */
#include "console/screen_update.h"

#include <algorithm>

namespace kovran {

void ScreenUpdate::text(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  if (!ops_.empty() && ops_.back().kind == ScreenOp::Kind::Text) {
    ops_.back().text.append(bytes);
    return;
  }
  add(ScreenOp::Kind::Text, 0, CursorShape::Underline, Text(bytes));
}

bool ScreenUpdate::setsCursor() const {
  return std::any_of(ops_.begin(), ops_.end(), [](const ScreenOp& op) {
    return op.kind == ScreenOp::Kind::HideCursor || op.kind == ScreenOp::Kind::ShowCursor;
  });
}

void ScreenUpdate::cursorUp(int rows) {
  // A count of 0 adds nothing, so callers can pass a row difference unchecked.
  if (rows > 0) {
    add(ScreenOp::Kind::CursorUp, rows);
  }
}

}  // namespace kovran

namespace kovran {

void ScreenUpdate::addFirst(ScreenOp::Kind kind) {
  // The latest of several such calls ends up first.
  ops_.insert(ops_.begin(), ScreenOp{kind, 0, CursorShape::Underline, {}});
}

}  // namespace kovran
