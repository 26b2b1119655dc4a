#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/port_description.h"
#include "serial/serial_port.h"

namespace kovran {

// Where the port layer finds and keeps what lies outside the device; a test gives its own.
struct PortRoots {
  std::string ttyClass = "/sys/class/tty";  // the ttys' sysfs attributes
  std::string lockFolder = "/run/lock";     // lock files shared with other programs
  // Where the tuning records are kept; none: systemRuntimeFolder().
  std::optional<std::string> runtimeFolder;
};

// The serial ports of a Linux system, COM1 to COM4 each standing for what its table entry
// names: a device path or a server's address.
class PosixSerialPorts final : public SerialPorts {
 public:
  explicit PosixSerialPorts(ComTable table, PortRoots roots = {})
      : table_(std::move(table)), roots_(std::move(roots)) {}

  std::unique_ptr<SerialPort> take(int index) override;
  Text describedAs(int index) const override { return table_[static_cast<std::size_t>(index)]; }

 private:
  ComTable table_;
  PortRoots roots_;
};

// COMn as the environment names it: KOVRAN_COMn when set and not empty, otherwise /dev/ttyS0
// to /dev/ttyS3.
ComTable comTableFromEnvironment();
// The environment variable that names what COM(index + 1) stands for.
std::string comVariableName(int index);

}  // namespace kovran
