#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "serial/serial_port.h"

namespace kovran {

// Undoes the terminal driver's marking of received bytes: 0xFF 0xFF is a data byte 0xFF,
// 0xFF 0x00 c is byte c received with a fault, 0xFF 0x00 0x00 a break. A mark may be split
// across reads, so the decoder keeps its place between calls.
class MarkedInputDecoder {
 public:
  // The fault a 0xFF 0x00 c mark stands for: framing on a line without parity, else parity.
  void setMarkedFault(std::uint8_t fault) { markedFault_ = fault; }
  void reset() { state_ = State::Plain; }
  // into must hold raw.size() + 1 entries (a mark left from the last call); returns the count.
  std::size_t decode(std::span<const std::uint8_t> raw, std::span<ReceivedByte> into);

 private:
  enum class State { Plain, AfterMark, AfterMarkZero };
  State state_ = State::Plain;
  std::uint8_t markedFault_ = kFramingError;
};

}  // namespace kovran
