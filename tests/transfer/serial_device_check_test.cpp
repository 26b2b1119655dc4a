/*
 * Joins WordByteSource to a real SerialChannel over fake ports and a fake clock. checkOpen on a
 * COM name opens the port and gives it back before returning, while open refuses the same name
 * with 54 and leaves the port untouched.
 */
#include <gtest/gtest.h>

#include "byte_source_test_support.h"
#include "fake_file_system.h"
#include "serial/serial_channel.h"
#include "support/serial/fake_clock.h"
#include "support/serial/fake_serial_port.h"
#include "transfer/word_byte_source.h"

namespace kovran {
namespace {

// An open string other than the program's waits for DSR unless it says otherwise.
class SerialDeviceForm : public testing::Test {
 protected:
  // With DSR up on each line, an open succeeds unless a test takes something away.
  SerialDeviceForm() {
    for (int index = 0; index < SerialPorts::kCount; ++index) {
      ports_.line(index).modem.dataSetReady = true;
    }
  }

  FakeFileSystem files_;
  FakeClock clock_;
  FakeSerialPorts ports_{&clock_};
  SerialChannel channel_{ports_, clock_};
  WordByteSource source_{files_, channel_};
};

TEST_F(SerialDeviceForm, OpenCheckOpensThePortFromTheTypedLineAndClosesIt) {
  source_.checkOpen("COM2:1200,N,8,1");
  // Lines count from 0, so this is COM2.
  FakeLine& line = ports_.line(1);
  ASSERT_TRUE(line.lineSettings.has_value());
  EXPECT_EQ(line.lineSettings->speed, 1200);
  EXPECT_NE(line.lastEventIndex("given back"), std::string::npos);
  EXPECT_FALSE(channel_.isOpen());
  EXPECT_FALSE(line.taken);
  EXPECT_TRUE(line.sent.empty());
  EXPECT_TRUE(ports_.line(0).events.empty());
}

TEST_F(SerialDeviceForm, LowerCaseNameOpensTheFirstPortAndTheNextTransferMayUseIt) {
  source_.checkOpen("com1:");
  EXPECT_NE(ports_.line(0).lastEventIndex("given back"), std::string::npos);
  EXPECT_FALSE(ports_.line(0).taken);
  // A second open shows that the check left neither the channel nor the port taken.
  channel_.open(transferPortSpec(kFirstPort));
  EXPECT_TRUE(channel_.isOpen());
  channel_.close();
}

TEST_F(SerialDeviceForm, OpenCheckFailsAsThePortOpenFails) {
  ports_.line(0).present = false;
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("com1:"); }), 68);
  // DSR is still up here, so 64 comes from the string itself; with a good string and DSR down the
  // same port gives 24.
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("COM2:9600,X"); }), 64);
  ports_.line(1).modem.dataSetReady = false;
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("COM2:9600"); }), 24);
  EXPECT_FALSE(channel_.isOpen());
}

TEST_F(SerialDeviceForm, TransferOpenFailsWithoutTakingThePort) {
  EXPECT_EQ(failureNumber([&] { source_.open("com1:"); }), 54);
  EXPECT_TRUE(ports_.line(0).events.empty());
}

}  // namespace
}  // namespace kovran
