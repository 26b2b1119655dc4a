#pragma once

#include <cstddef>
#include <string_view>

#include "common/text.h"

namespace kovran {

// How many terminal columns the text takes: a UTF-8 character one, East Asian wide ones and
// most emoji two, combining marks none; a byte that is no part of a character one, as the
// terminal's replacement mark.
std::size_t columnsOf(std::string_view text);

// The longest start of the text within `width` columns, never ending inside a character.
Text headOf(std::string_view text, std::size_t width);

// The longest end of the text within `width` columns, never starting inside a character.
Text tailOf(std::string_view text, std::size_t width);

// The name in `width` columns: whole when it fits, else its end behind "...".
Text nameInColumns(std::string_view name, std::size_t width);

// The text in `width` columns, cut only between words and marked "..." where cut, so that no
// number is ever shown in part; empty when not even its first word fits.
Text wordsInColumns(std::string_view text, std::size_t width);

// The text padded with spaces to `width` columns.
Text paddedTo(const Text& text, std::size_t width);

}  // namespace kovran
