#include "transfer/paced_transfer.h"

#include <algorithm>

#include "console/console.h"  // kEscKey
#include "serial/serial_channel.h"
#include "transfer/word_byte_source.h"

namespace kovran {

namespace {

bool isEsc(const Text& key) { return key == Text(1, kEscKey); }

constexpr std::size_t kKeyboardHandle = 1;

}  // namespace

void PacedTransfer::sendFile(const Text& fileName, const PortName& port) {
  view_.attempting(fileName, port);
  stages_.enterStage(FailureStage::OpenCheck);
  source_.checkOpen(fileName);
  stages_.enterStage(FailureStage::Transfer);
  source_.reset();
  source_.open(fileName);
  channel_.open(transferPortSpec(port));
  startSending();
}

void PacedTransfer::sendPath(const Text& path, const PortName& port) {
  view_.attempting(path, port);
  source_.reset();
  source_.openPath(path);
  if (!channel_.isOpen()) channel_.open(transferPortSpec(port));
  startSending();
}

void PacedTransfer::startSending() {
  view_.sending(source_.fileSize());
  sendLoop();
}

// Kept inline even where the loop around it grows: it is the step of every byte of a device that
// asks one at a time, where a call is a share of the cost.
[[gnu::always_inline]] inline bool PacedTransfer::sendNextByteOrEsc(std::uint64_t& byteCount) {
  if (channel_.transmitBufferFull() && waitForRoomOrEsc()) return true;
  channel_.writeByte(source_.nextByte());
  if (byteCount % kProgressInterval == 0) showProgressMark();
  ++byteCount;
  view_.bytesSent(byteCount, 1);
  return false;
}

// Requests at hand answered as one run, where no byte needs a step of its own: plain file
// bytes, room to queue them all, no mark due among them. The key poll follows the run. 0 when
// none qualifies. Out of line: it is called once for a whole run, and leaves the one-byte path
// small enough to stay inline.
std::size_t PacedTransfer::answerRunAtHand(std::uint64_t& byteCount) {
  std::size_t sinceMark = byteCount % kProgressInterval;
  if (sinceMark == 0 || !runsAnswered_) return 0;
  std::size_t most = std::min({source_.plainBytesAtHand(), channel_.roomForRun(),
                               kProgressInterval - sinceMark});
  if (most < 2) return 0;
  std::size_t answered = channel_.readRunOf(kRequestCharacter, most);
  if (answered == 0) return 0;
  channel_.writeRun(source_.takeRun(answered));
  byteCount += answered;
  view_.bytesSent(byteCount, answered);
  return answered;
}

void PacedTransfer::sendLoop() {
  SteadySignalMask oneMaskForTheTransfer;
  keyboardQuietAtTick_ = kNotQuiet;
  lastWaitAtTick_ = clockTick();
  // Each key poll of redirected input takes a byte of it, so there every byte keeps its poll.
  runsAnswered_ = !view_.keyPollWaits();
  std::uint64_t byteCount = 0;
  for (;;) {
    // Each step's test of requests already at hand is made here, inline: in a burst it is all
    // that most bytes need of the step.
    if (source_.dataPending() && waitForDataOrEsc()) {
      stopByEsc();
      return;
    }
    bool lineFoundEmpty = channel_.bytesUnread() == 0 && takeRequestsThatCame();
    // The file is read as far as the requests already here reach, not a word at a time.
    source_.expectRequests(channel_.bytesUnread());
    if (source_.atEnd()) {
      endOfData();
      return;
    }
    if (channel_.bytesUnread() == 0 && waitForRequestOrEsc(lineFoundEmpty)) {
      stopByEsc();
      return;
    }
    if (channel_.bytesUnread() > 1 && answerRunAtHand(byteCount) != 0) {
      if (escTyped()) {
        stopByEsc();
        return;
      }
      continue;
    }
    if (channel_.readByte() != kRequestCharacter) {
      view_.otherByteDropped();
      continue;  // anything but a request is dropped
    }
    if (sendNextByteOrEsc(byteCount) || escTyped()) {
      stopByEsc();
      return;
    }
  }
}

// A FIFO or device with nothing to read yet is waited for like a device that has not asked.
// Called once dataPending() said so.
bool PacedTransfer::waitForDataOrEsc() {
  do {
    if (escTyped()) {
      return true;
    }
    sleepOn(source_.waitHandle());
  } while (source_.dataPending());
  return false;
}

// A device that keeps requests in flight has sent the next ones by now: they are taken before
// the end test, so that the file is read once for all of them rather than a word for the test
// and the rest after. Nothing is waited for, and what is taken at the end of the file stays
// in the receive buffer as it would have stayed on the line. True when the line held nothing.
bool PacedTransfer::takeRequestsThatCame() {
  if (!lookBeforeWaiting()) return false;
  if (!channel_.byteWaiting()) return true;
  view_.lineRead();
  return false;
}

bool PacedTransfer::waitForRequestOrEsc(bool lineFoundEmpty) {
  bool look = !lineFoundEmpty && lookBeforeWaiting();
  for (;;) {
    if (look && channel_.byteWaiting()) {
      view_.lineRead();
      return false;
    }
    look = true;
    if (escTyped()) {
      return true;
    }
    sleepOn(channel_.waitHandle());
  }
}

// In a burst the next requests are usually there by the time the last are answered, and the
// line is read again without a wait; a wait that would return at once costs as much as the
// read. The wait still comes once a clock tick, so the ending signals and the timeout, which
// only a wait sees, are seen as soon as when every read was waited for.
bool PacedTransfer::lookBeforeWaiting() {
  return channel_.portMayHoldMore() && lastWaitAtTick_ == clockTick();
}

void PacedTransfer::sleepOn(WaitHandle source) {
  channel_.flush();  // nothing answered sits unsent while the program sleeps
  const WaitHandle handles[] = {source, view_.keyboardWaitHandle()};
  ReadyHandles ready = waiter_.waitForAny(handles);
  lastWaitAtTick_ = clockTick();
  keyboardQuietAtTick_ = kNotQuiet;
  // Redirected input is no keyboard: every poll takes a byte of it, waiting if need be.
  if (!isReady(ready, kKeyboardHandle) && !view_.keyPollWaits()) {
    keyboardQuietAtTick_ = lastWaitAtTick_;
  }
}

bool PacedTransfer::keyPollFindsEsc() {
  channel_.flush();
  Text key = view_.pollKey();
  keyboardQuietAtTick_ = kNotQuiet;
  if (key.empty()) keyboardQuietAtTick_ = clockTick();
  return isEsc(key);
}

// A device that stops reading fills the port; the wait for room watches the keyboard (and, in a
// batch run, the timeout and the signals) like the wait for a request.
bool PacedTransfer::waitForRoomOrEsc() {
  for (;;) {
    channel_.flush();
    // A line that hung up takes nothing more and wakes every wait at once: the write that follows
    // fails with the hang-up.
    if (!channel_.transmitBufferFull() || channel_.lineHungUp()) return false;
    if (escTyped()) return true;
    sleepOn(channel_.waitHandle());
    channel_.serviceLine();
  }
}

void PacedTransfer::showProgressMark() {
  channel_.flush();  // the byte is on its way before its mark shows
  view_.progressMark();
}

void PacedTransfer::endOfData() {
  channel_.flush();
  view_.endOfFile();
  closeAll_();
}

void PacedTransfer::stopByEsc() {
  view_.stoppedByKey();
  closeAll_();
}

}  // namespace kovran
