#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "console/screen_update.h"

namespace kovran {

// How the terminal layer speaks to a VT/xterm-style terminal in UTF-8.

inline constexpr std::string_view kCursorQuery = "\x1b[6n";
inline constexpr std::string_view kCursorHidden = "\x1b[?25l";
inline constexpr std::string_view kCursorUnderline = "\x1b[3 q\x1b[?25h";
inline constexpr std::string_view kCursorBlock = "\x1b[1 q\x1b[?25h";
inline constexpr std::string_view kDefaultAttributes = "\x1b[0m";
// The screen as the program found it, as far as the program changes it: default attributes,
// the cursor visible in the terminal's default shape.
inline constexpr std::string_view kScreenAsFound = "\x1b[0m\x1b[0 q\x1b[?25h";

// The code page 437 glyph of a byte in UTF-8, so that every byte fills exactly one cell.
std::string_view glyphFor(std::uint8_t byte);

Text encodeScreenUpdate(const ScreenUpdate& update);

// The answer to the cursor query, ESC [ row ; column R, found among other input bytes.
struct CursorReport {
  std::size_t start = 0;
  std::size_t length = 0;
  int row = 0;     // 0 first
  int column = 0;  // 0 first
};
std::optional<CursorReport> findCursorReport(std::string_view bytes);

}  // namespace kovran
