#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/text.h"
#include "common/wait.h"
#include "serial/port_settings.h"

namespace kovran {

// Fault kinds the port reports with a received byte; a set of bits.
constexpr std::uint8_t kNoFault = 0;
constexpr std::uint8_t kOverrun = 1;
constexpr std::uint8_t kParityError = 2;
constexpr std::uint8_t kFramingError = 4;
constexpr std::uint8_t kBreak = 8;
constexpr std::uint8_t kHangUp = 16;

struct ReceivedByte {
  std::uint8_t value = 0;
  std::uint8_t faults = kNoFault;
};

struct ModemStatus {
  bool clearToSend = false;
  bool dataSetReady = false;
  bool carrierDetect = false;
};

struct ReceiveResult {
  std::size_t count = 0;     // entries filled
  bool more = false;         // the port may hold further bytes
  bool overrunSeen = false;  // the driver lost bytes since the last call
};

// One serial device taken from the system; giving it back is destroying it.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Throws a Failure when the device refuses the line settings.
  virtual void setLine(const PortSettings& settings) = 0;
  virtual void setDtr(bool on) = 0;
  virtual void setRts(bool on) = 0;
  virtual ModemStatus modemStatus() = 0;
  virtual void discardInput() = 0;
  // Takes what has arrived, without waiting.
  virtual ReceiveResult receive(std::span<ReceivedByte> into) = 0;
  // Hands over as many bytes as the port takes now, without waiting; returns how many.
  virtual std::size_t send(std::span<const std::uint8_t> bytes) = 0;
  // Bytes handed over that have not left the line yet, as far as the device tells.
  virtual std::size_t queuedOutput() = 0;
  // Waits until the line is idle or timeoutMs passes; then discards whatever is left and
  // returns how many bytes that was, as far as the device tells.
  virtual std::size_t drain(int timeoutMs) = 0;
  // The device went away; sticky.
  virtual bool hungUp() const = 0;
  // What to sleep on until a byte arrives (or, with wantSend, the port takes more).
  virtual WaitHandle waitHandle(bool wantSend) const = 0;
  // Sleeps on waitHandle for at most timeoutMs (-1: no limit).
  virtual void waitForService(bool wantSend, int timeoutMs) = 0;
  // False while the line cannot carry bytes yet: a network port still connecting.
  virtual bool lineOpened() const { return true; }
  // What the port went on without, for a user who asked for causes; empty when nothing.
  virtual Text notice() const { return {}; }
};

// The system's first to fourth serial port, and which of them has a channel open on it.
class SerialPorts {
 public:
  static constexpr int kCount = 4;

  virtual ~SerialPorts() = default;
  // index 0 to 3; throws a Failure (68, 70) when the system cannot give the port.
  virtual std::unique_ptr<SerialPort> take(int index) = 0;
  // What the port stands for as the user named it (a path, an address); empty when unknown.
  virtual Text describedAs(int /*index*/) const { return {}; }

  // Every channel over these ports claims its port while it is open.
  bool claim(int index) {
    if (claimed_[static_cast<std::size_t>(index)]) return false;
    claimed_[static_cast<std::size_t>(index)] = true;
    return true;
  }
  void release(int index) { claimed_[static_cast<std::size_t>(index)] = false; }

  // The line every channel over these ports sets, in place of what its option text says; none:
  // the option text's, as at the prompt.
  void useLine(const LineSettings& line) { line_ = line; }
  const std::optional<LineSettings>& line() const { return line_; }

 private:
  std::array<bool, kCount> claimed_{};
  std::optional<LineSettings> line_;
};

}  // namespace kovran
