#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "common/failure.h"
#include "serial/posix_serial_port.h"

namespace kovran {

// What taking COM1, standing for `path`, throws; none when the port was taken (and given back).
inline std::optional<FailureDetail> takeFailureDetail(const std::string& path,
                                                      const PortRoots& roots = {}) {
  ::setenv("KOVRAN_COM1", path.c_str(), 1);
  PosixSerialPorts ports(roots);
  std::optional<FailureDetail> detail;
  try {
    ports.take(0);
  } catch (const Failure& failure) {
    detail = failure.detail();
  }
  ::unsetenv("KOVRAN_COM1");
  return detail;
}

}  // namespace kovran
