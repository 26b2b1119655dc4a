#pragma once

#include <cstdint>

#include "common/port.h"
#include "common/text.h"

namespace kovran {

// The attempt under way or last made, as the explanation of its failure needs it.
struct TransferRecord {
  Text fileName;
  PortName port;
  std::uint64_t bytesSent = 0;

  void start(const Text& name, const PortName& portName) {
    fileName = name;
    port = portName;
    bytesSent = 0;
  }
};

}  // namespace kovran
