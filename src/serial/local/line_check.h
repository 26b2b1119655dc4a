#pragma once

#include <cstdint>
#include <string>

#include "serial/port_settings.h"

namespace kovran {

// The line as the driver holds it, read back after it was set.
struct LineTaken {
  std::uint32_t outputSpeed = 0;
  std::uint32_t inputSpeed = 0;  // 0: the same as the output speed
  std::uint8_t dataBits = 8;
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
  FlowControl flow = FlowControl::None;
};

// What of the asked settings the driver did not take, in words for the user; empty when it took
// them all. A speed within 2 % counts as taken: drivers report the rate their divisor gives,
// and a receiver copes with that much.
std::string lineNotTaken(const PortSettings& asked, const LineTaken& taken);

}  // namespace kovran
