#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/close_all.h"
#include "common/port.h"
#include "common/wait.h"
#include "serial/byte_ring.h"
#include "serial/clock.h"
#include "serial/port_settings.h"
#include "serial/serial_port.h"

namespace kovran {

// A serial line opened from a PortSpec, with its receive and transmit buffers.
// The port service is a pump: every operation first moves what the port has received into
// the receive buffer and what the transmit buffer holds into the port.
class SerialChannel : public Closable {
 public:
  explicit SerialChannel(SerialPorts& ports);
  SerialChannel(SerialPorts& ports, Clock& clock);
  ~SerialChannel();
  SerialChannel(const SerialChannel&) = delete;
  SerialChannel& operator=(const SerialChannel&) = delete;

  void open(const PortSpec& portSpec);
  bool byteWaiting();
  std::uint8_t readByte();
  void writeByte(std::uint8_t byte);
  void close() noexcept override;

  // What to sleep on until a byte may have arrived or the line wants service. Bytes already
  // taken into the receive buffer do not wake it: sleep only after byteWaiting() said false.
  // Never ready while the channel is closed.
  WaitHandle waitHandle() const;

  bool isOpen() const { return port_ != nullptr; }
  // The device went away while the channel was open.
  bool lineHungUp() const { return port_ != nullptr && port_->hungUp(); }

 private:
  void openSteps(const PortSpec& portSpec);
  void obtainBuffers();
  void takePort();
  void waitForModemLines();
  bool modemLinesReady() const;
  void undoOpen() noexcept;
  void giveBackPort() noexcept;

  void serviceLine();
  void receiveArrived();
  void acceptByte(ReceivedByte byte);
  bool countsAsFault(std::uint8_t faults) const;
  void sendQueued();
  void queueByte(std::uint8_t byte);
  void flushTransmitBuffer(std::int64_t deadlineMs);
  std::int64_t closeTimeLimitMs();
  void noteHangUp();

  void requireOpen() const;
  void failIfHungUp() const;

  SteadyClock steadyClock_;
  SerialPorts& ports_;
  Clock& clock_;
  std::unique_ptr<SerialPort> port_;
  int portIndex_ = -1;
  PortSettings settings_;
  ByteRing receive_;
  ByteRing transmit_;
  bool overflow_ = false;
  std::uint8_t lineFaults_ = kNoFault;
  bool hangUpNoted_ = false;
  ModemStatus modem_;
  std::array<ReceivedByte, 256> arrived_{};
};

}  // namespace kovran
