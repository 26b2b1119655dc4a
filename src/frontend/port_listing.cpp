#include "frontend/port_listing.h"

#include <algorithm>

#include "frontend/batch/run_report.h"
#include "frontend/explanation.h"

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

Text refusalWords(DeviceRefusal refused) {
  return refused == DeviceRefusal::SystemConsole ? "the system console" : "your own terminal";
}

// A terminal the program refuses is no port to offer, whatever its permissions.
Text accessPart(const SerialPortEntry& port, const Text& userName) {
  if (port.refused != DeviceRefusal::None) return refusalWords(port.refused) + ", refused";
  if (port.access.weMayReadWrite) return "read-write";
  Text advice = accessAdvice(port.access, userName);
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

Text holderPart(const SerialPortEntry& port) {
  if (!port.holder) return {};
  Text part = ", in use by process " + std::to_string(port.holder->pid);
  return port.holder->command.empty() ? part : part + " (" + port.holder->command + ")";
}

Text serialPortLine(const SerialPortEntry& port, const Text& userName) {
  Text line = port.node + ": " + comPart(port);
  if (!port.driver.empty()) line += ", driver " + port.driver;
  if (!port.usbVendor.empty()) line += ", usb " + port.usbVendor + ":" + port.usbProduct;
  if (!port.usbSerial.empty()) line += ", serial " + port.usbSerial;
  if (!port.byId.empty()) line += ", by-id " + port.byId;
  if (!port.byPath.empty()) line += ", by-path " + port.byPath;
  return line + ", " + accessPart(port, userName) + holderPart(port);
}

// Whether this user may open it matters only where a line could be opened at all.
Text otherNodeLine(const SerialPortEntry& node, const Text& userName) {
  Text line = node.node + ": " + comPart(node) + ", " + kindPart(node.kind);
  if (node.kind == NodeKind::UnusableName) return line + ": " + node.refusal;
  if (node.kind != NodeKind::PseudoTerminal) return line;
  return line + ", " + accessPart(node, userName) + holderPart(node);
}

Text portLine(const SerialPortEntry& port, const Text& userName) {
  if (port.kind == NodeKind::SerialPort) return serialPortLine(port, userName);
  return otherNodeLine(port, userName);
}

bool isSerialPort(const SerialPortEntry& port) { return port.kind == NodeKind::SerialPort; }

Text kindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::PseudoTerminal:
      return "pseudo_terminal";
    case NodeKind::Missing:
      return "missing";
    case NodeKind::NotCharacterDevice:
      return "not_character_device";
    case NodeKind::NotSerialLine:
      return "not_serial_line";
    case NodeKind::ServerAddress:
      return "server_address";
    case NodeKind::UnusableName:
      return "unusable_name";
    case NodeKind::SerialPort:
      break;
  }
  return "serial_port";
}

Text jsonOrNull(const Text& text) { return text.empty() ? Text("null") : jsonString(text); }

Text jsonField(const Text& name, const Text& value) { return jsonString(name) + ": " + value; }

Text comsJson(const SerialPortEntry& port) {
  Text list;
  for (const ComRole& role : port.coms) {
    Text com = "COM" + std::to_string(role.index + 1);
    Text setBy = role.fromEnvironment ? "KOVRAN_" + com : Text("default");
    list += (list.empty() ? "{" : ", {") + jsonField("name", jsonString(com)) + ", " +
            jsonField("set_by", jsonString(setBy)) + "}";
  }
  return "[" + list + "]";
}

Text usbJson(const SerialPortEntry& port) {
  if (port.usbVendor.empty()) return "null";
  return "{" + jsonField("vendor", jsonString(port.usbVendor)) + ", " +
         jsonField("product", jsonString(port.usbProduct)) + ", " +
         jsonField("serial", jsonOrNull(port.usbSerial)) + "}";
}

bool mayBeOpened(const SerialPortEntry& port) {
  return port.kind == NodeKind::SerialPort || port.kind == NodeKind::PseudoTerminal;
}

// Access is told only of a line that could be opened at all, as in the text listing.
Text accessJson(const SerialPortEntry& port, const Text& userName) {
  if (!mayBeOpened(port)) return jsonField("access", "null") + ", " + jsonField("advice", "null");
  Text advice = port.access.weMayReadWrite ? Text() : accessAdvice(port.access, userName);
  Text access = port.access.weMayReadWrite ? "read-write" : "no read-write access";
  return jsonField("access", jsonString(access)) + ", " + jsonField("advice", jsonOrNull(advice));
}

Text refusalJson(const SerialPortEntry& port) {
  Text why;
  if (port.refused != DeviceRefusal::None) why = refusalWords(port.refused);
  if (port.kind == NodeKind::UnusableName) why = port.refusal;
  return jsonField("refused", why.empty() ? "false" : "true") + ", " +
         jsonField("refusal", jsonOrNull(why));
}

Text holderJson(const SerialPortEntry& port) {
  if (!port.holder) return "null";
  return "{" + jsonField("pid", std::to_string(port.holder->pid)) + ", " +
         jsonField("command", jsonOrNull(port.holder->command)) + "}";
}

Text portJson(const SerialPortEntry& port, const Text& userName) {
  return "{" + jsonField("node", jsonString(port.node)) + ", " +
         jsonField("kind", jsonString(kindName(port.kind))) + ", " +
         jsonField("coms", comsJson(port)) + ", " + jsonField("driver", jsonOrNull(port.driver)) +
         ", " + jsonField("usb", usbJson(port)) + ", " + jsonField("by_id", jsonOrNull(port.byId)) +
         ", " + jsonField("by_path", jsonOrNull(port.byPath)) + ", " +
         accessJson(port, userName) + ", " + refusalJson(port) + ", " +
         jsonField("holder", holderJson(port)) + "}";
}

}  // namespace

Text portListing(const std::vector<SerialPortEntry>& ports, const Text& userName) {
  Text listing;
  if (std::none_of(ports.begin(), ports.end(), isSerialPort)) listing = "no serial ports found\n";
  for (const SerialPortEntry& port : ports) listing += portLine(port, userName) + "\n";
  return listing;
}

Text portListingJson(const std::vector<SerialPortEntry>& ports, const Text& userName) {
  Text listing;
  for (const SerialPortEntry& port : ports) {
    listing += (listing.empty() ? "[\n  " : ",\n  ") + portJson(port, userName);
  }
  return listing.empty() ? "[]\n" : listing + "\n]\n";
}

}  // namespace kovran
