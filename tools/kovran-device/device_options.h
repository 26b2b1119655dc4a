#pragma once

#include <string>
#include <vector>

#include "sim_device.h"

namespace kovran::device {

struct DeviceCommandLine {
  DeviceSettings settings;
  std::string port;    // empty: a new pseudo-terminal pair
  std::string output;  // empty: count and checksum only
  bool help = false;
  bool version = false;
  std::string error;   // set when the command line is refused, without the program's name
};

DeviceCommandLine parseCommandLine(const std::vector<std::string>& arguments);

extern const char* const kUsage;

}  // namespace kovran::device
