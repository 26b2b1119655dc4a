#pragma once

#include <optional>
#include <string>

namespace kovran {

// A UART holds received bytes in its FIFO until a trigger level or a timeout of four character
// times; with one request per byte that timeout, not the line, sets the pace. Where the driver
// offers the level as /sys/class/tty/<name>/rx_trig_bytes and we may write it, the port lowers
// it to one byte while it is open and puts the old level back when it is given back.
class ReceiveTrigger {
 public:
  // ttyClassRoot is /sys/class/tty on a real system; devicePath is resolved to its tty name.
  ReceiveTrigger(const std::string& ttyClassRoot, const std::string& devicePath);
  ~ReceiveTrigger();
  ReceiveTrigger(const ReceiveTrigger&) = delete;
  ReceiveTrigger& operator=(const ReceiveTrigger&) = delete;

 private:
  std::string attribute_;
  std::optional<std::string> oldLevel_;  // set only when the level was changed
};

}  // namespace kovran
