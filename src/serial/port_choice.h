#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/port_description.h"
#include "serial/local/posix_serial_port.h"
#include "serial/serial_port.h"

namespace kovran {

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
