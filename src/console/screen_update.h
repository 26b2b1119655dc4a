#pragma once

#include <cstdint>
#include <utility>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace kovran {

enum class CursorShape : std::uint8_t { Underline, Block };

// One change to the screen, in the console's terms; the terminal layer encodes it.
struct ScreenOp {
  enum class Kind : std::uint8_t {
    Text,            // bytes, one cell each, shown as code page 437 glyphs
    LineBreak,       // first column of the next row, scrolling on the last row
    CursorUp,        // count rows up, same column
    CursorToColumn,  // count is the column, 0 first
    Bell,
    HideCursor,
    ShowCursor,      // with shape
    DefaultAttributes,  // the screen's normal colours, no bold, underline or reverse
  };
  Kind kind;
  int count = 0;
  CursorShape shape = CursorShape::Underline;
  Text text;
};

// A screen update built whole, so that the terminal gets it in one write.
class ScreenUpdate {
 public:
  void text(std::string_view bytes);
  void lineBreak() { add(ScreenOp::Kind::LineBreak); }
  void cursorUp(int rows);
  void cursorToColumn(int column) { add(ScreenOp::Kind::CursorToColumn, column); }
  void bell() { add(ScreenOp::Kind::Bell); }
  void hideCursor() { add(ScreenOp::Kind::HideCursor); }
  void showCursor(CursorShape shape) { add(ScreenOp::Kind::ShowCursor, 0, shape); }
  void defaultAttributes() { add(ScreenOp::Kind::DefaultAttributes); }
  void hideCursorFirst() { addFirst(ScreenOp::Kind::HideCursor); }
  void defaultAttributesFirst() { addFirst(ScreenOp::Kind::DefaultAttributes); }

  bool empty() const { return ops_.empty(); }
  bool setsCursor() const;
  const std::vector<ScreenOp>& ops() const { return ops_; }

 private:
  void add(ScreenOp::Kind kind, int count = 0, CursorShape shape = CursorShape::Underline,
           Text text = {}) {
    ops_.push_back(ScreenOp{kind, count, shape, std::move(text)});
  }
  void addFirst(ScreenOp::Kind kind);
  std::vector<ScreenOp> ops_;
};

}  // namespace kovran
