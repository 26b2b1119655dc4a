/*
 * Applies one key at a time to a line, a position in it and an insert switch, and reports whether
 * the line is done, broken off or needs a bell. Extended keys are mostly turned into the control
 * code with the same effect, so onCharacter holds the editing rules for both. The position stays
 * between 0 and the line's length, which the erasing and inserting steps rely on. At the end, line
 * ends of redirected input are reduced to the one carriage return the editor knows.
 */
#include "console/line_editor.h"

#include <algorithm>

namespace kovran {

namespace {

constexpr std::uint8_t kBreak = 3;
constexpr std::uint8_t kStoredNul = 254;
constexpr std::uint8_t kBlank = ' ';
constexpr std::size_t kTabStop = 8;

bool isWordCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isFunctionKey(std::uint8_t scanCode) {
  return (scanCode >= scan::kF1 && scanCode <= scan::kF10) || scanCode == scan::kF11 ||
         scanCode == scan::kF12;
}

constexpr LineEditor::Effect kMore{};
constexpr LineEditor::Effect kBell{LineEditor::Outcome::More, true};

}  // namespace

LineEditor::Effect LineEditor::feed(Key key) {
  switch (key.kind) {
    case Key::Kind::Character:
      return onCharacter(key.code);
    case Key::Kind::Extended:
      return onExtended(key.code);
    case Key::Kind::Unrecognised:
      return kMore;
  }
  return kMore;
}

LineEditor::Effect LineEditor::onCharacter(std::uint8_t code) {
  // Codes that break out of the switch end insert mode; those that return directly keep it, unless
  // they change insert_ themselves.
  bool leavesInsert = true;
  switch (code) {
    case '\r':
      return {Outcome::Done, false};
    case kBreak:
      return {Outcome::Break, false};
    case 8:
      backspace();
      return kMore;
    case 9:
      return tab();
    case 18:
      insert_ = !insert_;
      return kMore;
    case 20:
      return kMore;
    case 7:
    case 12:
    case 30:
    case 31:
      return kBell;
    case 29:
      // The position is unsigned, so going left from 0 would wrap round.
      position_ -= position_ > 0 ? 1 : 0;
      break;
    case 28:
      // Cleared here because the return below skips the common step after the switch. At the end
      // of the line, moving right types a blank, or gives the bell when the line is full.
      insert_ = false;
      if (position_ == line_.size()) {
        return type(kBlank);
      }
      moveRight();
      break;
    case 11:
      position_ = 0;
      break;
    case 14:
      position_ = line_.size();
      break;
    case 2:
      wordLeft();
      break;
    case 6:
      wordRight();
      break;
    case 5:
      eraseToEnd();
      break;
    case 21:
    case 27:
      eraseLine();
      break;
    case 10:
      break;
    default:
      leavesInsert = false;
      return type(code == 0 ? kStoredNul : code);
  }
  insert_ = insert_ && !leavesInsert;
  return kMore;
}

LineEditor::Effect LineEditor::onExtended(std::uint8_t scanCode) {
  switch (scanCode) {
    case scan::kDelete:
      deleteAtPosition();
      return kMore;
    case scan::kInsert:
      return onCharacter(18);
    case scan::kLeft:
      return onCharacter(29);
    case scan::kRight:
      return onCharacter(28);
    case scan::kHome:
      return onCharacter(11);
    case scan::kEnd:
      return onCharacter(14);
    case scan::kCtrlLeft:
      return onCharacter(2);
    case scan::kCtrlRight:
      return onCharacter(6);
    case scan::kCtrlEnd:
      return onCharacter(5);
    default:
      return isFunctionKey(scanCode) ? kMore : kBell;
  }
}

LineEditor::Effect LineEditor::type(std::uint8_t byte) {
  if (!fits(1)) {
    return kBell;
  }
  put(1, byte);
  return kMore;
}

LineEditor::Effect LineEditor::tab() {
  // Always 1 to 8 blanks: position 3 gives 5, position 8 gives 8.
  std::size_t blanks = kTabStop - position_ % kTabStop;
  if (!fits(blanks)) {
    return kBell;
  }
  put(blanks, kBlank);
  return kMore;
}

// Overwriting inside the line does not grow it; only what goes past the end or is inserted.
bool LineEditor::fits(std::size_t count) const {
  // With 10 bytes, position 8 and 8 blanks, inserting needs 18 bytes and overwriting 16.
  std::size_t grown = insert_ ? line_.size() + count
                              : std::max(line_.size(), position_ + count);
  return grown <= kLongestLine;
}

void LineEditor::put(std::size_t count, std::uint8_t byte) {
  char c = static_cast<char>(byte);
  if (insert_) {
    line_.insert(position_, count, c);
  } else {
    // Overwrites what is there and appends the rest: 8 blanks at position 8 of 10 bytes replace 2
    // and add 6.
    std::size_t kept = std::min(count, line_.size() - position_);
    line_.replace(position_, kept, count, c);
  }
  position_ += count;
}

void LineEditor::backspace() {
  if (position_ > 0) {
    --position_;
    line_.erase(position_, 1);
  } else if (!line_.empty()) {
    // At the start of the line there is nothing to the left, so the first character goes instead.
    line_.erase(0, 1);
  }
}

void LineEditor::deleteAtPosition() {
  if (position_ < line_.size()) {
    line_.erase(position_, 1);
  }
}

// Has no bound of its own; the caller checks that the position is before the end.
void LineEditor::moveRight() { ++position_; }

// Skips the gap, then the word: in "one two", 7 goes to 4, and 4 to 0.
void LineEditor::wordLeft() {
  while (position_ > 0 && !isWordCharacter(line_[position_ - 1])) --position_;
  while (position_ > 0 && isWordCharacter(line_[position_ - 1])) --position_;
}

// Skips the rest of the word, then the gap, so 0 in "one two" goes to 4.
void LineEditor::wordRight() {
  while (position_ < line_.size() && isWordCharacter(line_[position_])) ++position_;
  while (position_ < line_.size() && !isWordCharacter(line_[position_])) ++position_;
}

void LineEditor::eraseToEnd() { line_.resize(position_); }

void LineEditor::eraseLine() {
  line_.clear();
  position_ = 0;
}

std::optional<Key> RedirectedLineEnds::keyFor(std::uint8_t byte) {
  // Read before note sees this byte. CR LF gives one '\r' and then nullopt, which means no key
  // rather than end of input; a lone LF becomes '\r'.
  bool skip = byte == '\n' && afterCarriageReturn_;
  note(byte);
  if (skip) {
    return std::nullopt;
  }
  return Key::character(byte == '\n' ? '\r' : byte);
}

}  // namespace kovran
