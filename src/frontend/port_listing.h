#pragma once

#include <vector>

#include "common/text.h"
#include "serial/local/port_discovery.h"

namespace kovran {

// One line per port: node, COMn, driver, USB identity, by-id name and whether this user may
// open it, with who may where it may not; "no serial ports found" first when there is none.
// A node a COMn names that is no serial port gets a line saying what it is instead.
Text portListing(const std::vector<SerialPortEntry>& ports, const Text& userName);

// The same as one JSON array of objects, one line per port, for scripts: node, kind, coms
// (name, set_by), driver, usb (vendor, product, serial), by_id, by_path, access, advice,
// refused, refusal, holder (pid, command); null where nothing is known.
Text portListingJson(const std::vector<SerialPortEntry>& ports, const Text& userName);

}  // namespace kovran
