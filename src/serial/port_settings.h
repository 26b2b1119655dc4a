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
  std::uint32_t speed = 300;  // baud; the option text reaches 65535 at most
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

// The speed, framing and flow control a batch run sets on every port, in place of the option
// text's. Any speed the driver takes; data bits 5 to 8.
struct LineSettings {
  std::uint32_t speed = 9600;
  std::uint8_t dataBits = 8;
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
  FlowControl flow = FlowControl::None;

  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// The option text's settings with the line's in their place. With parity on, a parity error
// is a line fault: a byte that arrived corrupted must not count as a request or be skipped.
inline PortSettings withLine(PortSettings settings, const LineSettings& line) {
  settings.speed = line.speed;
  settings.dataBits = line.dataBits;
  settings.parity = line.parity;
  settings.stopBits = line.stopBits;
  settings.flow = line.flow;
  settings.reportParityErrors = line.parity != Parity::None;
  return settings;
}

// The speed, framing and flow control of an option text's settings.
inline LineSettings lineOf(const PortSettings& settings) {
  return {settings.speed, settings.dataBits, settings.parity, settings.stopBits, settings.flow};
}

}  // namespace kovran
