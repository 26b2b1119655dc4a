/*
 * Plays serial devices from scripted FakeLine records instead of hardware. A taken port keeps a
 * reference to its line, reads from what the script put in `arrived`, and logs line changes, sends
 * and drains in `events` in the order they happen. The lines live inside FakeSerialPorts, so that
 * object must outlive the ports taken from it. Waits do not sleep: they run the next scripted step
 * or move the fake clock.
 */
#include "support/serial/fake_serial_port.h"

#include <poll.h>

#include <algorithm>
#include <stdexcept>

#include "common/failure.h"

namespace kovran {

void FakeLine::arrive(std::string_view bytes) {
  for (char byte : bytes) arrived.push_back({static_cast<std::uint8_t>(byte), kNoFault});
}

void FakeLine::arriveFaulty(std::uint8_t value, std::uint8_t faults) {
  arrived.push_back({value, faults});
}

// The search includes `from` itself, so pass the last hit plus one to find a later repeat.
std::size_t FakeLine::eventIndex(std::string_view name, std::size_t from) const {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i] == name) return i;
  }
  return std::string::npos;
}

std::size_t FakeLine::lastEventIndex(std::string_view name) const {
  // i stays one above the index it tests, so the unsigned counter ends at 0 without wrapping.
  for (std::size_t i = events.size(); i > 0; --i) {
    if (events[i - 1] == name) return i - 1;
  }
  return std::string::npos;
}

namespace {

class FakeSerialPort final : public SerialPort {
 public:
  FakeSerialPort(FakeLine& line, FakeClock* clock) : line_(line), clock_(clock) {
    line_.taken = true;
  }
  ~FakeSerialPort() override {
    line_.taken = false;
    line_.events.push_back("given back");
  }

  void setLine(const PortSettings& settings) override {
    line_.lineSettings = settings;
    line_.events.push_back("line set");
  }
  void setDtr(bool on) override {
    line_.dtr = on;
    line_.events.push_back(on ? "DTR on" : "DTR off");
  }
  void setRts(bool on) override {
    line_.rts = on;
    line_.events.push_back(on ? "RTS on" : "RTS off");
  }
  ModemStatus modemStatus() override { return line_.modem; }
  void discardInput() override {
    line_.arrived.clear();
    line_.events.push_back("input discarded");
  }

  ReceiveResult receive(std::span<ReceivedByte> into) override {
    ++line_.receives;
    ReceiveResult result;
    while (result.count < into.size() && !line_.arrived.empty()) {
      into[result.count++] = line_.arrived.front();
      line_.arrived.pop_front();
    }
    // Settled before the hook runs, so bytes that afterReceive adds are left for the next read to
    // find.
    result.more = !line_.arrived.empty();
    if (line_.afterReceive) line_.afterReceive(line_);
    return result;
  }

  std::size_t send(std::span<const std::uint8_t> bytes) override {
    if (line_.hungUp) return 0;
    // With room for 100, an offer of 150 takes 100; the next call takes 0 and logs no event.
    std::size_t taken = std::min(bytes.size(), line_.sendRoom);
    line_.sent.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    line_.sendRoom -= taken;
    if (taken > 0) line_.events.push_back("sent");
    return taken;
  }

  std::size_t queuedOutput() override { return line_.queuedOutput; }

  std::size_t drain(int timeoutMs) override {
    line_.events.push_back("drain");
    // The queue is emptied either way, but only a stalled line uses up the timeout and reports the
    // old count as lost.
    std::size_t queued = line_.queuedOutput;
    line_.queuedOutput = 0;
    if (!line_.stalled) return 0;
    if (clock_ != nullptr) clock_->advance(timeoutMs);
    line_.events.push_back("output discarded");
    return queued;
  }

  bool hungUp() const override { return line_.hungUp; }
  Text notice() const override { return line_.notice; }

  WaitHandle waitHandle(bool wantSend) const override {
    return {-1, static_cast<short>(POLLIN | (wantSend ? POLLOUT : 0))};
  }

  void waitForService(bool, int timeoutMs) override {
    ++line_.waits;
    if (!line_.whileWaiting.empty()) {
      // Moved out and popped before it runs, so a step may itself queue further steps.
      auto step = std::move(line_.whileWaiting.front());
      line_.whileWaiting.pop_front();
      step(line_);
      return;
    }
    if (timeoutMs < 0) throw std::logic_error("the channel would wait forever");
    if (clock_ != nullptr) clock_->advance(timeoutMs);
  }

 private:
  FakeLine& line_;
  FakeClock* clock_;
};

}  // namespace

std::unique_ptr<SerialPort> FakeSerialPorts::take(int index) {
  FakeLine& wanted = line(index);
  // Tested first, so a line that is both denied and absent reports the denial.
  if (wanted.permissionDenied) throw Failure::ordinary(ErrorNumber::PermissionDenied);
  if (!wanted.present) throw Failure::ordinary(ErrorNumber::DeviceUnavailable);
  return std::make_unique<FakeSerialPort>(wanted, clock_);
}

}  // namespace kovran
