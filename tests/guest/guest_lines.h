#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim_device.h"

namespace kovran::guest {

using std::chrono::milliseconds;

// kovran's terminal in the guest, seen from the host end of its pty: what the program wrote,
// escape sequences and all, and the keys typed.
class GuestTerminal {
 public:
  explicit GuestTerminal(const std::string& ptyPath);

  void type(std::string_view keys);
  // Waits until text has appeared `times` times in all output so far; false at once when
  // QEMU has gone.
  bool waitForText(std::string_view text, std::size_t times, milliseconds limit);
  std::size_t count(std::string_view text);
  const std::string& output();

 private:
  bool takeOutput();

  device::UniqueFd fd_;
  std::string output_;
};

// ttyS0 on QEMU's telnet socket, where the two bytes 255 243 make a break on the line.
class TelnetLine final : public device::Line {
 public:
  explicit TelnetLine(const std::string& socketPath);
  int fd() const override { return fd_.get(); }
  const std::string& senderPath() const override { return path_; }
  void hangUp() override { fd_.reset(); }
  void sendBreak();

 private:
  void skipNegotiation();

  std::string path_;
  device::UniqueFd fd_;
};

struct DeviceRun {
  device::DeviceReport report;
  std::string received;
};

// Plays the device until it is done or the limit passes.
DeviceRun playDevice(device::Line& line, const device::DeviceSettings& settings, milliseconds limit);

// A device that asks all the time, from before the port opens: while nothing comes back it
// sends 64 requests every 100 ms; once bytes come back it keeps 64 requests outstanding.
class RequestFlood {
 public:
  explicit RequestFlood(int fd) : fd_(fd) {}
  void run(milliseconds during);
  // Goes on until `expected` bytes came back and then a second passed without one.
  std::string runUntilQuiet(std::size_t expected, milliseconds limit);
  std::uint64_t sent() const { return sent_; }

 private:
  void step();
  void request(std::size_t count);

  int fd_;
  std::uint64_t sent_ = 0;
  std::size_t outstanding_ = 0;
  std::string received_;
  std::chrono::steady_clock::time_point lastByteAt_{};
  std::chrono::steady_clock::time_point lastBurstAt_{};
};

// Reads whatever arrives during the given time.
std::string collect(int fd, milliseconds during);

}  // namespace kovran::guest
