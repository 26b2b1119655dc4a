/*
 * Checks the text and JSON listings of serial ports word for word. The tests build entries by
 * hand, each a node name, the COM numbers mapped to it and facts about who may open it, then add
 * details such as driver, USB numbers or lock holder. The entries go with a user name to
 * portListing or portListingJson, and the whole returned string is compared, so a changed comma or
 * line end fails a test. No device is opened, and the tests share no state.
 */
#include "frontend/port_listing.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

// The fifth value decides what the listing says of access: this one yields "read-write", while
// groupMayOpen("dialout") differs from it in that value alone and yields the advice about the
// group.
NodeFacts readWrite() { return {true, "root", "dialout", true, true, true, 4}; }
NodeFacts groupMayOpen(const Text& group) { return {true, "root", group, true, false, true, 4}; }
// The fourth value, groupMayReadWrite, is false here, so the listing names the owner as the one
// who may open the device and suggests no group to join.
NodeFacts ownerMayOpen(const Text& owner) { return {true, owner, owner, false, false, true, 136}; }

// COM numbers in coms count from 0, so {1, true} is shown as COM2. The flag tells whether the
// environment set the mapping: true names the variable, KOVRAN_COM2, and false prints "default".
SerialPortEntry entry(const Text& node, std::vector<ComRole> coms, NodeFacts access,
                      NodeKind kind = NodeKind::SerialPort) {
  SerialPortEntry port;
  port.node = node;
  port.kind = kind;
  port.coms = std::move(coms);
  port.access = access;
  return port;
}

TEST(PortListing, OneLinePerPortWithWhatIsKnown) {
  // The four ports cover the forms of the COM part and of the access part: one mapping, a default
  // one, two on the same node, and none, which must read "no COM port" rather than vanish.
  SerialPortEntry usb = entry("/dev/ttyUSB0", {{1, true}}, readWrite());
  usb.byId = "usb-FTDI-if00-port0";
  usb.driver = "ftdi_sio";
  usb.usbVendor = "0403";
  usb.usbProduct = "6001";
  usb.usbSerial = "A5";
  SerialPortEntry uart = entry("/dev/ttyS0", {{0, false}}, groupMayOpen("dialout"));
  uart.driver = "serial";
  SerialPortEntry shared = entry("/dev/ttyS1", {{1, false}, {2, true}}, readWrite());
  shared.driver = "serial";
  SerialPortEntry other = entry("/dev/ttyAMA0", {}, ownerMayOpen("root"));
  // The user name passed in is needed only for advice: "ann" ends up in the usermod command for
  // /dev/ttyS0, whose group may open it while she may not.
  EXPECT_EQ(portListing({usb, uart, shared, other}, "ann"),
            "/dev/ttyUSB0: COM2 (KOVRAN_COM2), driver ftdi_sio, usb 0403:6001, serial A5, "
            "by-id usb-FTDI-if00-port0, read-write\n"
            "/dev/ttyS0: COM1 (default), driver serial, no read-write access: the device belongs "
            "to group dialout (sudo usermod -aG dialout ann, then log in again)\n"
            "/dev/ttyS1: COM2 (default), COM3 (KOVRAN_COM3), driver serial, read-write\n"
            "/dev/ttyAMA0: no COM port, no read-write access: only root may open the device\n");
}

// Where the COMn set in the environment point when it is not at a port: with only these, no
// serial port was found, and only a pseudo-terminal could be opened.
TEST(PortListing, SaysWhatEachOtherMappedNodeIs) {
  // The heading "no serial ports found" comes first because no entry has the kind SerialPort; the
  // mapped nodes are still listed below it. The first terminal belongs to ann and the listing is
  // for bob, hence the owner's name in its access part.
  EXPECT_EQ(portListing({entry("/dev/pts/3", {{0, true}, {3, true}}, ownerMayOpen("ann"),
                               NodeKind::PseudoTerminal),
                         entry("/dev/pts/4", {{1, true}}, readWrite(), NodeKind::PseudoTerminal),
                         entry("/dev/nonexistent", {{2, true}}, {}, NodeKind::Missing)},
                        "bob"),
            "no serial ports found\n"
            "/dev/pts/3: COM1 (KOVRAN_COM1), COM4 (KOVRAN_COM4), a pseudo-terminal, no "
            "read-write access: only ann may open the device\n"
            "/dev/pts/4: COM2 (KOVRAN_COM2), a pseudo-terminal, read-write\n"
            "/dev/nonexistent: COM3 (KOVRAN_COM3), missing\n");
  // Both nodes carry access facts that would produce group advice for a serial port. For these
  // kinds the line must end at what the node is, since access to it would not make it usable as a
  // port.
  EXPECT_EQ(
      portListing({entry("/tmp/x", {{0, true}}, groupMayOpen("disk"), NodeKind::NotCharacterDevice),
                   entry("/dev/null", {{1, true}}, groupMayOpen("root"), NodeKind::NotSerialLine)},
                  "bob"),
      "no serial ports found\n"
      "/tmp/x: COM1 (KOVRAN_COM1), not a character device\n"
      "/dev/null: COM2 (KOVRAN_COM2), not a serial line\n");
  EXPECT_EQ(
      portListing({entry("rfc2217://box:7000", {{0, true}}, {}, NodeKind::ServerAddress)}, "bob"),
      "no serial ports found\n"
      "rfc2217://box:7000: COM1 (KOVRAN_COM1), a serial device server\n");
  SerialPortEntry unusable = entry("socket://box", {{1, true}}, {}, NodeKind::UnusableName);
  // The reason is free text carried by the entry and is printed after "not a port name: ".
  unusable.refusal = "no port after the host (HOST:PORT)";
  EXPECT_EQ(portListing({unusable}, "bob"),
            "no serial ports found\n"
            "socket://box: COM2 (KOVRAN_COM2), not a port name: no port after the host "
            "(HOST:PORT)\n");
}

// A terminal the program refuses is not offered as read-write; a held line names its holder.
TEST(PortListing, MarksRefusedAndHeldLinesAndShowsTheByPathName) {
  // Access is read-write on purpose: the expected line says "refused" and leaves the access part
  // out, so a refusal must win over the permissions.
  SerialPortEntry console = entry("/dev/ttyS0", {{0, false}}, readWrite());
  console.refused = DeviceRefusal::SystemConsole;
  SerialPortEntry own = entry("/dev/ttyS1", {}, readWrite());
  own.refused = DeviceRefusal::OwnTerminal;
  SerialPortEntry held = entry("/dev/ttyUSB0", {{1, true}}, readWrite());
  held.byPath = "pci-0000:00:14.0-usb-0:2:1.0-port0";
  held.holder = LockHolder{4321, "minicom"};
  SerialPortEntry hidden = entry("/dev/pts/7", {{2, true}}, readWrite(), NodeKind::PseudoTerminal);
  // With an empty command name the holder is shown by its process number alone, without empty
  // parentheses: "process 99" against "process 4321 (minicom)".
  hidden.holder = LockHolder{99, ""};
  EXPECT_EQ(portListing({console, own, held, hidden}, "ann"),
            "/dev/ttyS0: COM1 (default), the system console, refused\n"
            "/dev/ttyS1: no COM port, your own terminal, refused\n"
            "/dev/ttyUSB0: COM2 (KOVRAN_COM2), by-path pci-0000:00:14.0-usb-0:2:1.0-port0, "
            "read-write, in use by process 4321 (minicom)\n"
            "/dev/pts/7: COM3 (KOVRAN_COM3), a pseudo-terminal, read-write, in use by process 99\n");
}

// Every field, null where nothing is known; names are JSON strings whatever they hold.
TEST(PortListingJson, OneArrayWithAnObjectPerPort) {
  SerialPortEntry usb = entry("/dev/ttyUSB0", {{0, true}, {2, false}}, groupMayOpen("dialout"));
  usb.driver = "ftdi_sio";
  // Vendor and product are set but the serial is not, so "usb" is an object with a null "serial".
  // The console below has no USB numbers at all, and there "usb" itself is null.
  usb.usbVendor = "0403";
  usb.usbProduct = "6001";
  // The name holds two quotes and a backslash; each must come out with a backslash before it, or
  // the array would no longer parse.
  usb.byId = "usb-\"odd\"\\name";
  usb.holder = LockHolder{12, "cu"};
  SerialPortEntry console = entry("/dev/ttyS0", {}, readWrite());
  // Unlike the text line, the JSON keeps "access": "read-write" beside "refused": true, so a
  // program reading it gets both facts.
  console.refused = DeviceRefusal::SystemConsole;
  SerialPortEntry server = entry("socket://box", {{1, true}}, {}, NodeKind::UnusableName);
  // The refused field is left alone here: the kind UnusableName with its reason must by itself
  // give "refused": true and the "refusal" text.
  server.refusal = "no port after the host (HOST:PORT)";
  EXPECT_EQ(
      portListingJson({usb, console, server}, "ann"),
      "[\n"
      "  {\"node\": \"/dev/ttyUSB0\", \"kind\": \"serial_port\", \"coms\": [{\"name\": \"COM1\", "
      "\"set_by\": \"KOVRAN_COM1\"}, {\"name\": \"COM3\", \"set_by\": \"default\"}], \"driver\": "
      "\"ftdi_sio\", \"usb\": {\"vendor\": \"0403\", \"product\": \"6001\", \"serial\": null}, "
      "\"by_id\": \"usb-\\\"odd\\\"\\\\name\", \"by_path\": null, \"access\": \"no read-write "
      "access\", \"advice\": \"the device belongs to group dialout (sudo usermod -aG dialout ann, "
      "then log in again)\", \"refused\": false, \"refusal\": null, \"holder\": {\"pid\": 12, "
      "\"command\": \"cu\"}},\n"
      "  {\"node\": \"/dev/ttyS0\", \"kind\": \"serial_port\", \"coms\": [], \"driver\": null, "
      "\"usb\": null, \"by_id\": null, \"by_path\": null, \"access\": \"read-write\", \"advice\": "
      "null, \"refused\": true, \"refusal\": \"the system console\", \"holder\": null},\n"
      "  {\"node\": \"socket://box\", \"kind\": \"unusable_name\", \"coms\": [{\"name\": \"COM2\", "
      "\"set_by\": \"KOVRAN_COM2\"}], \"driver\": null, \"usb\": null, \"by_id\": null, "
      "\"by_path\": null, \"access\": null, \"advice\": null, \"refused\": true, \"refusal\": \"no "
      "port after the host (HOST:PORT)\", \"holder\": null}\n"
      "]\n");
  // No ports still gives a valid array, where the text listing gives a sentence.
  EXPECT_EQ(portListingJson({}, "ann"), "[]\n");
}

TEST(PortListing, NamesNoGroupOrOwnerItDoesNotKnow) {
  // Starts from a node that would earn group advice, then clears the group's right and both names.
  // What remains is the bare "no read-write access", with no sentence built around an empty name.
  NodeFacts unknown = groupMayOpen("");
  unknown.groupMayReadWrite = false;
  unknown.ownerUser = "";
  EXPECT_EQ(portListing({entry("/dev/ttyS0", {{0, false}}, unknown)}, "ann"),
            "/dev/ttyS0: COM1 (default), no read-write access\n");
}

TEST(PortListing, SaysSoWhenThereIsNone) {
  EXPECT_EQ(portListing({}, "ann"), "no serial ports found\n");
}

}  // namespace
}  // namespace kovran
