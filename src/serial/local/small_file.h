#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovran {

// sysfs attributes, lock files and tuning records: a few bytes, read and written in one call.
std::optional<std::string> readSmallFile(const std::string& path);
// A file of any length, such as /proc/locks, read to its end; none when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);
// flags as for open(); false when the file refuses to be opened or takes fewer bytes.
bool writeSmallFile(const std::string& path, const std::string& text, int flags,
                    unsigned mode = 0644);

// A process with this pid exists, also one of another user.
bool processAlive(int pid);

// The lines of text without their line ends, as getline gives them: a last line without an
// end counts too, and nothing after the last end is no line.
std::vector<std::string_view> linesOf(std::string_view text);
// The parts of text between blanks (spaces, tabs, line ends).
std::vector<std::string_view> wordsOf(std::string_view text);
// The whole of text as a decimal number; none when anything else is in it or it overflows.
template <typename Number>
std::optional<Number> wholeNumber(std::string_view text) {
  Number number{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace kovran
