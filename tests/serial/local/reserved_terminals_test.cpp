/*
 * Checks which terminals are refused as a serial port: the program's own terminal and the system's
 * consoles. The decision is made from the device number, with a fake tty directory supplying the
 * list of active consoles and the number behind each name. The first tests ask terminalRefusal
 * directly; the last one goes through a whole attempt to take the port and checks that the
 * terminal's settings are unchanged.
 */
#include "serial/local/reserved_terminals.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/serial/port_take.h"
#include "support/serial/pty_pair.h"
#include "serial/local/device_node.h"
#include "support/temp_directory.h"

namespace kovran {
namespace {

namespace fs = std::filesystem;

// A /sys/class/tty whose console is written to tty0 and ttyS0, beside an adapter.
class ReservedTerminalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    attribute("console/active", "tty0 ttyS0\n");
    attribute("ttyS0/dev", "4:64\n");
    attribute("ttyUSB3/dev", "188:3\n");
  }
  // An existing file is overwritten, which lets a test replace the console list that SetUp wrote.
  void attribute(const std::string& name, const std::string& text) {
    fs::path path = sysfs.path() / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  DeviceRefusal refusalOf(dev_t device) const {
    return terminalRefusal(device, sysfs.path().string());
  }

  TempDirectory sysfs;
};

struct DeviceCase {
  unsigned deviceMajor;
  unsigned deviceMinor;
  DeviceRefusal refusal;
};

TEST_F(ReservedTerminalsTest, ControllingTerminalAndConsolesAreRefusedByDeviceNumber) {
  // On Linux 5:0 is /dev/tty, 5:1 is /dev/console and 4:0 to 4:63 are the virtual consoles. 4:64
  // is refused because the console list names ttyS0, whose dev file holds that number; its
  // neighbour 4:65 is not listed and stays free.
  const DeviceCase cases[] = {{5, 0, DeviceRefusal::OwnTerminal},
                              {5, 1, DeviceRefusal::SystemConsole},
                              {4, 0, DeviceRefusal::SystemConsole},
                              {4, 63, DeviceRefusal::SystemConsole},
                              {4, 64, DeviceRefusal::SystemConsole},
                              {4, 65, DeviceRefusal::None},
                              {188, 3, DeviceRefusal::None}};
  for (const DeviceCase& c : cases) {
    EXPECT_EQ(refusalOf(makedev(c.deviceMajor, c.deviceMinor)), c.refusal)
        << c.deviceMajor << ":" << c.deviceMinor;
  }
}

TEST_F(ReservedTerminalsTest, TheTerminalOfAStandardStreamIsThisProgramsOwn) {
  PtyPair pty;
  struct stat info {};
  ASSERT_EQ(::stat(pty.portPath().c_str(), &info), 0);
  // The same device is accepted first, so the later refusal can come only from standard input
  // pointing at it.
  EXPECT_EQ(refusalOf(info.st_rdev), DeviceRefusal::None);
  // O_NOCTTY keeps this open from making the pty the controlling terminal of the test program.
  int terminal = ::open(pty.portPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int savedInput = ::dup(STDIN_FILENO);
  ::dup2(terminal, STDIN_FILENO);
  // The answer is stored and checked only after standard input is restored, so the pty stands in
  // for it during this one call.
  DeviceRefusal asInput = refusalOf(info.st_rdev);
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  ::close(terminal);
  EXPECT_EQ(asInput, DeviceRefusal::OwnTerminal);
}

// The refusal comes before anything is done to the line: the terminal keeps its echo.
TEST_F(ReservedTerminalsTest, AConsoleNamedAsThePortIsRefusedAndLeftAsItWas) {
  PtyPair pty;
  struct stat info {};
  ASSERT_EQ(::stat(pty.portPath().c_str(), &info), 0);
  // The pty takes the place of ttyS0 in the console list, and its dev file gives the real device
  // number, by which it must be recognised.
  attribute("console/active", "tty0 " + ttyName(pty.portPath()) + "\n");
  attribute(ttyName(pty.portPath()) + "/dev",
            std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)));
  int terminal = ::open(pty.portPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios before {};
  ::tcgetattr(terminal, &before);
  // Both flags are switched on so that a change to raw mode would show up as a difference in
  // c_lflag.
  before.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &before), 0);

  PortRoots roots;
  roots.ttyClass = sysfs.path().string();
  std::optional<FailureDetail> detail = takeFailureDetail(pty.portPath(), roots);
  termios after {};
  ::tcgetattr(terminal, &after);
  ::close(terminal);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->refusal, DeviceRefusal::SystemConsole);
  EXPECT_EQ(detail->name, pty.portPath());
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

}  // namespace
}  // namespace kovran
