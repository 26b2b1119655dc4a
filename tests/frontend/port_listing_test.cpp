#include "frontend/port_listing.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

TEST(PortListing, OneLinePerPortWithWhatIsKnown) {
  SerialPortEntry usb{"/dev/ttyUSB0", "usb-FTDI-if00-port0", "ftdi_sio", "0403", "6001",
                      "A5", true, "dialout", {{1, true}}};
  SerialPortEntry uart{"/dev/ttyS0", "", "serial", "", "", "", false, "dialout", {{0, false}}};
  SerialPortEntry shared{"/dev/ttyS1", "", "serial", "", "", "", true, "dialout",
                         {{1, false}, {2, true}}};
  SerialPortEntry other{"/dev/ttyAMA0", "", "", "", "", "", false, "tty", {}};
  EXPECT_EQ(portListing({usb, uart, shared, other}),
            "/dev/ttyUSB0: COM2 (KOVRAN_COM2), driver ftdi_sio, usb 0403:6001, serial A5, "
            "by-id usb-FTDI-if00-port0, read-write\n"
            "/dev/ttyS0: COM1 (default), driver serial, no read-write access (group dialout)\n"
            "/dev/ttyS1: COM2 (default), COM3 (KOVRAN_COM3), driver serial, read-write\n"
            "/dev/ttyAMA0: no COM port, no read-write access (group tty)\n");
}

TEST(PortListing, SaysSoWhenThereIsNone) {
  EXPECT_EQ(portListing({}), "no serial ports found\n");
}

}  // namespace
}  // namespace kovran
