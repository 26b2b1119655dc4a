#pragma once

#include <sys/types.h>

#include <string>

#include "common/failure.h"

namespace kovran {

// Terminals that must never be taken as a serial port: the port is left raw at 9600 baud,
// which would take the terminal from the user or the system. By device number, so that no
// other name or link for one of them gets past. ttyClassRoot is /sys/class/tty on a real
// system; its console/active names the ttys the kernel writes its console to.
DeviceRefusal terminalRefusal(dev_t device, const std::string& ttyClassRoot);

}  // namespace kovran
