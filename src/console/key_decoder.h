#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/key.h"

namespace kovran {

// Turns the bytes a VT/xterm-style terminal sends into PC keys, one byte at a time.
class KeyDecoder {
 public:
  struct Step {
    std::optional<Key> key;
    bool consumed = true;  // false: feed the same byte again, it starts the next key
  };

  Step feed(std::uint8_t byte);
  // No further byte arrived in time: a lone Esc, or a cut-off sequence (unrecognised).
  std::optional<Key> timeOut();
  bool midSequence() const { return state_ != State::Ground; }

 private:
  enum class State { Ground, Escape, Csi, Ss3 };
  Step feedGround(std::uint8_t byte);
  Step feedEscape(std::uint8_t byte);
  Step feedSequence(std::uint8_t byte);
  Step finish(std::optional<Key> key, bool consumed);

  State state_ = State::Ground;
  std::string params_;
  bool overlong_ = false;
};

// The key of a complete control sequence: ESC [ params final, or ESC O final.
Key keyForCsi(std::string_view params, char final);
Key keyForSs3(char final);

}  // namespace kovran
