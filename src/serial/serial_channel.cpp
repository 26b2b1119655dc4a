#include "serial/serial_channel.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>

#include "common/failure.h"
#include "serial/option_text.h"

namespace kovran {

namespace {

constexpr int kTickMs = 55;
// Slack on top of the time the queued bytes need on the line, for a device that stalls at close.
constexpr std::int64_t kCloseMarginMs = 2000;
constexpr std::size_t kPortNameLength = 5;
constexpr std::uint8_t kTopBit = 0x80;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::size_t kCopyBlock = 32;

std::optional<int> portIndexOfSpec(const PortSpec& portSpec) {
  if (portSpec.size() < kPortNameLength) return std::nullopt;
  return portIndexOf(portSpec.substr(0, kPortNameLength));
}

}  // namespace

SerialChannel::SerialChannel(SerialPorts& ports) : ports_(ports), clock_(steadyClock_) {}

SerialChannel::SerialChannel(SerialPorts& ports, Clock& clock) : ports_(ports), clock_(clock) {}

SerialChannel::~SerialChannel() { close(); }

void SerialChannel::open(const PortSpec& portSpec) {
  std::optional<int> index = portIndexOfSpec(portSpec);
  if (!index) throw Failure::ordinary(ErrorNumber::BadFileName);
  if (isOpen() || !ports_.claim(*index)) throw Failure::ordinary(ErrorNumber::FileAlreadyOpen);
  portIndex_ = *index;
  discardedAtClose_ = 0;
  noticeAtClose_.clear();
  try {
    openSteps(portSpec);
  } catch (...) {
    undoOpen();
    throw;
  }
}

void SerialChannel::openSteps(const PortSpec& portSpec) {
  std::optional<PortSettings> settings =
      readOptionText(std::string_view(portSpec).substr(kPortNameLength));
  if (!settings) throw Failure::ordinary(ErrorNumber::BadFileName);
  settings_ = *settings;
  // The run's own line is checked by the port, which reads back what the driver took.
  const std::optional<LineSettings>& runLine = ports_.line();
  if (runLine) settings_ = withLine(settings_, *runLine);
  obtainBuffers();
  takePort();
  if (!runLine && !lineSettingsSupported(settings_)) {
    throw Failure::ordinary(ErrorNumber::BadFileName);
  }
  port_->setLine(settings_);
  port_->discardInput();
  modem_ = port_->modemStatus();
  if (!settings_.rtsOff) port_->setRts(true);
  overflow_ = false;
  lineFaults_ = kNoFault;
  hangUpNoted_ = false;
  portMayHoldMore_ = true;
  waitForModemLines();
}

void SerialChannel::obtainBuffers() {
  // One more than the buffer holds shows a byte arriving while it is full; one more for a
  // fault mark the port carried over from its last read.
  std::size_t arrivals = std::size_t{settings_.receiveBufferSize} + 2;
  arrived_.reset(new (std::nothrow) ReceivedByte[arrivals]);
  arrivedCapacity_ = arrived_ ? arrivals : 0;
  if (!arrived_ || !receive_.obtain(settings_.receiveBufferSize) ||
      !transmit_.obtain(settings_.transmitBufferSize)) {
    throw Failure::ordinary(ErrorNumber::OutOfMemory);
  }
}

void SerialChannel::takePort() {
  port_ = ports_.take(portIndex_);
  port_->setDtr(true);
  port_->setRts(false);
}

// Polled once a tick: a modem line change cannot be slept on together with other events.
void SerialChannel::waitForModemLines() {
  bool anyLineRequired = settings_.carrierTimeoutMs != 0 || settings_.dataSetReadyTimeoutMs != 0;
  if (!anyLineRequired || settings_.openTimeoutMs == 0) return;
  std::int64_t start = clock_.nowMs();
  for (;;) {
    modem_ = port_->modemStatus();
    if (modemLinesReady()) return;
    std::int64_t elapsed = clock_.nowMs() - start;
    if (elapsed / kTickMs * kTickMs >= settings_.openTimeoutMs) {
      throw Failure::ordinary(ErrorNumber::DeviceTimeout);
    }
    clock_.sleepMs(static_cast<int>(kTickMs - elapsed % kTickMs));
  }
}

bool SerialChannel::modemLinesReady() const {
  bool carrierOk = settings_.carrierTimeoutMs == 0 || modem_.carrierDetect;
  bool dataSetOk = settings_.dataSetReadyTimeoutMs == 0 || modem_.dataSetReady;
  return carrierOk && dataSetOk;
}

void SerialChannel::undoOpen() noexcept {
  giveBackPort();
  receive_.release();
  transmit_.release();
  arrived_.reset();
  arrivedCapacity_ = 0;
  if (portIndex_ >= 0) ports_.release(portIndex_);
  portIndex_ = -1;
}

void SerialChannel::giveBackPort() noexcept {
  if (!port_) return;
  try {
    port_->setDtr(false);
    port_->setRts(false);
  } catch (...) {
    // The lines of a device that is gone are off anyway.
  }
  port_.reset();
}

bool SerialChannel::lookAtPort() {
  requireOpen();
  receiveArrived();
  return !receive_.empty() || port_->hungUp();
}

// The port is read only when the receive buffer is empty, so a fault or overflow that comes
// while the buffer still answers earlier requests fails the read once those are answered.
std::uint8_t SerialChannel::readByteFromPort() {
  requireOpen();
  if (receive_.empty()) receiveArrived();
  for (;;) {
    failOnNotedFault();
    if (!receive_.empty()) return receive_.pop();
    // Nothing more will ever arrive from a device that is gone.
    failIfHungUp();
    sendQueued();
    port_->waitForService(!transmit_.empty(), -1);
    receiveArrived();
  }
}

void SerialChannel::failOnNotedFault() {
  if (lineFaults_ != kNoFault) {
    lineFaults_ = kNoFault;
    overflow_ = false;
    throw Failure::ordinary(ErrorNumber::DeviceIoError);
  }
  if (overflow_) {
    overflow_ = false;
    throw Failure::ordinary(ErrorNumber::CommunicationBufferOverflow);
  }
}

void SerialChannel::writeByteChecked(std::uint8_t byte) {
  requireOpen();
  queueByte(byte);
  if (byte == kCarriageReturn && settings_.lineFeedAfterReturn) queueByte(kLineFeed);
}

// Answers to requests that arrived together go to the port in one piece: a byte is held while
// received bytes still wait, and handed over with the rest once none does.
void SerialChannel::queueByte(std::uint8_t byte) {
  failIfHungUp();
  if (transmit_.full()) sendQueued();
  while (transmit_.full()) {
    port_->waitForService(true, -1);
    // Reading here keeps arrivals from waking the wait at once; a full buffer marks overflow.
    serviceLine();
    failIfHungUp();
  }
  transmit_.push(byte);
  if (receive_.empty()) sendQueued();
}

void SerialChannel::flush() {
  if (port_) sendQueued();
}

// Bounded, so that a device that stopped reading cannot hold the program; what it never took
// is counted, since a transfer that lost bytes has not succeeded.
void SerialChannel::close() noexcept {
  if (!port_) return;
  std::size_t discardedByPort = 0;
  try {
    std::int64_t deadline = clock_.nowMs() + closeTimeLimitMs();
    flushTransmitBuffer(deadline);
    discardedByPort = drainWithin(deadline);
  } catch (...) {
    // A termination request cuts the drain short; the port is given back all the same.
  }
  // A device that hung up took nothing more; its failure says so already.
  if (!port_->hungUp()) discardedAtClose_ = transmit_.size() + discardedByPort;
  noticeAtClose_ = port_->notice();
  undoOpen();
}

std::size_t SerialChannel::drainWithin(std::int64_t deadlineMs) {
  return port_->drain(static_cast<int>(std::max<std::int64_t>(0, deadlineMs - clock_.nowMs())));
}

std::int64_t SerialChannel::closeTimeLimitMs() { return queuedLineTimeMs() + kCloseMarginMs; }

std::int64_t SerialChannel::queuedLineTimeMs() {
  if (!port_) return 0;
  std::int64_t queued = static_cast<std::int64_t>(transmit_.size() + port_->queuedOutput());
  return queued * bitsPerByte(settings_) * 1000 / settings_.speed;
}

void SerialChannel::flushTransmitBuffer(std::int64_t deadlineMs) {
  receive_.dropOldest(receive_.size());  // dropped at close anyway; makes room to drain into
  sendQueued();
  while (!transmit_.empty() && !port_->hungUp()) {
    std::int64_t left = deadlineMs - clock_.nowMs();
    if (left <= 0) return;
    port_->waitForService(true, static_cast<int>(left));
    serviceLine();
  }
}

WaitHandle SerialChannel::waitHandle() const {
  if (!port_) return {};
  return port_->waitHandle(!transmit_.empty());
}

void SerialChannel::serviceLine() {
  if (!port_) return;
  receiveArrived();
  sendQueued();
}

// One read of what the receive buffer has room for, and one byte more: a byte beyond the
// room arrived while the buffer was full.
void SerialChannel::receiveArrived() {
  std::size_t room = receive_.capacity() - receive_.size();
  std::size_t wanted = std::min(room + 2, arrivedCapacity_);
  ReceiveResult result = port_->receive({arrived_.get(), wanted});
  portMayHoldMore_ = result.more || result.count > 1;
  if (result.overrunSeen) lineFaults_ = kOverrun;
  const ReceivedByte* next = arrived_.get();
  const ReceivedByte* end = next + result.count;
  while (next != end) {
    // Bytes without a fault copied as a run into the free room up to the buffer's end; where
    // that room wraps round, the byte after the run is pushed on its own and the next run fills
    // the front. A faulty byte, or one that finds no room, takes the general step.
    std::span<std::uint8_t> room = receive_.freeRun();
    std::size_t limit = std::min(room.size(), static_cast<std::size_t>(end - next));
    std::size_t filled = 0;
    // Whole blocks by a loop of known length that the compiler can widen; a block with a fault
    // is copied again a byte at a time, what it left in the free room uncounted.
    for (; filled + kCopyBlock <= limit; filled += kCopyBlock) {
      std::uint8_t faults = kNoFault;
      for (std::size_t i = filled; i < filled + kCopyBlock; ++i) {
        room[i] = next[i].value;
        faults |= next[i].faults;
      }
      if (faults != kNoFault) break;
    }
    while (filled < limit && next[filled].faults == kNoFault) {
      room[filled] = next[filled].value;
      ++filled;
    }
    receive_.addNewest(filled);
    next += filled;
    if (next != end) acceptByte(*next++);
  }
  noteHangUp();
}

void SerialChannel::acceptByte(ReceivedByte byte) {
  std::uint8_t value = byte.value;
  if (byte.faults != kNoFault && countsAsFault(byte.faults)) {
    lineFaults_ = byte.faults;
    value |= kTopBit;
  }
  if (receive_.full()) {
    overflow_ = true;
  } else {
    receive_.push(value);
  }
}

bool SerialChannel::countsAsFault(std::uint8_t faults) const {
  if ((faults & (kOverrun | kFramingError | kBreak)) != 0) return true;
  return (faults & kParityError) != 0 && checksParity();
}

void SerialChannel::noteHangUp() {
  if (hangUpNoted_ || !port_->hungUp()) return;
  hangUpNoted_ = true;
  lineFaults_ = kHangUp;
}

void SerialChannel::sendQueued() {
  while (!transmit_.empty() && !port_->hungUp()) {
    std::span<const std::uint8_t> run = transmit_.oldestRun();
    std::size_t taken = port_->send(run);
    transmit_.dropOldest(taken);
    if (taken < run.size()) return;
  }
}

void SerialChannel::requireOpen() const {
  if (!port_) throw Failure::ordinary(ErrorNumber::BadFileNameOrNumber);
}

void SerialChannel::failIfHungUp() const {
  if (port_->hungUp()) throw Failure::ordinary(ErrorNumber::DeviceIoError);
}

}  // namespace kovran
