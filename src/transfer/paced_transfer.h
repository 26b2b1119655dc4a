#pragma once

#include <cstdint>
#include <optional>

#include "common/close_all.h"
#include "common/failure_stage.h"
#include "common/port.h"
#include "common/text.h"
#include "common/wait.h"
#include "serial/clock.h"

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
      : PacedTransfer(console, stages, source, channel, closeAll, waiter, steadyClock_) {}
  // The clock tells whether time has passed since a wait found the keyboard quiet.
  PacedTransfer(Console& console, StageKeeper& stages, WordByteSource& source,
                SerialChannel& channel, CloseAll& closeAll, Waiter& waiter, Clock& clock)
      : console_(console),
        stages_(stages),
        source_(source),
        channel_(channel),
        closeAll_(closeAll),
        waiter_(waiter),
        clock_(clock) {}

  // One whole attempt; a failure leaves through the exception and never comes back here.
  void sendFile(const Text& fileName, const PortName& port);

 private:
  void sendLoop();
  // Each true when Esc ended the wait instead of what it waited for.
  bool waitForDataOrEsc();
  bool waitForRequestOrEsc();
  void sleepOn(WaitHandle source);
  bool escTyped();
  void sendNextByte(std::uint32_t& byteCount);
  void endOfData();
  void stopByEsc();

  SteadyClock steadyClock_;
  Console& console_;
  StageKeeper& stages_;
  WordByteSource& source_;
  SerialChannel& channel_;
  CloseAll& closeAll_;
  Waiter& waiter_;
  Clock& clock_;
  // When the last wait or key poll found no key waiting; none when it did, or could not tell.
  std::optional<std::int64_t> keyboardQuietAtMs_;
};

}  // namespace kovran
