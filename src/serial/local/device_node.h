#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kovran {

// /dev/serial/by-id/... and other links name the same device as the node they point at.
std::string resolvedDevicePath(const std::string& path);

// The tty's name in /sys/class/tty: ttyS0 for /dev/ttyS0.
std::string ttyName(const std::string& devicePath);

// "4:64", as sysfs writes a device number in a tty's dev attribute.
std::optional<dev_t> deviceNumberOf(std::string_view majorColonMinor);

// "4-64": a device number as part of a file name.
std::string deviceNumberName(dev_t device);

}  // namespace kovran
