#pragma once

#include <cstdint>

namespace kovran {

enum class Parity { None, Odd, Even, Mark, Space };
// Long is 1.5 stop bits with 5 data bits, 2 with 6 to 8.
enum class StopBits { One, Long };
enum class ByteMode { Default, Text, Raw };

enum class FlowControl : std::uint8_t { None, RtsCts };

// An option text once read.
struct PortSettings {
  std::uint16_t speed = 300;
  Parity parity = Parity::Even;
  std::uint8_t dataBits = 7;
  StopBits stopBits = StopBits::One;
  std::uint16_t carrierTimeoutMs = 0;
  std::uint16_t clearToSendTimeoutMs = 1000;
  std::uint16_t dataSetReadyTimeoutMs = 1000;
  std::uint16_t openTimeoutMs = 10000;
  std::uint16_t receiveBufferSize = 512;
  std::uint16_t transmitBufferSize = 512;
  bool rtsOff = false;
  bool lineFeedAfterReturn = false;
  bool reportParityErrors = false;
  ByteMode mode = ByteMode::Default;
  FlowControl flow = FlowControl::None;

  friend bool operator==(const PortSettings&, const PortSettings&) = default;
};

}  // namespace kovran
