#pragma once

#include <optional>
#include <string>

#include "common/failure.h"
#include "serial/port_choice.h"

namespace kovran {

// The standard table with COM1 standing for `named`.
inline ComTable com1As(const std::string& named) {
  return {named, "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
}

// What taking COM1, standing for `path`, throws; none when the port was taken (and given back).
inline std::optional<FailureDetail> takeFailureDetail(const std::string& path,
                                                      const PortRoots& roots = {}) {
  PosixSerialPorts ports(com1As(path), roots);
  std::optional<FailureDetail> detail;
  try {
    ports.take(0);
  } catch (const Failure& failure) {
    detail = failure.detail();
  }
  return detail;
}

}  // namespace kovran
