/*
 * Plays both sides of the console in memory: a queue of typed bytes and gaps that takeByte
 * empties, and a character grid that writeScreen fills through apply and put. stopAndContinue
 * draws into the same grid with the same cursor state, but its text stays out of the transcript.
 * Width and start column belong before any drawing, because a row keeps the width in force when it
 * is added.
 */
#include "support/terminal/fake_terminal.h"

#include <algorithm>
#include <stdexcept>

namespace kovran {

void FakeTerminal::setCursorColumn(int column) {
  startColumn_ = column;
  column_ = column;
}

void FakeTerminal::typeIn(std::string_view bytes) {
  for (char c : bytes) {
    input_.push_back({false, static_cast<std::uint8_t>(c)});
  }
}

void FakeTerminal::pause() { input_.push_back({true, 0}); }

std::size_t FakeTerminal::bytesNotTaken() const {
  return static_cast<std::size_t>(
      std::count_if(input_.begin(), input_.end(), [](const Typed& t) { return !t.pause; }));
}

void FakeTerminal::stopAndContinue(std::string_view drawnMeanwhile) {
  for (char c : drawnMeanwhile) {
    if (c == '\r') {
      column_ = 0;
      rowFull_ = false;
    } else if (c == '\n') {
      // A line feed keeps the column: after "ab\n" the next character lands in column 2 of the new
      // row.
      ++row_;
      rowFull_ = false;
      ensureRow();
    } else {
      put(c);
    }
  }
  continued_ = true;
  continueWakes_ = true;
}

InputByte FakeTerminal::takeByte(int timeoutMs) {
  for (;;) {
    // The hook runs before anything is decided, so what it types or ends counts for this same
    // call.
    if (input_.empty() && dryHook_) {
      dryHook_(*this);
    }
    // The timeout is tested first, so a timed poll does not use up the wake. Queued bytes stay for
    // the next call.
    if (timeoutMs == kWaitForever && std::exchange(continueWakes_, false)) {
      return InputByte::nothingYet();
    }
    if (input_.empty()) {
      if (ended_) return InputByte::endOfInput();
      if (timeoutMs != kWaitForever) return InputByte::nothingYet();
      throw std::logic_error("FakeTerminal: the console waits for input that was never typed");
    }
    Typed next = input_.front();
    input_.pop_front();
    if (!next.pause) return InputByte::byte(next.byte);
    // A timed wait uses up the gap and finds nothing; an endless one goes on to the next entry.
    // Esc followed by a gap thus reads as a lone Esc.
    if (timeoutMs != kWaitForever) return InputByte::nothingYet();
  }
}

void FakeTerminal::discardInput() {
  ++discards_;
  if (!inputRedirected_) {
    input_.clear();
  }
}

void FakeTerminal::writeScreen(const ScreenUpdate& update) {
  ++screenWrites_;
  for (const ScreenOp& op : update.ops()) {
    apply(op);
  }
}

std::vector<Text> FakeTerminal::screenRows() const {
  std::vector<Text> rows = rows_;
  rows.resize(std::max<std::size_t>(rows.size(), static_cast<std::size_t>(row_) + 1));
  for (Text& row : rows) {
    // For a blank row the search gives npos, and npos + 1 wraps to 0, so the whole row is erased.
    row.erase(row.find_last_not_of(' ') + 1);
  }
  return rows;
}

void FakeTerminal::ensureRow() {
  while (rows_.size() <= static_cast<std::size_t>(row_)) {
    rows_.emplace_back(static_cast<std::size_t>(columns_), ' ');
  }
}

// Like a VT terminal: the last cell of a row leaves the cursor there; the next one wraps.
void FakeTerminal::put(char byte) {
  // With 3 columns, "abc" leaves the cursor on column 2; only "d" moves to the next row.
  if (rowFull_) {
    ++row_;
    column_ = 0;
    rowFull_ = false;
  }
  ensureRow();
  rows_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] = byte;
  if (column_ == columns_ - 1) {
    rowFull_ = true;
  } else {
    ++column_;
  }
}

void FakeTerminal::apply(const ScreenOp& op) {
  switch (op.kind) {
    case ScreenOp::Kind::Text:
      if (!textDrawn_) defaultAttributesBeforeText_ = defaultAttributesSet_;
      textDrawn_ = true;
      transcript_ += op.text;
      std::for_each(op.text.begin(), op.text.end(), [this](char c) { put(c); });
      return;
    case ScreenOp::Kind::LineBreak:
      transcript_ += "\r\n";
      ++row_;
      column_ = 0;
      rowFull_ = false;
      ensureRow();
      return;
    case ScreenOp::Kind::CursorUp:
      row_ = std::max(0, row_ - op.count);
      rowFull_ = false;
      return;
    case ScreenOp::Kind::CursorToColumn:
      column_ = std::clamp(op.count, 0, columns_ - 1);
      rowFull_ = false;
      return;
    case ScreenOp::Kind::Bell:
      transcript_ += '\a';
      ++bells_;
      return;
    case ScreenOp::Kind::HideCursor:
      cursorVisible_ = false;
      return;
    case ScreenOp::Kind::ShowCursor:
      cursorVisible_ = true;
      cursorShape_ = op.shape;
      return;
    case ScreenOp::Kind::DefaultAttributes:
      defaultAttributesSet_ = true;
      return;
  }
}

}  // namespace kovran
