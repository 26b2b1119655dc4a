#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "serial/serial_port.h"

namespace kovran {

// Where the port layer finds and keeps what lies outside the device; a test gives its own.
struct PortRoots {
  std::string ttyClass = "/sys/class/tty";  // the ttys' sysfs attributes
  std::string lockFolder = "/run/lock";     // lock files shared with other programs
  // Where the tuning records are kept; none: systemRuntimeFolder().
  std::optional<std::string> runtimeFolder;
};

// The serial ports of a Linux system. COMn is the device named by the environment variable
// KOVRAN_COMn when it is set and not empty, otherwise /dev/ttyS0 to /dev/ttyS3.
class PosixSerialPorts final : public SerialPorts {
 public:
  explicit PosixSerialPorts(PortRoots roots = {}) : roots_(std::move(roots)) {}

  std::unique_ptr<SerialPort> take(int index) override;

  static std::string devicePath(int index);
  // The environment variable that names the device of COM(index + 1).
  static std::string variableName(int index);

 private:
  PortRoots roots_;
};

}  // namespace kovran
