// kovran on the guest kernel's own 8250 and usb-serial drivers; the device is played from the
// host on QEMU's end of the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "guest_session.h"
#include "sim_device.h"

namespace kovran::guest {
namespace {

constexpr milliseconds kTransferLimit{90000};
constexpr std::size_t kMarkBlock = 1024;

std::string sha256(const std::string& bytes) {
  device::Sha256 digest;
  digest.update(std::string_view(bytes));
  return digest.hexDigest();
}

device::DeviceSettings asking(std::uint64_t count, int burst) {
  device::DeviceSettings settings;
  settings.count = count;
  settings.burst = burst;
  settings.quietMs = 0;
  settings.retryMs = 10000;  // emulation stalls; an early re-request would ask for a byte too many
  return settings;
}

// Marks printed by the transfer that began last.
std::size_t marksOfLastTransfer(const std::string& output) {
  std::size_t start = output.rfind("Sending file, press Esc to stop");
  std::size_t end = output.find("End of file reached", start);
  if (start == std::string::npos || end == std::string::npos) return 0;
  return static_cast<std::size_t>(std::count(output.begin() + static_cast<long>(start),
                                             output.begin() + static_cast<long>(end), '*'));
}

class GuestTest : public ::testing::Test {
 protected:
  void boot(BootOptions options) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    session = std::make_unique<GuestSession>(name, options);
  }
  void TearDown() override {
    if (HasFailure() && session) std::cerr << session->evidence();
  }
  void startSending(const std::string& name, std::size_t transfer) {
    ASSERT_TRUE(session->prompted(transfer, kBootLimit));
    session->terminal().type(name + "\r");
    ASSERT_TRUE(session->terminal().waitForText("Sending file", transfer, kStepLimit));
  }

  std::unique_ptr<GuestSession> session;
};

TEST_F(GuestTest, Com1IsTheUartAndTwentyKilobytesOfEveryValueArriveExactly) {
  boot({"plain"});
  device::SerialDeviceLine line(session->qemu().ptyPath("data"));
  const std::string file = guestFiles()["ALL.BIN"];
  startSending("ALL.BIN", 1);
  DeviceRun run = playDevice(line, asking(file.size(), 64), kTransferLimit);
  EXPECT_EQ(run.received.size(), file.size());
  EXPECT_EQ(run.report.sha256, sha256(file));
  ASSERT_TRUE(session->terminal().waitForText("End of file reached", 1, kStepLimit));
  EXPECT_EQ(marksOfLastTransfer(session->terminal().output()),
            (file.size() + kMarkBlock - 1) / kMarkBlock);
  EXPECT_TRUE(session->prompted(2));
  EXPECT_TRUE(collect(line.fd(), milliseconds(300)).empty()) << "bytes after the end of the file";
  EXPECT_TRUE(session->endProgram());
  EXPECT_NE(session->qemu().consoleLog().find("KOVRAN-GUEST kovran-exit=0"), std::string::npos);
}

struct PortStateCase {
  const char* name;
  const char* expected;  // "before": whatever the probe saw before kovran opened the port
};

TEST_F(GuestTest, PortIsHeldExclusivelyWithLinesOnAndGivenBackAsItWas) {
  boot({"port-state"});
  device::SerialDeviceLine line(session->qemu().ptyPath("data"));
  const std::string file = guestFiles()["ALL.BIN"];
  startSending("ALL.BIN", 1);
  // Slow enough that the probe sees the transfer under way.
  device::DeviceSettings settings = asking(file.size(), 8);
  settings.rateBytesPerSecond = 4000;
  DeviceRun run = playDevice(line, settings, kTransferLimit);
  EXPECT_EQ(run.report.sha256, sha256(file));
  ASSERT_TRUE(session->prompted(2));
  const PortStateCase cases[] = {
      {"during.seen", "1"},           {"during.second_open", "EBUSY"},
      {"during.lock", "held"},        {"during.dtr", "1"},
      {"during.rts", "1"},            {"during.low_latency", "1"},
      {"during.trigger", "1"},        {"after.descriptors", "0"},
      {"after.kovran_running", "1"},  {"after.dtr", "0"},
      {"after.rts", "0"},             {"after.low_latency", "before"},
      {"after.trigger", "before"}};
  for (const PortStateCase& c : cases) {
    std::string name = c.name;
    std::string expected = c.expected;
    if (expected == "before") {
      std::string item = name.substr(name.find('.'));
      expected = session->qemu().probeValue("before" + item, kStepLimit).value_or("(none)");
    }
    EXPECT_EQ(session->qemu().probeValue(name, kStepLimit).value_or("(none)"), expected) << name;
  }
  EXPECT_EQ(session->qemu().probeValue("before.trigger", kStepLimit).value_or(""), "8")
      << "the 8250's own level, which kovran must lower";
  EXPECT_TRUE(session->endProgram());
}

}  // namespace
}  // namespace kovran::guest
