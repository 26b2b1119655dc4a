/*
 * Translates both ways between the program and a UTF-8 terminal: screen operations become bytes to
 * write, and a cursor position report is picked out of the bytes read. Operations are appended in
 * order to one text, so each escape sequence acts where it stood in the update. Text bytes pass
 * through the glyph table, while control codes come only from the other kinds of operation.
 * Nothing is kept between calls.
 */
#include "console/terminal_codes.h"

#include <array>

namespace kovran {

namespace {

// clang-format off
constexpr std::array<std::string_view, 256> kGlyphs = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00A0",
};
// clang-format on

void appendNumber(Text& out, int value) { out += std::to_string(value); }

void appendOp(Text& out, const ScreenOp& op) {
  switch (op.kind) {
    case ScreenOp::Kind::Text:
      for (char byte : op.text) {
        // A control byte turns into a glyph as well: 0x1B comes out as an arrow, so text cannot
        // start an escape sequence.
        out += glyphFor(static_cast<std::uint8_t>(byte));
      }
      return;
    case ScreenOp::Kind::LineBreak:
      out += "\r\n";
      return;
    case ScreenOp::Kind::CursorUp:
      out += "\x1b[";
      appendNumber(out, op.count);
      out += 'A';
      return;
    case ScreenOp::Kind::CursorToColumn:
      out += "\x1b[";
      // The operation counts columns from 0, the terminal from 1: count 0 gives ESC [ 1 G.
      appendNumber(out, op.count + 1);
      out += 'G';
      return;
    case ScreenOp::Kind::Bell:
      out += '\a';
      return;
    case ScreenOp::Kind::HideCursor:
      out += kCursorHidden;
      return;
    case ScreenOp::Kind::ShowCursor:
      out += op.shape == CursorShape::Block ? kCursorBlock : kCursorUnderline;
      return;
    case ScreenOp::Kind::DefaultAttributes:
      out += kDefaultAttributes;
      return;
  }
}

// Reads decimal digits at bytes[at...]; the position after them, or npos if there are none.
std::size_t readNumber(std::string_view bytes, std::size_t at, int& value) {
  std::size_t begin = at;
  value = 0;
  // Six digits at most keep the value within an int. A seventh is left unread, so the caller finds
  // a digit where it needs ';' or 'R' and rejects the report.
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - begin < 6) {
    value = value * 10 + (bytes[at] - '0');
    ++at;
  }
  return at == begin ? std::string_view::npos : at;
}

std::optional<CursorReport> reportAt(std::string_view bytes, std::size_t start) {
  // With ESC as the last byte, substr gives one byte and the comparison fails without reading past
  // the end.
  if (bytes.substr(start, 2) != "\x1b[") {
    return std::nullopt;
  }
  int row = 0;
  int column = 0;
  std::size_t at = readNumber(bytes, start + 2, row);
  if (at == std::string_view::npos || at >= bytes.size() || bytes[at] != ';') {
    return std::nullopt;
  }
  at = readNumber(bytes, at + 1, column);
  // A report cut off at the end of the bytes fails here just as a malformed one does. Zero is
  // refused because it would become -1 below.
  if (at == std::string_view::npos || at >= bytes.size() || bytes[at] != 'R' || row < 1 ||
      column < 1) {
    return std::nullopt;
  }
  // ESC [ 24;80R found at 5 gives start 5, length 8, row 23, column 79.
  return CursorReport{start, at + 1 - start, row - 1, column - 1};
}

}  // namespace

std::string_view glyphFor(std::uint8_t byte) { return kGlyphs[byte]; }

Text encodeScreenUpdate(const ScreenUpdate& update) {
  Text out;
  for (const ScreenOp& op : update.ops()) {
    appendOp(out, op);
  }
  return out;
}

std::optional<CursorReport> findCursorReport(std::string_view bytes) {
  // The search goes on one byte after an ESC that led nowhere, so an arrow key's sequence does not
  // hide a report behind it.
  for (std::size_t at = bytes.find('\x1b'); at != std::string_view::npos;
       at = bytes.find('\x1b', at + 1)) {
    if (auto report = reportAt(bytes, at)) {
      return report;
    }
  }
  return std::nullopt;
}

}  // namespace kovran
