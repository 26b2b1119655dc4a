/*
 * Separates data bytes from fault marks with a three-state machine whose state outlives each call,
 * so a mark cut off at the end of one read is finished by the next.
 */
#include "serial/marked_input_decoder.h"

namespace kovran {

namespace {
constexpr std::uint8_t kMark = 0xFF;
}

std::size_t MarkedInputDecoder::decode(std::span<const std::uint8_t> raw,
                                       std::span<ReceivedByte> into) {
  std::size_t filled = 0;
  for (std::uint8_t byte : raw) {
    switch (state_) {
      case State::Plain:
        if (byte == kMark) {
          state_ = State::AfterMark;
        } else {
          into[filled++] = {byte, kNoFault};
        }
        break;
      case State::AfterMark:
        if (byte == 0) {
          state_ = State::AfterMarkZero;
        } else {
          // 0xFF 0xFF, or a lone mark the driver never sends: the data byte 0xFF either way.
          into[filled++] = {kMark, kNoFault};
          // Two entries from one byte: with a mark pending, 0x41 yields 0xFF and 0x41, hence the
          // extra room in the output.
          if (byte != kMark) into[filled++] = {byte, kNoFault};
          state_ = State::Plain;
        }
        break;
      case State::AfterMarkZero:
        into[filled++] = {byte, byte == 0 ? kBreak : markedFault_};
        state_ = State::Plain;
        break;
    }
  }
  return filled;
}

}  // namespace kovran
