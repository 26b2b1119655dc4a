#pragma once

#include <string>

namespace kovran {

// A text is a byte string, one byte per character, compared byte for byte.
using Text = std::string;

// Letters a to z as A to Z; every other byte unchanged.
inline char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline Text upperCased(Text text) {
  for (char& c : text) c = upperAscii(c);
  return text;
}

}  // namespace kovran
