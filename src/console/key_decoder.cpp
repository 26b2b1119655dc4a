/*
 * Runs a small state machine over terminal bytes: Esc leaves the ground state, '[' or 'O' opens a
 * sequence, and its final byte selects the key. A finished CSI sequence is split into numbers, its
 * modifier is taken from the second one, and the final byte then picks the letter or the tilde
 * table. Every return to the ground state goes through finish, which also clears the collected
 * parameters. The caller has two duties: feed a byte again when it was not consumed, and call
 * timeOut after a pause, since a lone Esc cannot be told otherwise.
 */
#include "console/key_decoder.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace kovran {

namespace {

constexpr std::uint8_t kEsc = 27;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kDeleteByte = 127;
// Bounds what a sequence can make the decoder store; a longer one is still read to its final byte
// but gives an unrecognised key.
constexpr std::size_t kLongestParams = 16;

// The order is the column order of the tables in functionKey, which uses the value as an index.
enum class Modifier { None, Shift, Alt, Ctrl };

// xterm sends 1 plus the sum of Shift 1, Alt 2 and Ctrl 4, so Ctrl is 5. Combinations such as
// Ctrl-Shift (6) have no Modifier and make the key unrecognised.
std::optional<Modifier> modifierFromParam(int param) {
  switch (param) {
    case 1:
      return Modifier::None;
    case 2:
      return Modifier::Shift;
    case 3:
      return Modifier::Alt;
    case 5:
      return Modifier::Ctrl;
    default:
      return std::nullopt;
  }
}

// A cursor-block key: its plain scan code and, if the PC has one, its Ctrl scan code.
struct NavigationKey {
  std::uint8_t plain;
  std::uint8_t ctrl;
};

constexpr NavigationKey kUpKey{scan::kUp, 0};
constexpr NavigationKey kDownKey{scan::kDown, 0};
constexpr NavigationKey kLeftKey{scan::kLeft, scan::kCtrlLeft};
constexpr NavigationKey kRightKey{scan::kRight, scan::kCtrlRight};
constexpr NavigationKey kHomeKey{scan::kHome, scan::kCtrlHome};
constexpr NavigationKey kEndKey{scan::kEnd, scan::kCtrlEnd};
constexpr NavigationKey kPageUpKey{scan::kPageUp, scan::kCtrlPageUp};
constexpr NavigationKey kPageDownKey{scan::kPageDown, scan::kCtrlPageDown};
constexpr NavigationKey kInsertKey{scan::kInsert, 0};
constexpr NavigationKey kDeleteKey{scan::kDelete, 0};

// Shift or Alt, or Ctrl on a key whose ctrl is 0, does not fall back to the plain key: Ctrl-Up is
// unrecognised, not Up.
Key navigation(NavigationKey key, Modifier modifier) {
  if (modifier == Modifier::None) {
    return Key::extended(key.plain);
  }
  if (modifier == Modifier::Ctrl && key.ctrl != 0) {
    return Key::extended(key.ctrl);
  }
  return Key::unrecognised();
}

// F1 to F12 alone and with Shift, Alt or Ctrl.
Key functionKey(int number, Modifier modifier) {
  constexpr std::array<std::uint8_t, 4> kFirstTen = {scan::kF1, scan::kShiftF1, scan::kAltF1,
                                                     scan::kCtrlF1};
  constexpr std::array<std::uint8_t, 4> kLastTwo = {scan::kF11, scan::kShiftF11, scan::kAltF11,
                                                    scan::kCtrlF11};
  // Any number outside 1 to 10 is taken for 11 or 12, so callers must pass nothing else. Ctrl-F5
  // is 94 + 5 - 1 = 98; Shift-F12 is 135 + 12 - 11 = 136.
  auto row = static_cast<std::size_t>(modifier);
  if (number >= 1 && number <= 10) {
    return Key::extended(static_cast<std::uint8_t>(kFirstTen[row] + number - 1));
  }
  return Key::extended(static_cast<std::uint8_t>(kLastTwo[row] + number - 11));
}

// Decimal parameters separated by ';'; nullopt for private or intermediate forms.
std::optional<std::vector<int>> parseParams(std::string_view params) {
  std::vector<int> values;
  if (params.empty()) {
    return values;
  }
  // A number left out counts as 0: "1;5" gives {1, 5} and ";5" gives {0, 5}, while no parameters
  // at all give an empty list.
  values.push_back(0);
  // Digits are dropped once a value has reached 10000, which keeps it at 99999 or less and the int
  // from overflowing; the sequence still parses.
  for (char c : params) {
    if (c == ';') {
      values.push_back(0);
    } else if (c >= '0' && c <= '9' && values.back() < 10000) {
      values.back() = values.back() * 10 + (c - '0');
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  return values;
}

// The modifier of "n" or "n;m" forms; "1;m" is how xterm modifies letter-final keys.
std::optional<Modifier> modifierOf(const std::vector<int>& values) {
  if (values.size() <= 1) {
    return Modifier::None;
  }
  if (values.size() == 2) {
    return modifierFromParam(values[1]);
  }
  return std::nullopt;
}

std::optional<NavigationKey> letterNavigation(char final) {
  switch (final) {
    case 'A':
      return kUpKey;
    case 'B':
      return kDownKey;
    case 'C':
      return kRightKey;
    case 'D':
      return kLeftKey;
    case 'H':
      return kHomeKey;
    case 'F':
      return kEndKey;
    default:
      return std::nullopt;
  }
}

// Final bytes P to S are F1 to F4; 0 means no function key.
int letterFunctionNumber(char final) {
  return (final >= 'P' && final <= 'S') ? final - 'P' + 1 : 0;
}

std::optional<NavigationKey> tildeNavigation(int number) {
  switch (number) {
    // Terminals differ in the numbers they send for Home and End, so both pairs are accepted.
    case 1:
    case 7:
      return kHomeKey;
    case 2:
      return kInsertKey;
    case 3:
      return kDeleteKey;
    case 4:
    case 8:
      return kEndKey;
    case 5:
      return kPageUpKey;
    case 6:
      return kPageDownKey;
    default:
      return std::nullopt;
  }
}

// ESC [ 11 ~ to 24 ~, with the gaps at 16 and 22 that the VT220 left.
int tildeFunctionNumber(int number) {
  // Each run subtracts its own offset to close the gaps: 15 is F5, 17 is F6, 21 is F10 and 23 is
  // F11.
  if (number >= 11 && number <= 15) return number - 10;
  if (number >= 17 && number <= 21) return number - 11;
  if (number == 23 || number == 24) return number - 12;
  return 0;
}

Key tildeKey(const std::vector<int>& values, Modifier modifier) {
  if (values.empty()) {
    return Key::unrecognised();
  }
  if (auto key = tildeNavigation(values[0])) {
    return navigation(*key, modifier);
  }
  if (int number = tildeFunctionNumber(values[0])) {
    return functionKey(number, modifier);
  }
  return Key::unrecognised();
}

Key letterKey(const std::vector<int>& values, char final, Modifier modifier) {
  // Letter keys carry a number only to make room for the modifier, so it has to be 1: ESC [ A and
  // ESC [ 1;5 A are Up and Ctrl-Up, ESC [ 5 A is nothing.
  if (!values.empty() && values[0] != 1) {
    return Key::unrecognised();
  }
  if (auto key = letterNavigation(final)) {
    return navigation(*key, modifier);
  }
  int number = letterFunctionNumber(final);
  // F1 to F4 count here only in the two-number form; without a modifier they are taken from ESC O
  // P to ESC O S.
  if (number != 0 && values.size() == 2) {
    return functionKey(number, modifier);
  }
  return Key::unrecognised();
}

// A terminal sends Alt with a key as Esc directly followed by that key. The PC gives the Alt
// forms of the letters, the digits, "-" and "=" their own scan codes; others are Esc, then key.
std::optional<Key> altKey(std::uint8_t byte) {
  constexpr std::string_view kLetterRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  constexpr std::uint8_t kRowStarts[] = {16, 30, 44};
  // Alt with a capital gives the same code as with the small letter.
  std::uint8_t lower = byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + 32) : byte;
  for (std::size_t row = 0; row < 3; ++row) {
    std::size_t at = kLetterRows[row].find(static_cast<char>(lower));
    if (at != std::string_view::npos) {
      // Scan codes run along each keyboard row: Alt-S is at index 1 of the second row, so 30 + 1 =
      // 31. The digit row below works alike from 120, making Alt-0 129.
      return Key::extended(static_cast<std::uint8_t>(kRowStarts[row] + at));
    }
  }
  constexpr std::string_view kDigitRow = "1234567890-=";
  std::size_t at = kDigitRow.find(static_cast<char>(byte));
  if (at != std::string_view::npos) return Key::extended(static_cast<std::uint8_t>(120 + at));
  return std::nullopt;
}

}  // namespace

Key keyForCsi(std::string_view params, char final) {
  auto values = parseParams(params);
  if (!values) {
    return Key::unrecognised();
  }
  // Handled ahead of the modifier, because Shift is already part of this final byte.
  if (final == 'Z') {
    return values->empty() ? Key::extended(scan::kShiftTab) : Key::unrecognised();
  }
  auto modifier = modifierOf(*values);
  if (!modifier) {
    return Key::unrecognised();
  }
  if (final == '~') {
    return tildeKey(*values, *modifier);
  }
  return letterKey(*values, final, *modifier);
}

Key keyForSs3(char final) {
  if (auto key = letterNavigation(final)) {
    return Key::extended(key->plain);
  }
  if (int number = letterFunctionNumber(final)) {
    return functionKey(number, Modifier::None);
  }
  return Key::unrecognised();
}

KeyDecoder::Step KeyDecoder::feed(std::uint8_t byte) {
  switch (state_) {
    case State::Ground:
      return feedGround(byte);
    case State::Escape:
      return feedEscape(byte);
    case State::Csi:
    case State::Ss3:
      return feedSequence(byte);
  }
  return {};
}

std::optional<Key> KeyDecoder::timeOut() {
  // Kept because finish resets state_, and the answer depends on where the sequence stopped.
  State was = state_;
  finish(std::nullopt, true);
  switch (was) {
    case State::Ground:
      return std::nullopt;
    case State::Escape:
      return Key::character(kEsc);
    case State::Csi:
    case State::Ss3:
      return Key::unrecognised();
  }
  return std::nullopt;
}

KeyDecoder::Step KeyDecoder::feedGround(std::uint8_t byte) {
  if (byte == kEsc) {
    state_ = State::Escape;
    return {};
  }
  // Terminals send 127 or 8 for Backspace; both mean the PC's Backspace.
  if (byte == kDeleteByte) {
    return {Key::character(kBackspace), true};
  }
  return {Key::character(byte), true};
}

KeyDecoder::Step KeyDecoder::feedEscape(std::uint8_t byte) {
  // Tested before altKey, which would otherwise take 'O' for Alt-O and break every ESC O sequence.
  if (byte == '[' || byte == 'O') {
    state_ = byte == '[' ? State::Csi : State::Ss3;
    params_.clear();
    overlong_ = false;
    return {};
  }
  if (std::optional<Key> alt = altKey(byte)) {
    return finish(*alt, true);
  }
  // Esc is a key of its own here and the byte goes back to the caller. Esc Esc thus gives one Esc
  // at once, and the second starts a new wait.
  return finish(Key::character(kEsc), false);
}

KeyDecoder::Step KeyDecoder::feedSequence(std::uint8_t byte) {
  if (byte >= 0x20 && byte <= 0x3F) {
    if (params_.size() < kLongestParams) {
      params_.push_back(static_cast<char>(byte));
    } else {
      // Collecting goes on so that the rest of the sequence is not taken for typed characters.
      overlong_ = true;
    }
    return {};
  }
  if (byte >= 0x40 && byte <= 0x7E) {
    char final = static_cast<char>(byte);
    Key key = Key::unrecognised();
    if (!overlong_) {
      // The key is worked out before finish, which clears params_. An ESC O sequence with
      // parameters has no meaning here.
      key = state_ == State::Csi ? keyForCsi(params_, final)
                                 : (params_.empty() ? keyForSs3(final) : Key::unrecognised());
    }
    return finish(key, true);
  }
  // A control byte or a high byte cuts the sequence off; it starts the next key itself.
  return finish(Key::unrecognised(), false);
}

KeyDecoder::Step KeyDecoder::finish(std::optional<Key> key, bool consumed) {
  state_ = State::Ground;
  params_.clear();
  overlong_ = false;
  return {key, consumed};
}

}  // namespace kovran
