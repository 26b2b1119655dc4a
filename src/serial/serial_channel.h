#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/close_all.h"
#include "common/port.h"
#include "common/wait.h"
#include "serial/byte_ring.h"
#include "serial/clock.h"
#include "serial/port_settings.h"
#include "serial/serial_port.h"

namespace kovran {

// A serial line opened from a PortSpec, with its receive and transmit buffers.
// The port service is a pump run by the operations: the port is read when the receive buffer is
// empty and a byte is asked for, and the transmit buffer is handed to the port on a write.
class SerialChannel : public Closable {
 public:
  explicit SerialChannel(SerialPorts& ports);
  SerialChannel(SerialPorts& ports, Clock& clock);
  ~SerialChannel();
  SerialChannel(const SerialChannel&) = delete;
  SerialChannel& operator=(const SerialChannel&) = delete;

  void open(const PortSpec& portSpec);
  // The answers to a burst take the inline parts alone; a closed channel has empty buffers and
  // takes the checked path.
  bool byteWaiting() { return !receive_.empty() || lookAtPort(); }
  // True when the port's last read suggests that more has come since: it filled what was asked
  // or brought several bytes at once, as a device that keeps requests in flight sends them.
  // After a single byte or none the device is most likely waiting for the answer.
  bool portMayHoldMore() const { return isOpen() && portMayHoldMore_; }
  std::uint8_t readByte() {
    if (!receive_.empty() && lineFaults_ == kNoFault && !overflow_) return receive_.pop();
    return readByteFromPort();
  }
  // Received bytes taken from the port and not read yet: the requests that may follow at once.
  std::size_t bytesUnread() const { return receive_.size(); }
  // Reads up to most received bytes at once while they equal value, on readByte's terms: none
  // once a fault or an overflow waits to be reported. How many were read.
  std::size_t readRunOf(std::uint8_t value, std::size_t most) {
    if (lineFaults_ != kNoFault || overflow_) return 0;
    std::size_t count = receive_.leadingCount(value, most);
    receive_.dropOldest(count);
    return count;
  }
  // Queues the byte; it reaches the port at once unless received bytes still wait to be
  // read, and then with the write that follows the last of them, or at flush(). A closed
  // channel's transmit buffer holds nothing and counts as full: the checked path.
  void writeByte(std::uint8_t byte) {
    if (byte == kCarriageReturn || transmit_.full() || port_->hungUp()) {
      writeByteChecked(byte);
      return;
    }
    transmit_.push(byte);
    if (receive_.empty()) sendQueued();
  }
  // How many bytes writeRun takes now: the free room, and none where a byte would need a step
  // of its own (a return followed by a line feed, a line that hung up, a closed channel).
  std::size_t roomForRun() const {
    if (!port_ || settings_.lineFeedAfterReturn || port_->hungUp()) return 0;
    return transmit_.capacity() - transmit_.size();
  }
  // The same as a writeByte for each byte, for up to roomForRun() bytes.
  void writeRun(std::span<const std::uint8_t> bytes) {
    transmit_.pushRun(bytes);
    if (receive_.empty()) sendQueued();
  }
  // Hands the queued bytes to the port, as many as it takes now; nothing when closed.
  void flush();
  // True when a writeByte now would have to wait for the port to take queued bytes.
  bool transmitBufferFull() const { return transmit_.full(); }
  // Bytes written that are still queued here, not yet handed to the port.
  std::size_t bytesQueued() const { return transmit_.size(); }
  // How long the bytes queued here and in the port take on the line at its speed; 0 when
  // closed.
  std::int64_t queuedLineTimeMs();
  // Takes what arrived into the receive buffer and hands the port what it takes; for a caller
  // that waits for room to write on waitHandle().
  void serviceLine();
  void close() noexcept override;
  // Bytes written that the device never took: the bounded close discarded them. 0 after an
  // open; set by each close.
  std::uint64_t bytesDiscardedAtClose() const { return discardedAtClose_; }
  // What the port went on without (a server that never acknowledged a command), for a user who
  // asked for causes. Empty after an open; set by each close.
  const Text& portNoticeAtClose() const { return noticeAtClose_; }

  // What to sleep on until a byte may have arrived or the line wants service. Bytes already
  // taken into the receive buffer do not wake it: sleep only after byteWaiting() said false,
  // and after flush().
  // Never ready while the channel is closed.
  WaitHandle waitHandle() const;

  bool isOpen() const { return port_ != nullptr; }
  // A received byte with a parity error counts as a line fault.
  bool checksParity() const {
    return settings_.reportParityErrors && settings_.parity != Parity::None;
  }
  // The port has a line: false while a network port still connects.
  bool lineOpened() const { return port_ != nullptr && port_->lineOpened(); }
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

  static constexpr std::uint8_t kCarriageReturn = 13;

  bool lookAtPort();
  std::uint8_t readByteFromPort();
  void writeByteChecked(std::uint8_t byte);
  void receiveArrived();
  void acceptByte(ReceivedByte byte);
  void failOnNotedFault();
  bool countsAsFault(std::uint8_t faults) const;
  void sendQueued();
  void queueByte(std::uint8_t byte);
  void flushTransmitBuffer(std::int64_t deadlineMs);
  std::size_t drainWithin(std::int64_t deadlineMs);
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
  bool portMayHoldMore_ = true;
  std::uint8_t lineFaults_ = kNoFault;
  bool hangUpNoted_ = false;
  std::uint64_t discardedAtClose_ = 0;
  Text noticeAtClose_;
  ModemStatus modem_;
  std::unique_ptr<ReceivedByte[]> arrived_;  // what one read of the port brings
  std::size_t arrivedCapacity_ = 0;
};

}  // namespace kovran
