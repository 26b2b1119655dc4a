/*
 * Runs the local serial port code against a real pseudo-terminal: one end is opened as COM1, the
 * other end plays the device on the line. Most tests go through a SerialChannel, which takes its
 * port from a PosixSerialPorts built on a table of device paths. Failures are compared by number,
 * and the line settings are read back through the pty's own handle rather than through the port.
 * The later tests leave the byte traffic aside: they cover which path a COM name stands for, which
 * paths are refused, and how the receive trigger is lowered and restored in a fake tty directory.
 */
#include "serial/local/posix_serial_port.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "common/failure.h"
#include "common/port.h"
#include "common/wait.h"
#include "support/serial/line_read.h"
#include "support/serial/port_take.h"
#include "support/serial/pty_pair.h"
#include "serial/serial_channel.h"
#include "support/failure_number.h"
#include "support/temp_directory.h"

namespace kovran {
namespace {

// Up and down again, so 0xFF sits between other bytes.
std::string everyByteValueTwice() {
  // The result is 512 bytes long, with 0xFF at positions 255 and 256. The counters are ints
  // because an 8-bit counter could never reach 256 or drop below 0 to end its loop.
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  for (int value = 255; value >= 0; --value) bytes += static_cast<char>(value);
  return bytes;
}

// The channel over a real pseudo-terminal named as COM1.
class PtyChannelTest : public ::testing::Test {
 protected:
  // Each test calls this itself, because some must queue input or choose line settings before the
  // port is opened.
  void openTransfer() { channel.open(transferPortSpec(kFirstPort)); }

  // The order of these members matters: ports needs the pty's path and channel refers to ports.
  // They are destroyed in reverse, so the channel goes before the ports and the pty it uses.
  PtyPair pty;
  PosixSerialPorts ports{com1As(pty.portPath())};
  SerialChannel channel{ports};
};

// The device's bytes are all queued first and then read one by one; the other direction writes one
// by one and collects the whole text at the end.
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
  // The text holds only a to z, so '#' can only be the end mark. It is put in after the close, so
  // an extra byte from the writes or from closing would show up in front of it.
  channel.close();
  pty.sendFromPort("#");
  EXPECT_EQ(pty.receiveUntil('#'), written);
}

TEST_F(PtyChannelTest, BytesSentBeforeOpenAreNeverDelivered) {
  pty.send("stale");
  // Without this check the test could pass simply because the stale bytes had not reached the port
  // yet.
  ASSERT_TRUE(pty.portHasInput());
  openTransfer();
  EXPECT_FALSE(channel.byteWaiting());
  // The fresh byte must be the first one read and the only one, so no stale byte may come before
  // or behind it.
  pty.send("!");
  EXPECT_EQ(channel.readByte(), '!');
  EXPECT_FALSE(channel.byteWaiting());
}

// The far side may read what one run wrote after the next run has opened the port. A pty
// keeps what the far side's own buffer has no room for in the queue an output flush empties,
// so the run writes more than that buffer holds.
TEST_F(PtyChannelTest, OutputTheFarSideHasNotReadSurvivesTheNextOpen) {
  constexpr std::size_t kFarSideBuffer = 4096;
  // The port is taken directly, not through the channel, because send reports how many bytes it
  // accepted.
  std::unique_ptr<SerialPort> port = ports.take(0);
  std::string written;
  for (int i = 0; i < 65536; ++i) written += static_cast<char>('a' + i % 26);
  std::size_t sent = 0;
  // Nobody reads the far side here, so the pty may fill up. The loop ends when a send accepts
  // nothing or all 65536 bytes are in; taken starts at 1 only to let the first round run.
  for (std::size_t taken = 1; taken > 0 && sent < written.size(); sent += taken) {
    taken = port->send(
        {reinterpret_cast<const std::uint8_t*>(written.data()) + sent, written.size() - sent});
  }
  // If no more than this were accepted, everything could sit in the far side's buffer, and an
  // output flush at the next open would go unnoticed.
  ASSERT_GT(sent, kFarSideBuffer);
  // The port must be let go before it can be taken again. The second take is the open under test,
  // and it must leave the unread output alone.
  port.reset();
  port = ports.take(0);
  port.reset();
  std::string received = pty.receive(sent);
  EXPECT_EQ(received.size(), sent);
  // Comparing inside EXPECT_TRUE makes a failure print the short message instead of both long
  // strings.
  EXPECT_TRUE(received == written.substr(0, sent)) << "the bytes differ";
}

TEST_F(PtyChannelTest, WaitHandleWakesForAnArrivingByte) {
  openTransfer();
  WaitHandle handle = channel.waitHandle();
  // A timeout of 0 only polls, which shows the handle is not ready before the byte is sent. The
  // later wait of 5000 is an upper limit for a byte that should arrive at once.
  EXPECT_FALSE(waitUntilReady({&handle, 1}, 0));
  pty.send("!");
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  EXPECT_TRUE(channel.byteWaiting());
}

TEST_F(PtyChannelTest, HangUpDuringAReadFails57AndNothingWaitsAfterwards) {
  openTransfer();
  // The hang-up may come before the read starts or while it is blocked; either way the read must
  // end with 57. The thread uses pty by reference, so it is joined before the test goes on.
  std::thread device([&] { pty.hangUp(); });
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  device.join();
  WaitHandle handle = channel.waitHandle();
  // After the hang-up the handle stays ready and a byte counts as waiting, though none will come.
  // A caller that waits for input is thus led into readByte, which reports the failure, instead of
  // sleeping for good.
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  EXPECT_TRUE(channel.byteWaiting());
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  EXPECT_EQ(failureNumber([&] { channel.writeByte('x'); }), 57);
  // Closing must still work on a line that is already dead.
  channel.close();
  EXPECT_FALSE(channel.isOpen());
}

TEST_F(PtyChannelTest, ASecondOpenerOfThePortIsRefused) {
  openTransfer();
  // The two refusals have different numbers. A second channel on the same PosixSerialPorts fails
  // with 55, while a separate PosixSerialPorts on the same device, which plays another program,
  // fails with 68.
  SerialChannel sameProgram(ports);
  EXPECT_EQ(failureNumber([&] { sameProgram.open(transferPortSpec(kFirstPort)); }), 55);
  PosixSerialPorts otherProgramsPorts(com1As(pty.portPath()));
  SerialChannel otherProgram(otherProgramsPorts);
  EXPECT_EQ(failureNumber([&] { otherProgram.open(transferPortSpec(kFirstPort)); }), 68);
  // The refused attempts must not have disturbed the first opener. Once it closes, the channel
  // that was refused with 68 can open the port.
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
    // The byte is collected only after the close, so closing must not throw away output that has
    // just been written.
    channel.close();
    EXPECT_EQ(pty.receive(1), "x");
  }
}

// In a refused case readBack is still checked: it is what the driver settled on, not what was
// asked. SevenBits asks for 7 data bits with even parity and leaves the pty at 115200 8N1.
struct LineCase {
  const char* name;
  std::optional<LineSettings> line;  // none: the option text's, as at the prompt
  const char* readBack;              // what the driver holds once the open is over
  const char* refusal;               // "": the open succeeds
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

// PtyChannelTest is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class PtyLineTest : public PtyChannelTest, public ::testing::WithParamInterface<LineCase> {
 protected:
  // Gives the note of the failure, or an empty string when the open succeeds. A wrong failure
  // number is reported, but the note is still returned for the caller to compare. Exceptions other
  // than Failure pass through.
  std::string openRefusal() {
    try {
      openTransfer();
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number(), 68);
      return failure.detail().note;
    }
    return {};
  }
};

// Read on the pty apart from the port's own code. A pty keeps any speed and the stop bits, but
// always passes 8 bits without parity: that is its refusal, and it must not pass as taken.
TEST_P(PtyLineTest, TheDriverHoldsTheLineAskedOrTheOpenSaysWhatItRefused) {
  const LineCase& c = GetParam();
  // The line must be chosen before the open, which is when it is applied. Without it the settings
  // come from the option text in transferPortSpec, here 9600 8N1.
  if (c.line) ports.useLine(*c.line);
  EXPECT_EQ(openRefusal(), c.refusal);
  EXPECT_EQ(ttyLineText(pty.portHandle()), c.readBack);
  EXPECT_EQ(channel.isOpen(), *c.refusal == '\0');
}

// LineSettings{115200} leaves the other fields at their defaults, which read back as 8N1.
// SevenBits also asks for even parity, yet its expected note names only the data bits.
INSTANTIATE_TEST_SUITE_P(
    Lines, PtyLineTest,
    ::testing::Values(
        LineCase{"PromptsOwn", std::nullopt, "9600 8N1", ""},
        LineCase{"Standard", LineSettings{115200}, "115200 8N1", ""},
        LineCase{"OffTheListTwoStopBits", LineSettings{250000, 8, Parity::None, StopBits::Long},
                 "250000 8N2", ""},
        LineCase{"MidiRate", LineSettings{31250}, "31250 8N1", ""},
        LineCase{"RtsCts",
                 LineSettings{1200, 8, Parity::None, StopBits::One, FlowControl::RtsCts},
                 "1200 8N1 rtscts", ""},
        LineCase{"SevenBits", LineSettings{115200, 7, Parity::Even, StopBits::One},
                 "115200 8N1", "the driver does not take 7 data bits (it set 8)"},
        LineCase{"Parity", LineSettings{57600, 8, Parity::Odd, StopBits::One}, "57600 8N1",
                 "the driver does not take odd parity"}),
    [](const auto& info) { return std::string(info.param.name); });

// The index counts from 0, so 1 stands for COM2, the one port whose variable these cases set.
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
  // The environment belongs to the whole process, so a value left behind would reach the cases
  // that expect the variable to be unset.
  void TearDown() override { ::unsetenv("KOVRAN_COM2"); }
};

TEST_P(DevicePathTest, EnvironmentNamesTheDeviceElseTheStandardPort) {
  const PathCase& c = GetParam();
  if (c.environmentValue != nullptr) ::setenv("KOVRAN_COM2", c.environmentValue, 1);
  EXPECT_EQ(comTableFromEnvironment()[static_cast<std::size_t>(c.index)], c.path);
}

// An empty value counts as not set and gives /dev/ttyS1. The case with index 0 shows that the
// variable for COM2 does not change the path of COM1.
INSTANTIATE_TEST_SUITE_P(Paths, DevicePathTest,
                         ::testing::Values(PathCase{"/dev/ttyUSB0", 1, "/dev/ttyUSB0"},
                                           PathCase{"", 1, "/dev/ttyS1"},
                                           PathCase{nullptr, 1, "/dev/ttyS1"},
                                           PathCase{"/dev/ttyUSB0", 0, "/dev/ttyS0"},
                                           PathCase{nullptr, 3, "/dev/ttyS3"}));

// Names that must not be opened as a serial port.
class UnusableDeviceTest : public ::testing::Test {
 protected:
  // Each call builds its own ports and channel, so one refused path cannot affect the next.
  int openFailure(const std::string& path) {
    PosixSerialPorts ports(com1As(path));
    SerialChannel channel(ports);
    return failureNumber([&] { channel.open(transferPortSpec(kFirstPort)); });
  }
};

TEST_F(UnusableDeviceTest, MissingFileOrNonTerminalFails68) {
  EXPECT_EQ(openFailure("/nonexistent/kovran-port"), 68);
  EXPECT_EQ(openFailure("/dev/null"), 68);
}

TEST_F(UnusableDeviceTest, RegularFileIsNeitherOpenedNorWritten) {
  // The stream on the next line lives only inside its braces, so the text is in the file before
  // the open is tried.
  std::string path = ::testing::TempDir() + "kovran_not_a_port";
  { std::ofstream(path) << "keep"; }
  EXPECT_EQ(openFailure(path), 68);
  std::ifstream file(path);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  std::remove(path.c_str());
}

// The receive trigger over a fake /sys/class/tty: the pty's tty name is the last part of its
// path, as ttyS0 is of /dev/ttyS0.
struct TriggerCase {
  const char* name;
  const char* levelBefore;  // nullptr: no attribute; "": a directory in its place
  bool throughLink;         // the port is named by a link to the device
  const char* levelWhileOpen;
};

void PrintTo(const TriggerCase& c, std::ostream* out) { *out << c.name; }

// SetUp builds the tty directory before the port is opened, in one of three forms: an attribute
// file holding a level, no attribute at all, or a directory where the file should be.
class ReceiveTriggerTest : public ::testing::TestWithParam<TriggerCase> {
 protected:
  void SetUp() override {
    const TriggerCase& c = GetParam();
    std::filesystem::path ttyDirectory =
        sysfs.path() / std::filesystem::path(pty.portPath()).filename();
    std::filesystem::create_directories(ttyDirectory);
    attribute = ttyDirectory / "rx_trig_bytes";
    // The null check must come first, because the empty string that asks for a directory is found
    // by reading the first character.
    if (c.levelBefore != nullptr && *c.levelBefore == '\0') {
      std::filesystem::create_directory(attribute);
    } else if (c.levelBefore != nullptr) {
      std::ofstream(attribute) << c.levelBefore;
    }
    portName = pty.portPath();
    if (c.throughLink) {
      // The link's own name matches no tty directory, so the attribute can be found only by
      // following the link to the device.
      portName = (sysfs.path() / "by-id-link").string();
      std::filesystem::create_symlink(pty.portPath(), portName);
    }
  }

  // Empty where there is no file to read.
  std::string level() const {
    // A missing attribute and a directory both read as empty here; the exists check at the end of
    // the test tells them apart.
    if (!std::filesystem::is_regular_file(attribute)) return "";
    std::ifstream file(attribute);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  PtyPair pty;
  TempDirectory sysfs;
  std::filesystem::path attribute;
  std::string portName;
};

TEST_P(ReceiveTriggerTest, LevelIsLoweredWhileOpenAndPutBackAfter) {
  const TriggerCase& c = GetParam();
  PortRoots roots;
  // All three roots lie in the test's own directory, so neither the real tty attributes nor the
  // system's lock and runtime folders are touched.
  roots.ttyClass = sysfs.path().string();
  roots.lockFolder = sysfs.path().string();
  roots.runtimeFolder = (sysfs.path() / "run").string();
  PosixSerialPorts ports(com1As(portName), roots);
  SerialChannel channel(ports);
  channel.open(transferPortSpec(kFirstPort));
  EXPECT_EQ(level(), c.levelWhileOpen);
  pty.send("!");
  EXPECT_EQ(channel.readByte(), '!');
  channel.close();
  // The text must come back exactly, line end included: "14\n" becomes "1\n" while open and is
  // "14\n" again after the close. Where there was no attribute, the open must not have created
  // one.
  EXPECT_EQ(level(), c.levelBefore == nullptr ? "" : c.levelBefore);
  EXPECT_EQ(std::filesystem::exists(attribute), c.levelBefore != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Levels, ReceiveTriggerTest,
                         ::testing::Values(TriggerCase{"EightBytes", "8\n", false, "1\n"},
                                           TriggerCase{"FourteenBytesThroughALink", "14\n", true,
                                                       "1\n"},
                                           TriggerCase{"AlreadyOneByte", "1\n", false, "1\n"},
                                           TriggerCase{"NoAttribute", nullptr, false, ""},
                                           TriggerCase{"AttributeNotAFile", "", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovran
