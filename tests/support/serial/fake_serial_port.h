#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/port_settings.h"
#include "serial/serial_port.h"
#include "support/serial/fake_clock.h"

namespace kovran {

// One scripted serial device: what it will receive and report, and what the channel did to it.
// It outlives the ports taken from it, so a test can look at it after a close.
struct FakeLine {
  // Scripting.
  bool present = true;           // false: taking the port fails with 68
  bool permissionDenied = false;  // taking the port fails with 70
  ModemStatus modem;
  std::deque<ReceivedByte> arrived;  // held by the port until the channel takes them
  std::size_t sendRoom = std::numeric_limits<std::size_t>::max();  // bytes the port still takes
  std::size_t queuedOutput = 0;  // what the device says it still has to put on the line
  bool stalled = false;           // the line never empties: a drain runs out of time
  bool hungUp = false;
  std::string notice;  // what the port went on without
  // Each wait of the channel with nothing due runs the next step; with none left a timed wait
  // moves the clock on and an endless one throws, so a test never hangs.
  std::deque<std::function<void(FakeLine&)>> whileWaiting;
  // Runs after each read of the port, as a device that sends more while it is answered.
  std::function<void(FakeLine&)> afterReceive;

  // Observations.
  bool taken = false;
  bool dtr = false;
  bool rts = false;
  std::optional<PortSettings> lineSettings;
  std::string sent;                 // bytes put on the line, in order
  std::vector<std::string> events;  // "DTR on", "RTS off", "line set", "input discarded",
                                    // "sent", "drain", "output discarded", "given back"
  int waits = 0;
  int receives = 0;  // reads of the port by the channel

  void arrive(std::string_view bytes);
  void arriveFaulty(std::uint8_t value, std::uint8_t faults);
  void onNextWait(std::function<void(FakeLine&)> step) { whileWaiting.push_back(std::move(step)); }
  // Position of the first event with this name after `from`, or npos.
  std::size_t eventIndex(std::string_view name, std::size_t from = 0) const;
  std::size_t lastEventIndex(std::string_view name) const;
};

class FakeSerialPorts final : public SerialPorts {
 public:
  // With a clock, timed waits of the channel move it on by their limit.
  explicit FakeSerialPorts(FakeClock* clock = nullptr) : clock_(clock) {}

  std::unique_ptr<SerialPort> take(int index) override;
  FakeLine& line(int index) { return lines_[static_cast<std::size_t>(index)]; }

 private:
  FakeClock* clock_;
  std::array<FakeLine, kCount> lines_;
};

}  // namespace kovran
