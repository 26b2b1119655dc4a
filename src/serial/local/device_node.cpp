#include "serial/local/device_node.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace kovran {

std::string resolvedDevicePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

std::string ttyName(const std::string& devicePath) {
  return std::filesystem::path(resolvedDevicePath(devicePath)).filename().string();
}

std::optional<dev_t> deviceNumberOf(std::string_view majorColonMinor) {
  unsigned deviceMajor = 0;
  unsigned deviceMinor = 0;
  std::string text(majorColonMinor);
  if (std::sscanf(text.c_str(), "%u:%u", &deviceMajor, &deviceMinor) != 2) return std::nullopt;
  return makedev(deviceMajor, deviceMinor);
}

std::string deviceNumberName(dev_t device) {
  return std::to_string(major(device)) + "-" + std::to_string(minor(device));
}

}  // namespace kovran
