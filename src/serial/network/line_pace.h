#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/port_settings.h"

namespace kovran {

// When the device's line, at its speed and framing, can have carried the bytes a server took: a
// server takes bytes long before its line has sent them.
class LinePace {
 public:
  void setLine(const PortSettings& settings);
  // The server took this many file bytes by nowMs; they follow the ones before on the line.
  void taken(std::size_t bytes, std::int64_t nowMs);
  // Bytes taken that the line may not have carried by nowMs.
  std::size_t notCarried(std::int64_t nowMs) const;
  // How long until the line can have carried every byte taken; at least 1 while any is left.
  std::int64_t msUntilCarried(std::int64_t nowMs) const;
  // The line time of this many bytes.
  std::int64_t msFor(std::int64_t bytes) const { return bytes * byteTimeUs_ / 1000; }

 private:
  std::int64_t byteTimeUs_ = 1042;  // 9600 baud, 8N1
  std::int64_t carriedAtUs_ = 0;
};

}  // namespace kovran
