#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "common/text.h"

namespace kovran {

// "COM1:" to "COM4:", colon included.
using PortName = Text;
// A port name directly followed by an option text.
using PortSpec = Text;

inline const std::array<PortName, 4> kPortNames = {"COM1:", "COM2:", "COM3:", "COM4:"};
inline const PortName kFirstPort = "COM1:";
inline const Text kTransferOptionText = "9600,N,8,1,CD0,CS0,DS0,OP0,TB2048,RB2048";

// Which of the four a five-character name is, letters in either case.
inline std::optional<int> portIndexOf(const Text& name) {
  Text upper = upperCased(name);
  for (std::size_t i = 0; i < kPortNames.size(); ++i) {
    if (upper == kPortNames[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

inline PortSpec transferPortSpec(const PortName& port) { return port + kTransferOptionText; }

}  // namespace kovran
