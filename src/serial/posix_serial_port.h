#pragma once

#include <memory>
#include <string>
#include <utility>

#include "serial/serial_port.h"

namespace kovran {

// The serial ports of a Linux system. COMn is the device named by the environment variable
// KOVRAN_COMn when it is set and not empty, otherwise /dev/ttyS0 to /dev/ttyS3.
class PosixSerialPorts final : public SerialPorts {
 public:
  // ttyClassRoot: where the ttys' sysfs attributes live; a test gives a fake tree.
  explicit PosixSerialPorts(std::string ttyClassRoot = "/sys/class/tty")
      : ttyClassRoot_(std::move(ttyClassRoot)) {}

  std::unique_ptr<SerialPort> take(int index) override;

  static std::string devicePath(int index);
  // The environment variable that names the device of COM(index + 1).
  static std::string variableName(int index);

 private:
  std::string ttyClassRoot_;
};

}  // namespace kovran
