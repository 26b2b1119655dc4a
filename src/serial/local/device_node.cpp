/*
 * Resolves links in device paths and converts device numbers between sysfs text, dev_t and a form
 * fit for file names.
 */
#include "serial/local/device_node.h"

#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kovran {

std::string resolvedDevicePath(const std::string& path) {
  char resolved[PATH_MAX];
  // A path that cannot be resolved, such as a missing node, comes back unchanged.
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string ttyName(const std::string& devicePath) {
  std::string resolved = resolvedDevicePath(devicePath);
  std::size_t slash = resolved.rfind('/');
  return slash == std::string::npos ? resolved : resolved.substr(slash + 1);
}

std::optional<dev_t> deviceNumberOf(std::string_view majorColonMinor) {
  unsigned deviceMajor = 0;
  unsigned deviceMinor = 0;
  std::string text(majorColonMinor);
  // Text after the second number is ignored, so "4:64\n" gives makedev(4, 64), while "4" gives
  // none.
  if (std::sscanf(text.c_str(), "%u:%u", &deviceMajor, &deviceMinor) != 2) return std::nullopt;
  return makedev(deviceMajor, deviceMinor);
}

std::string deviceNumberName(dev_t device) {
  return std::to_string(major(device)) + "-" + std::to_string(minor(device));
}

}  // namespace kovran
