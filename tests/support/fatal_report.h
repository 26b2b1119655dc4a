#pragma once

#include <string>

namespace kovran {

// True when `text` ends with the fatal report for `words`: a line break, the words, the fixed
// pieces, the place as two groups of four upper-case hex digits joined by ":", a line break.
inline bool endsWithFatalReport(const std::string& text, const std::string& words) {
  const std::string head =
      "\r\n" + words + " in line No line number in module KOVRAN   at address ";
  const std::size_t length = head.size() + 9 + 2;
  if (text.size() < length) return false;
  const std::string tail = text.substr(text.size() - length);
  if (tail.compare(0, head.size(), head) != 0 || tail.compare(length - 2, 2, "\r\n") != 0) {
    return false;
  }
  for (std::size_t i = 0; i < 9; ++i) {
    char c = tail[head.size() + i];
    bool hexDigit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (i == 4 ? c != ':' : !hexDigit) return false;
  }
  return true;
}

// The length of that report, for checking that nothing follows or precedes it.
inline std::size_t fatalReportLength(const std::string& words) {
  return std::string("\r\n in line No line number in module KOVRAN   at address 0000:0000\r\n")
             .size() +
         words.size();
}

}  // namespace kovran
