/*
 * Runs SerialChannel over PosixSerialPorts against real device nodes: a pseudo-terminal whose far
 * end the test drives, and paths that must be refused. The KOVRAN_COM variables carry a path to
 * the port code, so a test sets one before the open and its fixture unsets it afterwards. The
 * environment belongs to the whole process, and a leftover value would redirect later tests.
 * Refusals and line failures are compared as the numbers failureNumber returns.
 */
#include "serial/posix_serial_port.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "common/failure.h"
#include "common/port.h"
#include "common/wait.h"
#include "pty_pair.h"
#include "serial/serial_channel.h"
#include "support/failure_number.h"

namespace kovran {
namespace {

// Up and down again, so 0xFF sits between other bytes.
std::string everyByteValueTwice() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  for (int value = 255; value >= 0; --value) bytes += static_cast<char>(value);
  return bytes;
}

// The channel over a real pseudo-terminal named as COM1.
class PtyChannelTest : public ::testing::Test {
 protected:
  // The members below are already built when SetUp runs, so the path takes effect only because it
  // is looked up later, at the open.
  void SetUp() override { ::setenv("KOVRAN_COM1", pty.portPath().c_str(), 1); }
  void TearDown() override { ::unsetenv("KOVRAN_COM1"); }
  void openTransfer() { channel.open(transferPortSpec(kFirstPort)); }

  // Destruction runs backwards through these members: the channel goes before the ports it was
  // built on, and both before the terminal.
  PtyPair pty;
  PosixSerialPorts ports;
  SerialChannel channel{ports};
};

TEST_F(PtyChannelTest, EveryByteValuePassesBothWaysUnchanged) {
  openTransfer();
  const std::string all = everyByteValueTwice();
  pty.send(all);
  std::string received;
  for (std::size_t i = 0; i < all.size(); ++i) received += static_cast<char>(channel.readByte());
  EXPECT_EQ(received, all);
  for (char byte : all) channel.writeByte(static_cast<std::uint8_t>(byte));
  EXPECT_EQ(pty.receive(all.size()), all);
}

TEST_F(PtyChannelTest, ThreeHundredWritesGiveExactlyThreeHundredBytes) {
  openTransfer();
  std::string written;
  for (int i = 0; i < 300; ++i) written += static_cast<char>('a' + i % 26);
  for (char byte : written) channel.writeByte(static_cast<std::uint8_t>(byte));
  channel.close();
  // The marker follows the written bytes, so a missing or surplus byte changes what is received
  // before it; the letters 'a' to 'z' can't be mistaken for '#'.
  pty.sendFromPort("#");
  EXPECT_EQ(pty.receiveUntil('#'), written);
}

TEST_F(PtyChannelTest, BytesSentBeforeOpenAreNeverDelivered) {
  pty.send("stale");
  // Without this check the stale bytes might still be on their way at the open, and the test would
  // prove nothing about discarding them.
  ASSERT_TRUE(pty.portHasInput());
  openTransfer();
  EXPECT_FALSE(channel.byteWaiting());
  pty.send("!");
  EXPECT_EQ(channel.readByte(), '!');
  EXPECT_FALSE(channel.byteWaiting());
}

TEST_F(PtyChannelTest, WaitHandleWakesForAnArrivingByte) {
  openTransfer();
  WaitHandle handle = channel.waitHandle();
  EXPECT_FALSE(waitUntilReady({&handle, 1}, 0));
  pty.send("!");
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  EXPECT_TRUE(channel.byteWaiting());
}

TEST_F(PtyChannelTest, HangUpDuringAReadFails57AndNothingWaitsAfterwards) {
  openTransfer();
  // readByte blocks this thread, so the hang-up comes from another; whether it lands before or
  // during the read, the result must be 57.
  std::thread device([&] { pty.hangUp(); });
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  device.join();
  WaitHandle handle = channel.waitHandle();
  // Ready with no byte to read: a loop that sleeps on the handle must wake and meet the failure in
  // readByte instead of sleeping on.
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  EXPECT_TRUE(channel.byteWaiting());
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  EXPECT_EQ(failureNumber([&] { channel.writeByte('x'); }), 57);
  channel.close();
  EXPECT_FALSE(channel.isOpen());
}

TEST_F(PtyChannelTest, ASecondOpenerOfThePortIsRefused) {
  openTransfer();
  SerialChannel sameProgram(ports);
  EXPECT_EQ(failureNumber([&] { sameProgram.open(transferPortSpec(kFirstPort)); }), 55);
  // The same ports object refuses with 55; a separate one, standing for another program, meets the
  // refusal as 68.
  PosixSerialPorts otherProgramsPorts;
  SerialChannel otherProgram(otherProgramsPorts);
  EXPECT_EQ(failureNumber([&] { otherProgram.open(transferPortSpec(kFirstPort)); }), 68);
  pty.send("!");
  EXPECT_EQ(channel.readByte(), '!');
  channel.close();
  otherProgram.open(transferPortSpec(kFirstPort));
  EXPECT_TRUE(otherProgram.isOpen());
}

TEST_F(PtyChannelTest, PortCanBeOpenedAgainAfterClose) {
  for (int transfer = 0; transfer < 3; ++transfer) {
    openTransfer();
    pty.send("!");
    EXPECT_EQ(channel.readByte(), '!');
    channel.writeByte('x');
    channel.close();
    // Received only after the close, so a byte written just before closing must not be lost.
    EXPECT_EQ(pty.receive(1), "x");
  }
}

struct PathCase {
  const char* environmentValue;  // nullptr: not set
  int index;
  std::string path;
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << (c.environmentValue ? c.environmentValue : "(unset)") << " COM" << c.index + 1;
}

class DevicePathTest : public ::testing::TestWithParam<PathCase> {
 protected:
  void TearDown() override { ::unsetenv("KOVRAN_COM2"); }
};

TEST_P(DevicePathTest, EnvironmentNamesTheDeviceElseTheStandardPort) {
  const PathCase& c = GetParam();
  if (c.environmentValue != nullptr) ::setenv("KOVRAN_COM2", c.environmentValue, 1);
  EXPECT_EQ(PosixSerialPorts::devicePath(c.index), c.path);
}

// An empty value counts as unset. Index 0 is COM1, so the variable set for COM2 must not affect it
// and /dev/ttyS0 comes back.
INSTANTIATE_TEST_SUITE_P(Paths, DevicePathTest,
                         ::testing::Values(PathCase{"/dev/ttyUSB0", 1, "/dev/ttyUSB0"},
                                           PathCase{"", 1, "/dev/ttyS1"},
                                           PathCase{nullptr, 1, "/dev/ttyS1"},
                                           PathCase{"/dev/ttyUSB0", 0, "/dev/ttyS0"},
                                           PathCase{nullptr, 3, "/dev/ttyS3"}));

// Names that must not be opened as a serial port.
class UnusableDeviceTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("KOVRAN_COM3"); }
  int openFailure(const std::string& path) {
    ::setenv("KOVRAN_COM3", path.c_str(), 1);
    PosixSerialPorts ports;
    SerialChannel channel(ports);
    return failureNumber([&] { channel.open(transferPortSpec("COM3:")); });
  }
};

TEST_F(UnusableDeviceTest, MissingFileOrNonTerminalFails68) {
  EXPECT_EQ(openFailure("/nonexistent/kovran-port"), 68);
  // /dev/null exists and can be opened, so here the refusal depends on it not being a terminal.
  EXPECT_EQ(openFailure("/dev/null"), 68);
}

TEST_F(UnusableDeviceTest, RegularFileIsNeitherOpenedNorWritten) {
  std::string path = ::testing::TempDir() + "kovran_not_a_port";
  { std::ofstream(path) << "keep"; }
  EXPECT_EQ(openFailure(path), 68);
  std::ifstream file(path);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kovran
