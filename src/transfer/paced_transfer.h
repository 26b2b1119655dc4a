#pragma once

#include <cstdint>

#include "common/close_all.h"
#include "common/failure_stage.h"
#include "common/port.h"
#include "common/text.h"
#include "common/wait.h"

namespace kovran {

class Console;
class SerialChannel;
class WordByteSource;

inline constexpr std::uint8_t kRequestCharacter = '!';
inline constexpr std::uint32_t kProgressInterval = 1024;

// Sends one named file to the device, one byte for every request character it sends.
class PacedTransfer {
 public:
  PacedTransfer(Console& console, StageKeeper& stages, WordByteSource& source,
                SerialChannel& channel, CloseAll& closeAll, Waiter& waiter)
      : console_(console),
        stages_(stages),
        source_(source),
        channel_(channel),
        closeAll_(closeAll),
        waiter_(waiter) {}

  // One whole attempt; a failure leaves through the exception and never comes back here.
  void sendFile(const Text& fileName, const PortName& port);

 private:
  void sendLoop();
  // True when Esc ended the wait instead of a received byte.
  bool waitForRequestOrEsc();
  void sendNextByte(std::uint32_t& byteCount);
  void stopByEsc();

  Console& console_;
  StageKeeper& stages_;
  WordByteSource& source_;
  SerialChannel& channel_;
  CloseAll& closeAll_;
  Waiter& waiter_;
};

}  // namespace kovran
