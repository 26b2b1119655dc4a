#include "frontend/port_listing.h"

namespace kovran {

namespace {

Text comRolePart(const ComRole& role) {
  Text com = "COM" + std::to_string(role.index + 1);
  return com + (role.fromEnvironment ? " (KOVRAN_" + com + ")" : Text(" (default)"));
}

Text comPart(const SerialPortEntry& port) {
  if (port.coms.empty()) return "no COM port";
  Text part;
  for (const ComRole& role : port.coms) part += (part.empty() ? "" : ", ") + comRolePart(role);
  return part;
}

Text accessPart(const SerialPortEntry& port) {
  if (port.readWrite) return "read-write";
  return "no read-write access (group " + port.group + ")";
}

Text portLine(const SerialPortEntry& port) {
  Text line = port.node + ": " + comPart(port);
  if (!port.driver.empty()) line += ", driver " + port.driver;
  if (!port.usbVendor.empty()) line += ", usb " + port.usbVendor + ":" + port.usbProduct;
  if (!port.usbSerial.empty()) line += ", serial " + port.usbSerial;
  if (!port.byId.empty()) line += ", by-id " + port.byId;
  return line + ", " + accessPart(port);
}

}  // namespace

Text portListing(const std::vector<SerialPortEntry>& ports) {
  if (ports.empty()) return "no serial ports found\n";
  Text listing;
  for (const SerialPortEntry& port : ports) listing += portLine(port) + "\n";
  return listing;
}

}  // namespace kovran
