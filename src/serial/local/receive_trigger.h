#pragma once

#include <optional>
#include <string>

namespace kovran {

// A UART holds received bytes in its FIFO until a trigger level or a timeout of four character
// times; with one request per byte that timeout, not the line, sets the pace. Where the driver
// offers the level as /sys/class/tty/<name>/rx_trig_bytes and we may write it, the port lowers
// it to one byte while it is open (see PortTuning).
class ReceiveTrigger {
 public:
  static constexpr const char* kLowest = "1";

  // ttyClassRoot is /sys/class/tty on a real system; devicePath is resolved to its tty name.
  ReceiveTrigger(const std::string& ttyClassRoot, const std::string& devicePath);

  // The level without its newline; none where the driver has no such attribute.
  std::optional<std::string> level() const;
  // A refusal (no FIFO, not permitted) leaves the level as it was.
  bool set(const std::string& level) const;

 private:
  std::string attribute_;
};

}  // namespace kovran
