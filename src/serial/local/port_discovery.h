#pragma once

#include <array>
#include <optional>
#include <vector>

#include "common/text.h"
#include "serial/local/device_facts.h"

namespace kovran {

// The system's tree of devices as the port listing reads it; nothing in it opens a device.
class DeviceTree {
 public:
  virtual ~DeviceTree() = default;
  // Entry names, sorted; empty when the directory cannot be read.
  virtual std::vector<Text> list(const Text& directory) = 0;
  virtual std::optional<Text> firstLine(const Text& file) = 0;
  virtual bool isLink(const Text& path) = 0;
  // The path with every link resolved; none when it does not exist.
  virtual std::optional<Text> canonical(const Text& path) = 0;
};

// Where the tree starts; tests point both at a tree of their own.
struct DeviceRoots {
  Text sys = "/sys";
  Text dev = "/dev";
};

// What a COMn stands for now, and whether the environment chose it.
struct ComMapping {
  Text path;
  bool fromEnvironment = false;
};

// One COMn that names a node.
struct ComRole {
  int index = 0;  // 0 for COM1
  bool fromEnvironment = false;
  bool operator==(const ComRole&) const = default;
};

// What a node is, for a COMn that names something other than a serial port with hardware.
// ServerAddress: a serial device server's address, shown as named and never connected to.
// UnusableName: a name no port can be opened by, such as an address of an unknown kind.
enum class NodeKind {
  SerialPort,
  PseudoTerminal,
  Missing,
  NotCharacterDevice,
  NotSerialLine,
  ServerAddress,
  UnusableName
};

struct SerialPortEntry {
  Text node;  // under the dev root; for another kind, the path as the COMn names it
  NodeKind kind = NodeKind::SerialPort;
  Text byId;  // its name in serial/by-id, if any
  Text byPath;  // its name in serial/by-path, if any
  Text driver;
  Text usbVendor;
  Text usbProduct;
  Text usbSerial;
  NodeFacts access;
  std::vector<ComRole> coms;  // every COMn mapped to the node, COM1 first
  Text refusal;               // for an unusable name, why it cannot be used
  // For a line that could be opened: a terminal the program will not take, and who holds it.
  DeviceRefusal refused = DeviceRefusal::None;
  std::optional<LockHolder> holder;
};

// What a device path leads to now, for the record of a device fed: the node, its names in
// serial/by-id and serial/by-path, and the USB facts sysfs has for it. Empty where unknown.
struct PortIdentity {
  Text node;
  Text byId;
  Text byPath;
  Text usbVendor;
  Text usbProduct;
  Text usbSerial;
};

PortIdentity identifyPort(DeviceTree& tree, const DeviceRoots& roots, const Text& path);

// What a node that is no serial port with hardware is, from its facts alone.
NodeKind nodeKindOf(const NodeFacts& node);

// Every serial device with hardware behind it: UART ports the driver reports as real (not the
// placeholder ports), USB and modem devices, and any other tty with a device behind it. After
// them, one entry for each other node a COMn set in the environment names, so that every
// mapping shows.
std::vector<SerialPortEntry> discoverPorts(DeviceTree& tree, DeviceFacts& facts,
                                           const DeviceRoots& roots,
                                           const std::array<ComMapping, 4>& coms);

}  // namespace kovran
