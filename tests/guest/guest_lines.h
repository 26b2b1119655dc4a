#pragma once

#include <chrono>
#include <cstddef>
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
  // Waits until text has appeared `times` times in all output so far.
  bool waitForText(std::string_view text, std::size_t times, milliseconds limit);
  std::size_t count(std::string_view text);
  const std::string& output();

 private:
  void takeOutput();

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

// Reads whatever arrives during the given time.
std::string collect(int fd, milliseconds during);

}  // namespace kovran::guest
