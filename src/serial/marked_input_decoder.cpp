#include "serial/marked_input_decoder.h"

namespace kovran {

namespace {
constexpr std::uint8_t kMark = 0xFF;
}

// The state is kept in a local: a store through into may alias the member, which would be
// read again for every byte.
std::size_t MarkedInputDecoder::decode(std::span<const std::uint8_t> raw,
                                       std::span<ReceivedByte> into) {
  const std::uint8_t* next = raw.data();
  const std::uint8_t* const end = next + raw.size();
  ReceivedByte* out = into.data();
  State state = state_;
  while (next != end) {
    if (state == State::Plain) {
      // Most bytes are plain: copied without going round the switch.
      while (next != end && *next != kMark) *out++ = {*next++, kNoFault};
      if (next == end) break;
    }
    std::uint8_t byte = *next++;
    switch (state) {
      case State::Plain:  // the plain run above stopped at a mark
        state = State::AfterMark;
        break;
      case State::AfterMark:
        if (byte == 0) {
          state = State::AfterMarkZero;
        } else {
          // 0xFF 0xFF, or a lone mark the driver never sends: the data byte 0xFF either way.
          *out++ = {kMark, kNoFault};
          if (byte != kMark) *out++ = {byte, kNoFault};
          state = State::Plain;
        }
        break;
      case State::AfterMarkZero:
        *out++ = {byte, byte == 0 ? kBreak : markedFault_};
        state = State::Plain;
        break;
    }
  }
  state_ = state;
  return static_cast<std::size_t>(out - into.data());
}

}  // namespace kovran
