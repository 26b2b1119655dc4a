/*
 * Renders the same port entries in two forms, text lines for a reader and a JSON array for
 * scripts. portListing sends each entry through portLine, which picks the serial port layout or
 * the shorter one for other nodes, and both layouts are joined from small part functions.
 * portListingJson sends each entry through portJson, whose helpers return finished JSON values.
 * Both forms share the refusal words and accessAdvice, and no state is kept between calls.
 */
#include "frontend/port_listing.h"

#include <algorithm>

#include "frontend/batch/run_report.h"
#include "frontend/explanation.h"

namespace kovran {

namespace {

Text comRolePart(const ComRole& role) {
  Text com = "COM" + std::to_string(role.index + 1);
  // The index counts from zero: index 1 set by the environment reads "COM2 (KOVRAN_COM2)",
  // otherwise "COM2 (default)".
  return com + (role.fromEnvironment ? " (KOVRAN_" + com + ")" : Text(" (default)"));
}

Text comPart(const SerialPortEntry& port) {
  if (port.coms.empty()) return "no COM port";
  Text part;
  for (const ComRole& role : port.coms) part += (part.empty() ? "" : ", ") + comRolePart(role);
  return part;
}

// Any value but SystemConsole reads as the user's terminal, so callers rule out None first.
Text refusalWords(DeviceRefusal refused) {
  return refused == DeviceRefusal::SystemConsole ? "the system console" : "your own terminal";
}

// A terminal the program refuses is no port to offer, whatever its permissions.
Text accessPart(const SerialPortEntry& port, const Text& userName) {
  if (port.refused != DeviceRefusal::None) return refusalWords(port.refused) + ", refused";
  if (port.access.weMayReadWrite) return "read-write";
  Text advice = accessAdvice(port.access, userName);
  // The advice is empty when the owner is unknown, and the colon is then left out with it.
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
      // Leaves the switch for the return below, which also gives a value outside the enumerators a
      // result.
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
  // The vendor decides for the pair: without it the product is not shown either.
  if (!port.usbVendor.empty()) line += ", usb " + port.usbVendor + ":" + port.usbProduct;
  if (!port.usbSerial.empty()) line += ", serial " + port.usbSerial;
  if (!port.byId.empty()) line += ", by-id " + port.byId;
  if (!port.byPath.empty()) line += ", by-path " + port.byPath;
  return line + ", " + accessPart(port, userName) + holderPart(port);
}

// Whether this user may open it matters only where a line could be opened at all.
Text otherNodeLine(const SerialPortEntry& node, const Text& userName) {
  Text line = node.node + ": " + comPart(node) + ", " + kindPart(node.kind);
  // The refusal text says why the name cannot be used and ends the line, with no access or holder
  // after it.
  if (node.kind == NodeKind::UnusableName) return line + ": " + node.refusal;
  if (node.kind != NodeKind::PseudoTerminal) return line;
  return line + ", " + accessPart(node, userName) + holderPart(node);
}

Text portLine(const SerialPortEntry& port, const Text& userName) {
  if (port.kind == NodeKind::SerialPort) return serialPortLine(port, userName);
  return otherNodeLine(port, userName);
}

bool isSerialPort(const SerialPortEntry& port) { return port.kind == NodeKind::SerialPort; }

// Keys for scripts, kept apart from the wording of kindPart: rewording the text listing leaves
// them alone, while a change here changes what a script matches.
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

using JsonFields = std::vector<std::pair<Text, Text>>;

// Built by appending, one field after another, in the order given.
Text jsonObject(const JsonFields& fields) {
  Text object = "{";
  for (const auto& [name, value] : fields) {
    // More than the opening brace means a field is already there. Values go in as they come, so
    // callers must pass finished JSON; only names are quoted here.
    if (object.size() > 1) object += ", ";
    object += jsonString(name);
    object += ": ";
    object += value;
  }
  object += "}";
  return object;
}

Text comsJson(const SerialPortEntry& port) {
  Text list = "[";
  for (const ComRole& role : port.coms) {
    Text com = "COM" + std::to_string(role.index + 1);
    Text setBy = role.fromEnvironment ? "KOVRAN_" + com : Text("default");
    if (list.size() > 1) list += ", ";
    list += jsonObject({{"name", jsonString(com)}, {"set_by", jsonString(setBy)}});
  }
  list += "]";
  return list;
}

Text usbJson(const SerialPortEntry& port) {
  // Without a vendor the whole object is null; with one, the product is a string even when empty.
  if (port.usbVendor.empty()) return "null";
  return jsonObject({{"vendor", jsonString(port.usbVendor)},
                     {"product", jsonString(port.usbProduct)},
                     {"serial", jsonOrNull(port.usbSerial)}});
}

// The same two kinds whose text lines reach accessPart, so the two listings agree on where access
// is told.
bool mayBeOpened(const SerialPortEntry& port) {
  return port.kind == NodeKind::SerialPort || port.kind == NodeKind::PseudoTerminal;
}

// Access is told only of a line that could be opened at all, as in the text listing.
Text accessJson(const SerialPortEntry& port) {
  if (!mayBeOpened(port)) return "null";
  // Tells permissions alone: a refused terminal can say "read-write" here, where the text listing
  // puts the refusal in place of access.
  return jsonString(port.access.weMayReadWrite ? "read-write" : "no read-write access");
}

Text adviceJson(const SerialPortEntry& port, const Text& userName) {
  if (!mayBeOpened(port) || port.access.weMayReadWrite) return "null";
  return jsonOrNull(accessAdvice(port.access, userName));
}

Text refusalOf(const SerialPortEntry& port) {
  // An unusable name carries its own words; for other kinds they come from the device refusal. An
  // empty result makes portJson write refused as false.
  if (port.kind == NodeKind::UnusableName) return port.refusal;
  return port.refused == DeviceRefusal::None ? Text() : refusalWords(port.refused);
}

Text holderJson(const SerialPortEntry& port) {
  if (!port.holder) return "null";
  return jsonObject({{"pid", std::to_string(port.holder->pid)},
                     {"command", jsonOrNull(port.holder->command)}});
}

Text portJson(const SerialPortEntry& port, const Text& userName) {
  Text refusal = refusalOf(port);
  return jsonObject({{"node", jsonString(port.node)},
                     {"kind", jsonString(kindName(port.kind))},
                     {"coms", comsJson(port)},
                     {"driver", jsonOrNull(port.driver)},
                     {"usb", usbJson(port)},
                     {"by_id", jsonOrNull(port.byId)},
                     {"by_path", jsonOrNull(port.byPath)},
                     {"access", accessJson(port)},
                     {"advice", adviceJson(port, userName)},
                     {"refused", refusal.empty() ? "false" : "true"},
                     {"refusal", jsonOrNull(refusal)},
                     {"holder", holderJson(port)}});
}

}  // namespace

Text portListing(const std::vector<SerialPortEntry>& ports, const Text& userName) {
  Text listing;
  // True for an empty list too. Other nodes do not count, so a lone pseudo-terminal still gets its
  // line after this one.
  if (std::none_of(ports.begin(), ports.end(), isSerialPort)) listing = "no serial ports found\n";
  for (const SerialPortEntry& port : ports) listing += portLine(port, userName) + "\n";
  return listing;
}

Text portListingJson(const std::vector<SerialPortEntry>& ports, const Text& userName) {
  Text listing;
  for (const SerialPortEntry& port : ports) {
    // The separator goes before each object, so the last has no trailing comma, which JSON
    // forbids.
    listing += (listing.empty() ? "[\n  " : ",\n  ") + portJson(port, userName);
  }
  return listing.empty() ? "[]\n" : listing + "\n]\n";
}

}  // namespace kovran
