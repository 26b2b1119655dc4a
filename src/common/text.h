#pragma once

#include <string>
#include <string_view>

namespace kovran {

// A text is a byte string, one byte per character, compared byte for byte.
using Text = std::string;

// Letters a to z as A to Z; every other byte unchanged.
inline char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The system's words ("No such file") set inside a sentence of ours.
inline Text lowerFirst(Text text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

inline Text upperCased(Text text) {
  for (char& c : text) c = upperAscii(c);
  return text;
}

// 'text', as messages about the command line quote what was typed. Built by appends: g++ 12
// gives a false -Wrestrict for "'" + text + "'" in optimised builds.
inline Text quoted(std::string_view text) {
  Text out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

}  // namespace kovran
