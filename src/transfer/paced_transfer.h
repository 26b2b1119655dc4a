#pragma once

#include <cstdint>
#include <limits>

#include "common/close_all.h"
#include "common/failure_stage.h"
#include "common/port.h"
#include "common/text.h"
#include "common/wait.h"
#include "serial/clock.h"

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
  // count bytes sent in all; the last `answered` of them answered requests at hand together.
  virtual void bytesSent(std::uint64_t count, std::size_t answered) = 0;
  // A read of the line brought bytes; the requests among them are answered next.
  virtual void lineRead() = 0;
  virtual void endOfFile() = 0;
  // A received byte other than a request was dropped; the keyboard is not polled for it.
  virtual void otherByteDropped() = 0;
  virtual void stoppedByKey() = 0;
  virtual Text pollKey() = 0;
  // What to sleep on until a key may be waiting.
  virtual WaitHandle keyboardWaitHandle() const = 0;
  // True when pollKey itself may wait (redirected input), so a quiet wait says nothing of it.
  virtual bool keyPollWaits() const = 0;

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
  // The clock tells whether time has passed since a wait found the keyboard quiet.
  PacedTransfer(TransferView& view, StageKeeper& stages, WordByteSource& source,
                SerialChannel& channel, CloseAll& closeAll, Waiter& waiter, Clock& clock)
      : PacedTransfer(view, stages, source, channel, closeAll, waiter) {
    givenClock_ = &clock;
  }

  // One whole attempt; a failure leaves through the exception and never comes back here.
  void sendFile(const Text& fileName, const PortName& port);
  // The same transfer of a system path taken as given, with no open check and no stages. The
  // port is opened only when it is not open yet; whether it is closed after the file is up to
  // the close all given, so that files can follow one another as one stream of answers.
  void sendPath(const Text& path, const PortName& port);

 private:
  void startSending();
  void sendLoop();
  // Each true when Esc ended the wait instead of what it waited for. The look and the wait
  // for a request are called only while no request taken from the line is left unread.
  bool waitForDataOrEsc();
  bool takeRequestsThatCame();
  bool waitForRequestOrEsc(bool lineFoundEmpty);
  bool waitForRoomOrEsc();
  void sleepOn(WaitHandle source);
  // The key poll. Free while the last look found no key and the clock has not moved since; a
  // key typed within that moment is seen by the next wait or the next poll.
  bool escTyped() { return keyboardQuietAtTick_ != clockTick() && keyPollFindsEsc(); }
  bool keyPollFindsEsc();
  // A value that changes when the clock moves: the given clock's milliseconds, else the coarse
  // clock's last tick, read directly rather than through the interface, once per byte sent.
  std::int64_t clockTick() {
    return givenClock_ ? givenClock_->nowMs() : CoarseClock::readTickNs();
  }
  bool lookBeforeWaiting();
  // True when Esc came while the port had no room for the byte; nothing is sent then.
  bool sendNextByteOrEsc(std::uint64_t& byteCount);
  std::size_t answerRunAtHand(std::uint64_t& byteCount);
  void showProgressMark();
  void endOfData();
  void stopByEsc();

  TransferView& view_;
  StageKeeper& stages_;
  WordByteSource& source_;
  SerialChannel& channel_;
  CloseAll& closeAll_;
  Waiter& waiter_;
  Clock* givenClock_ = nullptr;
  // When the last wait or key poll found no key waiting; kNotQuiet when it did, or could not
  // tell (no clock reads that far back, so it never matches).
  static constexpr std::int64_t kNotQuiet = std::numeric_limits<std::int64_t>::min();
  std::int64_t keyboardQuietAtTick_ = kNotQuiet;
  // When the loop last went through a wait, where the ending signals and the timeout are seen;
  // the start of the transfer counts as one.
  std::int64_t lastWaitAtTick_ = 0;
  bool runsAnswered_ = false;
};

}  // namespace kovran
