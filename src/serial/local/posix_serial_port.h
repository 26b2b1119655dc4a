#pragma once

#include <memory>
#include <optional>
#include <string>

#include "serial/serial_port.h"

namespace kovran {

// Where the port layer finds and keeps what lies outside the device; a test gives its own.
struct PortRoots {
  std::string ttyClass = "/sys/class/tty";  // the ttys' sysfs attributes
  std::string lockFolder = "/run/lock";     // lock files shared with other programs
  // Where tuning records are kept when the lock folder cannot be written; none:
  // systemRuntimeFolder(); empty: nowhere.
  std::optional<std::string> runtimeFolder;
};

// Takes the tty device at `path`: refuses what is not a serial device or is a terminal of the
// user or the system, locks it, and makes the line raw. Throws a Failure (68, 70).
std::unique_ptr<SerialPort> openLocalPort(const std::string& path, const PortRoots& roots);

}  // namespace kovran
