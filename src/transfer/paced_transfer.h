#pragma once

#include <cstdint>

#include "common/close_all.h"
#include "common/failure_stage.h"
#include "common/port.h"
#include "common/text.h"
#include "common/wait.h"

namespace kovran {

class SerialChannel;
class WordByteSource;

inline constexpr std::uint8_t kRequestCharacter = '!';
inline constexpr std::uint32_t kProgressInterval = 1024;

// What the user sees of a transfer and the keys it polls: the console at the prompt, a
// progress line in a batch run.
class TransferView {
 public:
  // Before anything is opened; shows nothing.
  virtual void attempting(const Text& fileName, const PortName& port) = 0;
  // File and port are open; fileSize is 0 for what has no size.
  virtual void sending(std::uint64_t fileSize) = 0;
  // After the 1st, 1025th, ... byte sent.
  virtual void progressMark() = 0;
  virtual void bytesSent(std::uint32_t count) = 0;
  virtual void endOfFile() = 0;
  virtual void stoppedByKey() = 0;
  virtual Text pollKey() = 0;
  // What to sleep on until a key may be waiting.
  virtual WaitHandle keyboardWaitHandle() const = 0;

 protected:
  ~TransferView() = default;
};

// Sends one named file to the device, one byte for every request character it sends.
class PacedTransfer {
 public:
  PacedTransfer(TransferView& view, StageKeeper& stages, WordByteSource& source,
                SerialChannel& channel, CloseAll& closeAll, Waiter& waiter)
      : view_(view),
        stages_(stages),
        source_(source),
        channel_(channel),
        closeAll_(closeAll),
        waiter_(waiter) {}

  // One whole attempt; a failure leaves through the exception and never comes back here.
  void sendFile(const Text& fileName, const PortName& port);
  // The same transfer of a system path taken as given, with no open check and no stages.
  void sendPath(const Text& path, const PortName& port);

 private:
  void startSending(const PortName& port);
  void sendLoop();
  // True when Esc ended the wait instead of a received byte.
  bool waitForRequestOrEsc();
  void sendNextByte(std::uint32_t& byteCount);
  void stopByEsc();

  TransferView& view_;
  StageKeeper& stages_;
  WordByteSource& source_;
  SerialChannel& channel_;
  CloseAll& closeAll_;
  Waiter& waiter_;
};

}  // namespace kovran
