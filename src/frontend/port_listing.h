#pragma once

#include <vector>

#include "common/text.h"
#include "serial/port_discovery.h"

namespace kovran {

// One line per port: node, COMn, driver, USB identity, by-id name and whether this user may
// open it; "no serial ports found" when there is none.
Text portListing(const std::vector<SerialPortEntry>& ports);

}  // namespace kovran
