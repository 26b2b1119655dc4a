#pragma once

#include <vector>

#include "common/text.h"
#include "serial/local/port_discovery.h"

namespace kovran {

// One line per port: node, COMn, driver, USB identity, by-id name and whether this user may
// open it, with who may where it may not; "no serial ports found" first when there is none.
// A node a COMn names that is no serial port gets a line saying what it is instead.
Text portListing(const std::vector<SerialPortEntry>& ports, const Text& userName);

}  // namespace kovran
