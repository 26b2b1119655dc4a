/*
 * Checks how serial ports are found and described from a sysfs and a /dev folder. The fixture
 * builds both as plain files and links in a temporary directory, PosixDeviceTree reads them, and
 * StubFacts answers what plain files cannot show, such as device numbers and holders.
 * discoverPorts() joins the two with the four COM mappings: ports with hardware come first, sorted
 * by node, and other mapped names follow in COM order. Tests index into the result, so they rely
 * on that order and check the size first.
 */
#include "serial/local/port_discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "serial/local/posix_device_tree.h"
#include "support/temp_directory.h"

namespace kovran {
namespace {

namespace fs = std::filesystem;

// Permissions and node types as a stub tells them, so that every answer shows while the tests
// run as root on plain files: under pts/ a pseudo-terminal, "missing" is gone, a .img is a file.
class StubFacts final : public DeviceFacts {
 public:
  // The answers depend on the name alone, so a path gets facts even when no such file was made;
  // disk.img, for one, is never created.
  NodeFacts node(const Text& path) override {
    if (path.ends_with("missing")) return {};
    bool usb = path.ends_with("ttyUSB0");
    // Just ttyUSB0 is open to the user and in another group, so a listing that mixed up the ports'
    // facts would show. Major 4 is outside the pty range, which makes a node without hardware a
    // NotSerialLine.
    NodeFacts node{true, "root", usb ? "plugdev" : "dialout", true, usb, true, 4};
    if (path.find("/pts/") != Text::npos) node.deviceMajor = 136;
    if (path.ends_with(".img")) node.characterDevice = false;
    return node;
  }
  std::optional<LockHolder> lockHolder(const Text&) override { return std::nullopt; }
  Text userName() override { return "ann"; }
  Text commandOf(int) override { return {}; }
  // The console and a held port by name, so that the listing carries what the facts say.
  DeviceRefusal refusal(const Text& path) override {
    return path.ends_with("ttyS0") ? DeviceRefusal::SystemConsole : DeviceRefusal::None;
  }
  std::optional<LockHolder> portHolder(const Text& path) override {
    if (!path.ends_with("ttyACM0")) return std::nullopt;
    return LockHolder{4321, "minicom"};
  }
};

// A sysfs and /dev of a machine with a real UART, a placeholder UART, a USB adapter, a modem
// device, a virtual console and a USB port whose node is gone.
class FakeDeviceTree : public ::testing::Test {
 protected:
  // device() has to come before driver() and attribute() for the same path, since it makes the
  // folders in which they put their link or file.
  void SetUp() override {
    const Text usb = "devices/pci0000:00/0000:00:14.0/usb1";
    device("ttyS0", "devices/pnp0/00:01/00:01:0/00:01:0.0");
    // Three levels above and at the port carry a driver link, and the two nearest belong to the
    // serial core. The search has to pass "port" and "ctrl" to reach "serial", the driver worth
    // showing.
    driver("devices/pnp0/00:01", "pnp", "serial");
    driver("devices/pnp0/00:01/00:01:0", "serial-base", "ctrl");
    driver("devices/pnp0/00:01/00:01:0/00:01:0.0", "serial-base", "port");
    attribute("class/tty/ttyS0/type", "4");
    device("ttyS1", "devices/platform/serial8250/serial8250:0/serial8250:0.1");
    attribute("class/tty/ttyS1/type", "0");
    device("ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0");
    driver(usb + "/1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    // The USB identity sits at the device 1-2, above the interface 1-2:1.0 that the port hangs
    // from, so it is found by climbing from the port's folder.
    attribute(usb + "/1-2/idVendor", "0403");
    attribute(usb + "/1-2/idProduct", "6001");
    attribute(usb + "/1-2/serial", "A50285BI");
    device("ttyACM0", usb + "/1-3/1-3:1.0/tty/ttyACM0");
    driver(usb + "/1-3/1-3:1.0", "usb", "cdc_acm");
    attribute(usb + "/1-3/idVendor", "2341");
    attribute(usb + "/1-3/idProduct", "0043");
    device("ttyUSB1", usb + "/1-4/1-4:1.0/ttyUSB1");
    // A virtual console has a class entry but no "device" link, which is what keeps it out of the
    // listing although its node exists.
    fs::create_directories(sys() / "class/tty/tty0");
    fs::create_directories(dev() / "serial/by-id");
    // ttyUSB1 is left out on purpose: it has hardware in sysfs but no node to open.
    for (const char* node : {"ttyS0", "ttyS1", "ttyUSB0", "ttyACM0", "tty0"}) {
      std::ofstream(dev() / node);
    }
    // The target is relative to the link's own folder, as udev writes it: from serial/by-id two
    // levels up is the dev folder.
    fs::create_symlink("../../ttyUSB0", dev() / "serial/by-id" / kById);
    fs::create_directories(dev() / "serial/by-path");
    fs::create_symlink("../../ttyUSB0", dev() / "serial/by-path" / kByPath);
    roots = {sys().string(), dev().string()};
  }

  fs::path sys() const { return root.path() / "sys"; }
  fs::path dev() const { return root.path() / "dev"; }

  // Makes the two halves of a sysfs tty: the hardware's folder, and the class entry whose "device"
  // link leads to it.
  void device(const Text& name, const Text& devicePath) {
    fs::create_directories(sys() / devicePath);
    fs::create_directories(sys() / "class/tty" / name);
    fs::create_symlink(sys() / devicePath, sys() / "class/tty" / name / "device");
  }
  // The driver's name is nowhere written as text; it is the last part of the link's target, as in
  // bus/usb-serial/drivers/ftdi_sio.
  void driver(const Text& devicePath, const Text& bus, const Text& name) {
    fs::path target = sys() / "bus" / bus / "drivers" / name;
    fs::create_directories(target);
    fs::create_symlink(target, sys() / devicePath / "driver");
  }
  // The value ends in a newline as in sysfs, while the tests expect "0403" without it, so the
  // reader has to strip it.
  void attribute(const Text& path, const Text& value) {
    std::ofstream(sys() / path) << value << "\n";
  }

  // The index in coms is the COM number less one. The flag beside each name is true for a mapping
  // that was set and false for a default, and comes back in the port's ComRole.
  std::vector<SerialPortEntry> discover(const std::array<ComMapping, 4>& coms) {
    return discoverPorts(tree, facts, roots, coms);
  }

  static constexpr const char* kById = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  static constexpr const char* kByPath = "pci-0000:00:14.0-usb-0:2:1.0-port0";
  TempDirectory root;
  DeviceRoots roots;
  PosixDeviceTree tree;
  StubFacts facts;
};

TEST_F(FakeDeviceTree, ListsOnlyPortsWithHardwareAndANode) {
  // Four empty mappings add no entries, so what is listed comes from the hardware alone.
  std::vector<SerialPortEntry> ports = discover({});
  std::vector<Text> nodes;
  for (const SerialPortEntry& port : ports) nodes.push_back(port.node);
  EXPECT_EQ(nodes, (std::vector<Text>{roots.dev + "/ttyACM0", roots.dev + "/ttyS0",
                                      roots.dev + "/ttyUSB0"}));
}

TEST_F(FakeDeviceTree, TellsDriverUsbIdentityByIdNameAndAccess) {
  std::vector<SerialPortEntry> ports = discover({});
  ASSERT_EQ(ports.size(), 3u);
  const SerialPortEntry& acm = ports[0];
  const SerialPortEntry& uart = ports[1];
  const SerialPortEntry& usb = ports[2];
  EXPECT_EQ(uart.driver, "serial");  // not the serial core's own "ctrl" or "port"
  EXPECT_EQ(uart.usbVendor, "");
  EXPECT_FALSE(uart.access.weMayReadWrite);
  EXPECT_EQ(uart.access.ownerGroup, "dialout");
  EXPECT_EQ(usb.driver, "ftdi_sio");
  EXPECT_EQ(usb.usbVendor + ":" + usb.usbProduct, "0403:6001");
  EXPECT_EQ(usb.usbSerial, "A50285BI");
  EXPECT_EQ(usb.byId, kById);
  EXPECT_EQ(usb.byPath, kByPath);
  EXPECT_TRUE(usb.access.weMayReadWrite);
  EXPECT_EQ(acm.driver, "cdc_acm");
  EXPECT_EQ(acm.usbVendor + ":" + acm.usbProduct, "2341:0043");
  EXPECT_EQ(acm.usbSerial, "");
  EXPECT_EQ(acm.byId, "");
  EXPECT_EQ(acm.byPath, "");
  // What taking each line would meet, as the facts tell it.
  EXPECT_EQ(uart.refused, DeviceRefusal::SystemConsole);
  EXPECT_EQ(usb.refused, DeviceRefusal::None);
  ASSERT_TRUE(acm.holder);
  EXPECT_EQ(acm.holder->pid, 4321);
  EXPECT_FALSE(usb.holder);
}

// A record names the device behind a link as it is now, by every name udev gave it.
TEST_F(FakeDeviceTree, IdentifiesTheDeviceAPathLeadsTo) {
  PortIdentity usb = identifyPort(tree, roots, roots.dev + "/serial/by-id/" + kById);
  // The expected path is made canonical too, since the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(usb.node, fs::canonical(dev() / "ttyUSB0").string());
  EXPECT_EQ(usb.byId, kById);
  EXPECT_EQ(usb.byPath, kByPath);
  EXPECT_EQ(usb.usbVendor + ":" + usb.usbProduct + ":" + usb.usbSerial, "0403:6001:A50285BI");

  PortIdentity uart = identifyPort(tree, roots, roots.dev + "/ttyS0");
  // The joined text is empty only if each of the three is, so one check covers them all.
  EXPECT_EQ(uart.byId + uart.byPath + uart.usbVendor, "");
  EXPECT_EQ(identifyPort(tree, roots, roots.dev + "/missing").node, "");
}

TEST_F(FakeDeviceTree, NamesTheComPortEachNodeIsNow) {
  std::array<ComMapping, 4> coms = {{{roots.dev + "/ttyS0", false},
                                     {roots.dev + "/serial/by-id/" + kById, true},
                                     {roots.dev + "/ttyS2", false},
                                     {roots.dev + "/ttyS3", false}}};
  // ttyS2 and ttyS3 are defaults without hardware and add nothing, which leaves three entries.
  // ttyACM0 sorts first and has no COM, ttyS0 is index 0 and ttyUSB0 index 1.
  std::vector<SerialPortEntry> ports = discover(coms);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].coms, std::vector<ComRole>{});
  EXPECT_EQ(ports[1].coms, (std::vector<ComRole>{{0, false}}));
  EXPECT_EQ(ports[2].coms, (std::vector<ComRole>{{1, true}}));  // reached through its by-id link
}

TEST_F(FakeDeviceTree, NamesEveryComPortMappedToTheSameNode) {
  std::array<ComMapping, 4> coms = {{{roots.dev + "/ttyS0", false},
                                     {roots.dev + "/ttyS0", true},
                                     {roots.dev + "/ttyS2", false},
                                     {roots.dev + "/serial/by-id/" + kById, true}}};
  std::vector<SerialPortEntry> ports = discover(coms);
  ASSERT_EQ(ports.size(), 3u);
  // A set mapping does not displace a default one: both roles stay on the one entry, in COM order.
  EXPECT_EQ(ports[1].coms, (std::vector<ComRole>{{0, false}, {1, true}}));
  EXPECT_EQ(ports[2].coms, (std::vector<ComRole>{{3, true}}));
}

// The part of an entry that the mapping tests compare; the defaulted equality lets whole vectors
// be checked at once.
struct MappedNode {
  Text node;
  NodeKind kind;
  std::vector<ComRole> coms;
  bool operator==(const MappedNode&) const = default;
};

// Drops the ports with hardware and keeps the listing's order, so that a test can state the added
// entries alone.
std::vector<MappedNode> mappedNodes(const std::vector<SerialPortEntry>& ports) {
  std::vector<MappedNode> nodes;
  for (const SerialPortEntry& port : ports) {
    if (port.kind != NodeKind::SerialPort) nodes.push_back({port.node, port.kind, port.coms});
  }
  return nodes;
}

// A COMn set to a node that is no port with hardware still shows, with what the node is.
TEST_F(FakeDeviceTree, ListsEveryOtherNodeTheEnvironmentMaps) {
  fs::create_directories(dev() / "pts");
  std::ofstream(dev() / "pts/3");
  std::array<ComMapping, 4> coms = {{{roots.dev + "/pts/3", true},
                                     {roots.dev + "/missing", true},
                                     {roots.dev + "/ttyS1", true},  // a placeholder UART
                                     {roots.dev + "/disk.img", true}}};
  std::vector<SerialPortEntry> ports = discover(coms);
  // Three ports with hardware and four mapped nodes; ports[3] is therefore pts/3, the first
  // mapping, with its group taken from the stub.
  ASSERT_EQ(ports.size(), 7u);
  EXPECT_EQ(ports[3].access.ownerGroup, "dialout");
  EXPECT_EQ(mappedNodes(ports),
            (std::vector<MappedNode>{
                {roots.dev + "/pts/3", NodeKind::PseudoTerminal, {{0, true}}},
                {roots.dev + "/missing", NodeKind::Missing, {{1, true}}},
                {roots.dev + "/ttyS1", NodeKind::NotSerialLine, {{2, true}}},
                {roots.dev + "/disk.img", NodeKind::NotCharacterDevice, {{3, true}}}}));
}

// An address shows as named, and so does a name no port can be opened by, with its reason;
// two COMn naming one server share its entry.
TEST_F(FakeDeviceTree, ListsAServerAddressAsNamed) {
  std::array<ComMapping, 4> coms = {{{"rfc2217://box:7000", true},
                                     {"socket://[::1]:4001", true},
                                     {"rfc2217://box:7000", true},
                                     {"telnet://box:23", true}}};
  std::vector<SerialPortEntry> ports = discover(coms);
  // COM1 and COM3 name the same server, so four mappings give three entries, placed by the first
  // COM that names each.
  EXPECT_EQ(mappedNodes(ports),
            (std::vector<MappedNode>{
                {"rfc2217://box:7000", NodeKind::ServerAddress, {{0, true}, {2, true}}},
                {"socket://[::1]:4001", NodeKind::ServerAddress, {{1, true}}},
                {"telnet://box:23", NodeKind::UnusableName, {{3, true}}}}));
  EXPECT_EQ(ports.back().refusal, "unknown kind of address (rfc2217:// or socket://)");
}

// Defaults name ports only where there are; a node two COMn reach shows once.
TEST_F(FakeDeviceTree, ListsAMappedNodeOnceAndNoUnsetDefault) {
  fs::create_directories(dev() / "pts");
  std::ofstream(dev() / "pts/3");
  std::array<ComMapping, 4> coms = {{{roots.dev + "/ttyS0", true},
                                     {roots.dev + "/pts/3", true},
                                     {roots.dev + "/ttyS2", false},
                                     {roots.dev + "/pts/../pts/3", true}}};
  std::vector<SerialPortEntry> ports = discover(coms);
  // Three ports with hardware plus pts/3 once: "pts/../pts/3" is another spelling of the same
  // node, so index 3 joins index 1. COM1 goes to the entry of ttyS0, and the default ttyS2 is not
  // shown.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[1].coms, (std::vector<ComRole>{{0, true}}));
  EXPECT_EQ(mappedNodes(ports),
            (std::vector<MappedNode>{
                {roots.dev + "/pts/3", NodeKind::PseudoTerminal, {{1, true}, {3, true}}}}));
}

struct KindCase {
  const char* name;
  NodeFacts node;
  NodeKind kind;
};

class NodeKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(NodeKinds, FollowTheNodesTypeAndMajor) {
  EXPECT_EQ(nodeKindOf(GetParam().node), GetParam().kind);
}

// Builds the facts of a node that is there, leaving the owner and permissions at their defaults,
// since the kind does not depend on them.
NodeFacts existing(bool characterDevice, unsigned major = 0) {
  NodeFacts node;
  node.exists = true;
  node.characterDevice = characterDevice;
  node.deviceMajor = major;
  return node;
}

// Majors 136 to 143 are the pseudo-terminals; both ends are tried, and 135 and 144 just outside
// them. The names become part of the test names, so they hold letters alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeKinds,
    ::testing::Values(KindCase{"missing", NodeFacts{}, NodeKind::Missing},
                      KindCase{"file", existing(false), NodeKind::NotCharacterDevice},
                      KindCase{"firstPty", existing(true, 136), NodeKind::PseudoTerminal},
                      KindCase{"lastPty", existing(true, 143), NodeKind::PseudoTerminal},
                      KindCase{"afterPty", existing(true, 144), NodeKind::NotSerialLine},
                      KindCase{"beforePty", existing(true, 135), NodeKind::NotSerialLine},
                      KindCase{"null", existing(true, 1), NodeKind::NotSerialLine}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

TEST(DeviceTreeWithoutDevices, ListsNothing) {
  TempDirectory empty;
  PosixDeviceTree tree;
  StubFacts facts;
  // Neither folder is created, so missing roots have to give an empty list and not an error.
  DeviceRoots roots{(empty.path() / "sys").string(), (empty.path() / "dev").string()};
  EXPECT_TRUE(discoverPorts(tree, facts, roots, {}).empty());
}

}  // namespace
}  // namespace kovran
