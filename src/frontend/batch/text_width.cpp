/*
 * Measures and cuts UTF-8 text by the columns a terminal gives it, not by its bytes. Each walk
 * starts at the front: decodeAt turns bytes into a code point and a length, and widthOf turns the
 * code point into 0, 1 or 2 columns. headOf and tailOf cut between those steps, and nameInColumns
 * and wordsInColumns put the "..." mark on what they leave. Nothing is kept between calls.
 */
#include "frontend/batch/text_width.h"

#include <array>
#include <cstdint>
#include <utility>

namespace kovran {

namespace {

const Text kCutMark = "...";

struct Decoded {
  std::uint32_t codePoint;  // 0xFFFD for a byte that starts no character
  std::size_t length;
};

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Needs at < text.size(). The length returned is at least 1, so the loops that add it to their
// position always end. A malformed sequence uses up one byte only, and the next byte is tried as a
// start of its own.
Decoded decodeAt(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3
                       : lead < 0xF5                                      ? 4
                                                                          : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E2 82 AC goes 0x2, 0x82, 0x20AC.
  std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[at + i]);
    if (!continuation(byte)) return {0xFFFD, 1};
    code = code << 6 | (byte & 0x3F);
  }
  return {code, length};
}

using Range = std::pair<std::uint32_t, std::uint32_t>;

// Marks drawn over the character before them.
constexpr std::array<Range, 6> kCombining = {{{0x0300, 0x036F},
                                              {0x1AB0, 0x1AFF},
                                              {0x1DC0, 0x1DFF},
                                              {0x200B, 0x200F},
                                              {0x20D0, 0x20FF},
                                              {0xFE00, 0xFE0F}}};

// Characters a terminal draws two columns wide.
constexpr std::array<Range, 12> kWide = {{{0x1100, 0x115F},
                                          {0x2E80, 0x303E},
                                          {0x3041, 0x33FF},
                                          {0x3400, 0x4DBF},
                                          {0x4E00, 0x9FFF},
                                          {0xA000, 0xA4CF},
                                          {0xAC00, 0xD7A3},
                                          {0xF900, 0xFAFF},
                                          {0xFE30, 0xFE4F},
                                          {0xFF00, 0xFF60},
                                          {0xFFE0, 0xFFE6},
                                          {0x1F300, 0x3FFFD}}};

template <std::size_t N>
bool within(const std::array<Range, N>& ranges, std::uint32_t code) {
  for (const Range& range : ranges) {
    if (code >= range.first && code <= range.second) return true;
  }
  return false;
}

// 0xFFFD is in neither table, so a malformed byte counts one column.
std::size_t widthOf(std::uint32_t code) {
  if (within(kCombining, code)) return 0;
  return within(kWide, code) ? 2 : 1;
}

}  // namespace

std::size_t columnsOf(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    Decoded decoded = decodeAt(text, at);
    columns += widthOf(decoded.codePoint);
    at += decoded.length;
  }
  return columns;
}

Text headOf(std::string_view text, std::size_t width) {
  std::size_t columns = 0, at = 0;
  while (at < text.size()) {
    Decoded decoded = decodeAt(text, at);
    std::size_t next = columns + widthOf(decoded.codePoint);
    // A two-column character that would pass the limit is left out whole, so the result can be one
    // column short. Marks of no width still join the last character that fits.
    if (next > width) break;
    columns = next;
    at += decoded.length;
  }
  return Text(text.substr(0, at));
}

Text tailOf(std::string_view text, std::size_t width) {
  // Characters are found from the front, since a UTF-8 start cannot be told from the back.
  std::size_t total = columnsOf(text);
  if (total <= width) return Text(text);
  // Skipping goes on until at least this many columns are gone. Three wide characters in width 3
  // have 3 columns to skip, so two characters go and 2 columns remain.
  std::size_t skip = total - width, columns = 0, at = 0;
  while (at < text.size() && columns < skip) {
    Decoded decoded = decodeAt(text, at);
    columns += widthOf(decoded.codePoint);
    at += decoded.length;
  }
  // Marks that belong to a character cut away go with it.
  while (at < text.size() && widthOf(decodeAt(text, at).codePoint) == 0) {
    at += decodeAt(text, at).length;
  }
  return Text(text.substr(at));
}

Text nameInColumns(std::string_view name, std::size_t width) {
  if (columnsOf(name) <= width) return Text(name);
  // This also keeps the unsigned subtraction below from wrapping round.
  if (width <= kCutMark.size()) return {};
  return kCutMark + tailOf(name, width - kCutMark.size());
}

Text wordsInColumns(std::string_view text, std::size_t width) {
  if (columnsOf(text) <= width) return Text(text);
  if (width <= kCutMark.size()) return {};
  Text head = headOf(text, width - kCutMark.size());
  // A cut inside a word goes back to the space before it.
  if (head.size() < text.size() && text[head.size()] != ' ') {
    // "12 files sent" in 10 columns has the head "12 file", which goes back to "12" and ends as
    // "12...".
    std::size_t space = head.rfind(' ');
    if (space == Text::npos) return {};
    head.resize(space);
  }
  while (!head.empty() && (head.back() == ' ' || head.back() == ',')) head.pop_back();
  return head.empty() ? Text() : head + kCutMark;
}

Text paddedTo(const Text& text, std::size_t width) {
  std::size_t columns = columnsOf(text);
  // Text already too wide comes back uncut.
  return columns < width ? text + Text(width - columns, ' ') : text;
}

}  // namespace kovran
