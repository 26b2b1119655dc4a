/*
 * Checks the text that lists serial ports, their COM names, hardware details and access rights.
 * Each test builds entries by hand through small helpers, passes them with a user name to
 * portListing and compares the complete output, so wording, order and line ends are all pinned. No
 * device is opened: access is judged from the facts stored in each entry.
 */
#include "frontend/port_listing.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

// These three makers differ in the fourth and fifth flags. With the fifth set the listing says
// read-write; with it clear, the fourth chooses between advice to join the group and naming the
// one user who may open the device.
NodeFacts readWrite() { return {true, "root", "dialout", true, true, true, 4}; }
NodeFacts groupMayOpen(const Text& group) { return {true, "root", group, true, false, true, 4}; }
NodeFacts ownerMayOpen(const Text& owner) { return {true, owner, owner, false, false, true, 136}; }

// Leaves driver, USB and by-id details unset; a detail that is not set is left out of the line
// altogether.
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
  // A role counts from 0, so {1, true} reads COM2. True means the name was set through the
  // environment and prints the variable; false prints "default".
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
  // The user name passed in serves only the group advice, where it completes the usermod command.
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
  // Access is reported for a pseudo-terminal as for a port, but not for a missing node. The
  // opening line appears although nodes follow, because none of them is a serial port.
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
  // Both entries carry group access facts, yet the lines stop at what the node is: rights do not
  // matter on something that cannot serve as a port.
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
  // The refusal is printed after "not a port name:", so it must read as the rest of that sentence.
  unusable.refusal = "no port after the host (HOST:PORT)";
  EXPECT_EQ(portListing({unusable}, "bob"),
            "no serial ports found\n"
            "socket://box: COM2 (KOVRAN_COM2), not a port name: no port after the host "
            "(HOST:PORT)\n");
}

TEST(PortListing, NamesNoGroupOrOwnerItDoesNotKnow) {
  NodeFacts unknown = groupMayOpen("");
  // With the group flag cleared and the owner empty, neither explanation can be given, and the
  // line ends after the bare fact.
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
