#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/text.h"
#include "console/key.h"

namespace kovran {

inline constexpr std::size_t kLongestLine = 255;

// The line being typed, edited one key at a time; knows nothing of the screen.
class LineEditor {
 public:
  enum class Outcome { More, Done, Break };
  struct Effect {
    Outcome outcome = Outcome::More;
    bool bell = false;
  };

  Effect feed(Key key);

  const Text& line() const { return line_; }
  std::size_t position() const { return position_; }
  bool insertMode() const { return insert_; }

 private:
  Effect onCharacter(std::uint8_t code);
  Effect onExtended(std::uint8_t scanCode);
  Effect type(std::uint8_t byte);
  Effect tab();
  void backspace();
  void deleteAtPosition();
  void moveRight();
  void wordLeft();
  void wordRight();
  void eraseToEnd();
  void eraseLine();
  bool fits(std::size_t count) const;
  void put(std::size_t count, std::uint8_t byte);

  Text line_;
  std::size_t position_ = 0;
  bool insert_ = false;
};

// Redirected input is taken byte by byte as typed, except for line ends: CR ends a line, and
// so does LF unless it directly follows a CR.
class RedirectedLineEnds {
 public:
  // The key a byte of redirected input stands for; nullopt when it is to be skipped.
  std::optional<Key> keyFor(std::uint8_t byte);
  // Every byte taken from the input, also by the key poll, so that CR LF is seen across calls.
  void note(std::uint8_t byte) { afterCarriageReturn_ = byte == '\r'; }

 private:
  bool afterCarriageReturn_ = false;
};

}  // namespace kovran
