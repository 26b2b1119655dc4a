#include "serial/local/port_discovery.h"

#include <algorithm>
#include <variant>

#include "common/port_description.h"

namespace kovran {

namespace {

// Deep enough for a USB adapter behind a few hubs.
constexpr int kMostParents = 12;
// The serial core's own controller and port devices; the driver that matters sits above them.
const Text kSerialCoreBus = "/bus/serial-base/";
// The UART type "unknown": a placeholder port with no chip behind it.
const Text kNoUart = "0";
// The majors Linux gives the far ends of its pseudo-terminals.
constexpr unsigned kFirstPtyMajor = 136;
constexpr unsigned kLastPtyMajor = 143;

Text baseName(const Text& path) { return path.substr(path.find_last_of('/') + 1); }

Text parentOf(const Text& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == Text::npos ? Text("/") : path.substr(0, slash);
}

bool startsWith(const Text& text, const Text& prefix) { return text.rfind(prefix, 0) == 0; }

bool hasHardware(DeviceTree& tree, const Text& classEntry, const Text& name) {
  if (!tree.isLink(classEntry + "/device")) return false;
  if (!startsWith(name, "ttyS")) return true;
  std::optional<Text> type = tree.firstLine(classEntry + "/type");
  return type && *type != kNoUart;
}

// The device and its parents, nearest first, within the sys root.
std::vector<Text> deviceChain(DeviceTree& tree, const Text& classEntry, const Text& sysRoot) {
  std::vector<Text> chain;
  std::optional<Text> device = tree.canonical(classEntry + "/device");
  std::optional<Text> root = tree.canonical(sysRoot);
  if (!device || !root) return chain;
  for (Text at = *device; chain.size() < kMostParents && startsWith(at, *root + "/");
       at = parentOf(at)) {
    chain.push_back(at);
  }
  return chain;
}

Text driverOf(DeviceTree& tree, const std::vector<Text>& chain) {
  for (const Text& device : chain) {
    std::optional<Text> driver = tree.canonical(device + "/driver");
    if (driver && driver->find(kSerialCoreBus) == Text::npos) return baseName(*driver);
  }
  return {};
}

void addUsbFacts(DeviceTree& tree, const std::vector<Text>& chain, SerialPortEntry& entry) {
  for (const Text& device : chain) {
    std::optional<Text> vendor = tree.firstLine(device + "/idVendor");
    if (!vendor) continue;
    entry.usbVendor = *vendor;
    entry.usbProduct = tree.firstLine(device + "/idProduct").value_or("");
    entry.usbSerial = tree.firstLine(device + "/serial").value_or("");
    return;
  }
}

// Its link in /dev/serial/by-id or by-path (`folder`), which udev makes for adapters.
Text stableName(DeviceTree& tree, const Text& devRoot, const Text& folder, const Text& node) {
  Text directory = devRoot + "/serial/" + folder;
  for (const Text& link : tree.list(directory)) {
    if (tree.canonical(directory + "/" + link) == node) return link;
  }
  return {};
}

// What taking the line would meet besides its permissions.
void addTakingFacts(DeviceFacts& facts, SerialPortEntry& entry) {
  entry.refused = facts.refusal(entry.node);
  entry.holder = facts.portHolder(entry.node);
}

bool isServerAddress(const Text& named) {
  std::variant<PortDescription, PortRefusal> parsed = parsePortDescription(named);
  const auto* description = std::get_if<PortDescription>(&parsed);
  return description != nullptr && description->onNetwork();
}

// An address or an empty name: no node to look for, only the name as given.
bool namesNoNode(const Text& named) {
  return std::holds_alternative<PortRefusal>(parsePortDescription(named)) || isServerAddress(named);
}

// Two COMn may name the same node, as when KOVRAN_COM2 points at COM1's default.
void addComRoles(DeviceTree& tree, const std::array<ComMapping, 4>& coms, const Text& node,
                 SerialPortEntry& entry) {
  for (std::size_t index = 0; index < coms.size(); ++index) {
    if (!namesNoNode(coms[index].path) && tree.canonical(coms[index].path) == node) {
      entry.coms.push_back({static_cast<int>(index), coms[index].fromEnvironment});
    }
  }
}

bool listedAlready(const std::vector<SerialPortEntry>& ports, std::size_t index) {
  for (const SerialPortEntry& port : ports) {
    for (const ComRole& role : port.coms) {
      if (role.index == static_cast<int>(index)) return true;
    }
  }
  return false;
}

SerialPortEntry mappedEntry(DeviceFacts& facts, const Text& path, ComRole role) {
  SerialPortEntry entry;
  entry.node = path;
  std::variant<PortDescription, PortRefusal> parsed = parsePortDescription(path);
  if (const PortRefusal* refusal = std::get_if<PortRefusal>(&parsed)) {
    entry.kind = NodeKind::UnusableName;
    entry.refusal = refusal->reason;
    entry.coms.push_back(role);
    return entry;
  }
  if (std::get<PortDescription>(parsed).onNetwork()) {
    entry.kind = NodeKind::ServerAddress;
    entry.coms.push_back(role);
    return entry;
  }
  entry.access = facts.node(path);
  entry.kind = nodeKindOf(entry.access);
  if (entry.kind == NodeKind::PseudoTerminal) addTakingFacts(facts, entry);
  entry.coms.push_back(role);
  return entry;
}

// A COMn the environment set to a node that is not among the ports still shows where it
// points; two such COMn naming one node share its entry.
void addMappedNodes(DeviceTree& tree, DeviceFacts& facts, const std::array<ComMapping, 4>& coms,
                    std::vector<SerialPortEntry>& ports) {
  const std::size_t firstMapped = ports.size();
  std::vector<Text> mappedNodes;  // resolved, one for each entry from firstMapped on
  for (std::size_t index = 0; index < coms.size(); ++index) {
    if (!coms[index].fromEnvironment || listedAlready(ports, index)) continue;
    Text node = namesNoNode(coms[index].path)
                    ? coms[index].path
                    : tree.canonical(coms[index].path).value_or(coms[index].path);
    ComRole role{static_cast<int>(index), true};
    auto same = std::find(mappedNodes.begin(), mappedNodes.end(), node);
    if (same != mappedNodes.end()) {
      std::size_t at = firstMapped + static_cast<std::size_t>(same - mappedNodes.begin());
      ports[at].coms.push_back(role);
      continue;
    }
    mappedNodes.push_back(node);
    ports.push_back(mappedEntry(facts, coms[index].path, role));
  }
}

}  // namespace

std::vector<SerialPortEntry> discoverPorts(DeviceTree& tree, DeviceFacts& facts,
                                           const DeviceRoots& roots,
                                           const std::array<ComMapping, 4>& coms) {
  std::vector<SerialPortEntry> ports;
  const Text classDirectory = roots.sys + "/class/tty";
  for (const Text& name : tree.list(classDirectory)) {
    Text classEntry = classDirectory + "/" + name;
    std::optional<Text> node = tree.canonical(roots.dev + "/" + name);
    if (!node || !hasHardware(tree, classEntry, name)) continue;
    SerialPortEntry entry;
    entry.node = roots.dev + "/" + name;
    std::vector<Text> chain = deviceChain(tree, classEntry, roots.sys);
    entry.driver = driverOf(tree, chain);
    addUsbFacts(tree, chain, entry);
    entry.byId = stableName(tree, roots.dev, "by-id", *node);
    entry.byPath = stableName(tree, roots.dev, "by-path", *node);
    entry.access = facts.node(entry.node);
    addTakingFacts(facts, entry);
    addComRoles(tree, coms, *node, entry);
    ports.push_back(std::move(entry));
  }
  addMappedNodes(tree, facts, coms, ports);
  return ports;
}

PortIdentity identifyPort(DeviceTree& tree, const DeviceRoots& roots, const Text& path) {
  PortIdentity identity;
  std::optional<Text> node = tree.canonical(path);
  if (!node) return identity;
  identity.node = *node;
  identity.byId = stableName(tree, roots.dev, "by-id", *node);
  identity.byPath = stableName(tree, roots.dev, "by-path", *node);
  SerialPortEntry usb;
  addUsbFacts(tree, deviceChain(tree, roots.sys + "/class/tty/" + baseName(*node), roots.sys), usb);
  identity.usbVendor = usb.usbVendor;
  identity.usbProduct = usb.usbProduct;
  identity.usbSerial = usb.usbSerial;
  return identity;
}

NodeKind nodeKindOf(const NodeFacts& node) {
  if (!node.exists) return NodeKind::Missing;
  if (!node.characterDevice) return NodeKind::NotCharacterDevice;
  if (node.deviceMajor >= kFirstPtyMajor && node.deviceMajor <= kLastPtyMajor) {
    return NodeKind::PseudoTerminal;
  }
  return NodeKind::NotSerialLine;
}

}  // namespace kovran
