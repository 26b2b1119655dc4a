/*
 * Formats the discovered ports as text, one line for each entry in the order given. The kind of an
 * entry decides its form: a serial port gets its driver, USB identity and access, while another
 * node gets a word for what it is. The wording of who may open a device comes from accessAdvice,
 * which the explanation of a refused open shares.
 */
#include "frontend/port_listing.h"

#include <algorithm>

#include "frontend/explanation.h"

namespace kovran {

namespace {

Text comRolePart(const ComRole& role) {
  // The index counts from 0: index 2 set by the environment gives "COM3 (KOVRAN_COM3)", and index
  // 0 left alone gives "COM1 (default)".
  Text com = "COM" + std::to_string(role.index + 1);
  return com + (role.fromEnvironment ? " (KOVRAN_" + com + ")" : Text(" (default)"));
}

Text comPart(const SerialPortEntry& port) {
  if (port.coms.empty()) return "no COM port";
  Text part;
  // Several COM names may stand for one node; they share its line, separated by commas.
  for (const ComRole& role : port.coms) part += (part.empty() ? "" : ", ") + comRolePart(role);
  return part;
}

Text accessPart(const SerialPortEntry& port, const Text& userName) {
  if (port.access.weMayReadWrite) return "read-write";
  Text advice = accessAdvice(port.access, userName);
  // With no advice to give, the line ends without a colon.
  return "no read-write access" + (advice.empty() ? Text() : ": " + advice);
}

Text kindPart(NodeKind kind) {
  switch (kind) {
    case NodeKind::PseudoTerminal:
      return "a pseudo-terminal";
    case NodeKind::Missing:
      return "missing";
    case NodeKind::NotCharacterDevice:
      return "not a character device";
    case NodeKind::NotSerialLine:
      return "not a serial line";
    case NodeKind::ServerAddress:
      return "a serial device server";
    case NodeKind::UnusableName:
      return "not a port name";
    case NodeKind::SerialPort:
      break;
  }
  return "a serial port";
}

Text serialPortLine(const SerialPortEntry& port, const Text& userName) {
  Text line = port.node + ": " + comPart(port);
  // Facts that discovery left empty are skipped, label and all, so lines differ in length. The
  // product is shown only along with a vendor.
  if (!port.driver.empty()) line += ", driver " + port.driver;
  if (!port.usbVendor.empty()) line += ", usb " + port.usbVendor + ":" + port.usbProduct;
  if (!port.usbSerial.empty()) line += ", serial " + port.usbSerial;
  if (!port.byId.empty()) line += ", by-id " + port.byId;
  return line + ", " + accessPart(port, userName);
}

// Whether this user may open it matters only where a line could be opened at all.
Text otherNodeLine(const SerialPortEntry& node, const Text& userName) {
  Text line = node.node + ": " + comPart(node) + ", " + kindPart(node.kind);
  // Only an unusable name carries a reason, and it ends the line.
  if (node.kind == NodeKind::UnusableName) return line + ": " + node.refusal;
  if (node.kind != NodeKind::PseudoTerminal) return line;
  return line + ", " + accessPart(node, userName);
}

Text portLine(const SerialPortEntry& port, const Text& userName) {
  if (port.kind == NodeKind::SerialPort) return serialPortLine(port, userName);
  return otherNodeLine(port, userName);
}

bool isSerialPort(const SerialPortEntry& port) { return port.kind == NodeKind::SerialPort; }

}  // namespace

Text portListing(const std::vector<SerialPortEntry>& ports, const Text& userName) {
  Text listing;
  // Nodes that are no serial ports do not count here, so this line can be followed by lines for
  // them. An empty list gives this line alone.
  if (std::none_of(ports.begin(), ports.end(), isSerialPort)) listing = "no serial ports found\n";
  for (const SerialPortEntry& port : ports) listing += portLine(port, userName) + "\n";
  return listing;
}

}  // namespace kovran
