/*
 * Gives keys one form that the decoder, the line editor and the key poll share: a kind plus one
 * byte whose meaning depends on that kind. The same number can stand for two keys, as 3 is the
 * break character for the line editor but Ctrl-2 as a scan code, so code must not be read without
 * kind. A default-built Key equals unrecognised(), with code 0.
 */
#pragma once

#include <cstdint>

namespace kovran {

// One key as the PC keyboard reports it: a character code, or an extended key's scan code.
struct Key {
  enum class Kind : std::uint8_t { Character, Extended, Unrecognised };
  Kind kind = Kind::Unrecognised;
  std::uint8_t code = 0;

  static constexpr Key character(std::uint8_t c) { return {Kind::Character, c}; }
  static constexpr Key extended(std::uint8_t scan) { return {Kind::Extended, scan}; }
  static constexpr Key unrecognised() { return {Kind::Unrecognised, 0}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// PC scan codes of the extended keys the console gives a meaning to.
namespace scan {
inline constexpr std::uint8_t kShiftTab = 15;
inline constexpr std::uint8_t kF1 = 59;
inline constexpr std::uint8_t kF10 = 68;
inline constexpr std::uint8_t kHome = 71;
inline constexpr std::uint8_t kUp = 72;
inline constexpr std::uint8_t kPageUp = 73;
inline constexpr std::uint8_t kLeft = 75;
inline constexpr std::uint8_t kRight = 77;
inline constexpr std::uint8_t kEnd = 79;
inline constexpr std::uint8_t kDown = 80;
inline constexpr std::uint8_t kPageDown = 81;
inline constexpr std::uint8_t kInsert = 82;
inline constexpr std::uint8_t kDelete = 83;
// First of ten consecutive codes, as are kF1, kCtrlF1 and kAltF1: functionKey adds the key number
// less 1, so Shift-F3 is 84 + 2 = 86.
inline constexpr std::uint8_t kShiftF1 = 84;
inline constexpr std::uint8_t kCtrlF1 = 94;
inline constexpr std::uint8_t kAltF1 = 104;
inline constexpr std::uint8_t kCtrlLeft = 115;
inline constexpr std::uint8_t kCtrlRight = 116;
inline constexpr std::uint8_t kCtrlEnd = 117;
inline constexpr std::uint8_t kCtrlPageDown = 118;
inline constexpr std::uint8_t kCtrlHome = 119;
inline constexpr std::uint8_t kCtrlPageUp = 132;
inline constexpr std::uint8_t kF11 = 133;
inline constexpr std::uint8_t kF12 = 134;
inline constexpr std::uint8_t kShiftF11 = 135;
inline constexpr std::uint8_t kCtrlF11 = 137;
inline constexpr std::uint8_t kAltF11 = 139;
inline constexpr std::uint8_t kCtrl2 = 3;
}  // namespace scan

}  // namespace kovran
