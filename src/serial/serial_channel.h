#pragma once

#include <cstdint>

#include "common/close_all.h"
#include "common/port.h"
#include "common/wait.h"

namespace kovran {

class SerialPorts;

// A serial line opened from a PortSpec, with its receive and transmit buffers.
class SerialChannel : public Closable {
 public:
  explicit SerialChannel(SerialPorts& ports);
  ~SerialChannel();

  void open(const PortSpec& spec);
  bool byteWaiting();
  std::uint8_t readByte();
  void writeByte(std::uint8_t byte);
  void close() noexcept override;

  // What to sleep on until a byte may have arrived or the line wants service.
  WaitHandle waitHandle() const;
};

}  // namespace kovran
