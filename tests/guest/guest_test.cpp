// kovran on the guest kernel's own 8250 and usb-serial drivers; the device is played from the
// host on QEMU's end of the line.
#include <gtest/gtest.h>

#include <termios.h>

#include <algorithm>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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
  // Types the name at the given prompt of the run and waits for the transfer to begin.
  void startSending(const std::string& name, std::size_t prompt) {
    ASSERT_TRUE(session->prompted(prompt, kBootLimit));
    std::size_t begun = session->terminal().count("Sending file");
    session->terminal().type(name + "\r");
    ASSERT_TRUE(session->terminal().waitForText("Sending file", begun + 1, kStepLimit));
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


TEST_F(GuestTest, UsbAdapterUnpluggedMidTransferFailsAtOnceIdlesAndWorksAgainWhenReplugged) {
  boot({"usb", false, 1});
  // QEMU plugs the adapter in only while this end of its line is open.
  device::SerialDeviceLine line(session->qemu().ptyPath("usbdata"));
  const std::string file = guestFiles()["LARGE.BIN"];
  ASSERT_TRUE(session->prompted(1, kBootLimit));
  session->terminal().type("COM2:\r");
  startSending("LARGE.BIN", 2);
  DeviceRun first = playDevice(line, asking(file.size(), 64), kTransferLimit);
  EXPECT_EQ(first.report.sha256, sha256(file));
  ASSERT_TRUE(session->terminal().waitForText("End of file reached", 1, kStepLimit));
  // The emulated adapter ignores its latency timer: only that the setting reaches the driver
  // and is put back can be seen.
  EXPECT_EQ(session->qemu().probeValue("usb.during.low_latency", kStepLimit), "1");
  EXPECT_EQ(session->qemu().probeValue("usb.after.low_latency", kStepLimit),
            session->qemu().probeValue("usb.before.low_latency", kStepLimit));
  EXPECT_EQ(session->qemu().probeValue("usb.before.low_latency", kStepLimit), "0");

  startSending("LARGE.BIN", 3);
  DeviceRun cut = playDevice(line, asking(20000, 64), kTransferLimit);
  EXPECT_EQ(cut.received, file.substr(0, 20000));
  session->qemu().monitor("device_del usbser");
  auto unplugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(session->terminal().waitForText("An error occured", 1, kStepLimit));
  auto noticed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - unplugged);
  std::cout << "error shown " << noticed.count() << " ms after the unplug\n";
  EXPECT_LE(noticed.count(), 1000);
  EXPECT_TRUE(session->prompted(4));
  EXPECT_EQ(session->qemu().probeValue("unplugged.kovran_running", kStepLimit), "1");
  std::optional<std::string> ticks = session->qemu().probeValue("unplugged.cpu_ticks", kStepLimit);
  ASSERT_TRUE(ticks);
  std::cout << "CPU while unplugged: " << *ticks << " ticks of 10 ms in 5 s\n";
  EXPECT_LE(std::stol(*ticks), 2);
  EXPECT_EQ(session->qemu().probeValue("unplugged.descriptors", kStepLimit), "0");

  // Requests that never reached the old adapter must not reach the new one.
  ::tcflush(line.fd(), TCIOFLUSH);
  session->qemu().monitor("device_add usb-serial,bus=xhci.0,chardev=usbdata,id=usbser");
  EXPECT_EQ(session->qemu().probeValue("replugged.node", kStepLimit), "/dev/ttyUSB0");
  collect(line.fd(), milliseconds(200));
  startSending("LARGE.BIN", 4);
  DeviceRun again = playDevice(line, asking(file.size(), 64), kTransferLimit);
  EXPECT_EQ(again.report.sha256, sha256(file));
  EXPECT_TRUE(session->terminal().waitForText("End of file reached", 2, kStepLimit));
  EXPECT_TRUE(session->endProgram());
}

// A station on the adapter: the host takes it out and puts it back between two passes, the
// next board, and during the second, which the retry then sends again from its first byte.
TEST_F(GuestTest, AStationServesTheAdapterAgainWhenReplugged) {
  boot({"station", false, 1});
  device::SerialDeviceLine line(session->qemu().ptyPath("usbdata"));
  QemuGuest& qemu = session->qemu();
  const std::string file = guestFiles()["SMALL.BIN"];
  auto replug = [&] {
    qemu.monitor("device_del usbser");
    // Requests that never reached the old adapter must not reach the new one.
    ::tcflush(line.fd(), TCIOFLUSH);
    collect(line.fd(), milliseconds(200));
    qemu.monitor("device_add usb-serial,bus=xhci.0,chardev=usbdata,id=usbser");
  };
  ASSERT_EQ(qemu.probeValue("held.station", kBootLimit), "1");
  EXPECT_EQ(playDevice(line, asking(file.size(), 8), kTransferLimit).report.sha256, sha256(file));
  ASSERT_EQ(qemu.probeValue("station.pass.1", kStepLimit), "1");
  replug();
  DeviceRun cut = playDevice(line, asking(100, 8), kTransferLimit);
  EXPECT_EQ(cut.received, file.substr(0, 100));
  replug();
  EXPECT_EQ(playDevice(line, asking(file.size(), 8), kTransferLimit).report.sha256, sha256(file));
  ASSERT_EQ(qemu.probeValue("station.pass.2", kStepLimit), "1");
  EXPECT_EQ(qemu.probeValue("station.exit", kStepLimit), "143");
  // The records are shown after the exit, and the guest then powers off.
  EXPECT_TRUE(qemu.waitForExit(kStepLimit));
  std::string log = qemu.consoleLog();
  std::size_t first = log.find("KOVRAN-REPORT station ");
  std::size_t second = log.find("KOVRAN-REPORT station ", first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  std::string pass1 = log.substr(first, second - first);
  std::string pass2 = log.substr(second, log.find('\n', second) - second);
  for (const std::string* pass : {&pass1, &pass2}) {
    EXPECT_NE(pass->find("\"exit_status\":0,"), std::string::npos) << *pass;
    EXPECT_NE(pass->find("\"sha256\":\"" + sha256(file) + "\""), std::string::npos) << *pass;
    EXPECT_NE(pass->find("\"usb_vendor\":"), std::string::npos) << *pass;
  }
  EXPECT_NE(pass1.find("\"attempts\":1,"), std::string::npos) << pass1;
  EXPECT_NE(pass2.find("\"attempts\":2,"), std::string::npos) << pass2;
}

TEST_F(GuestTest, BreakFromTheDeviceEndsTheTransferAndNothingMoreIsSent) {
  boot({"plain", true});
  TelnetLine line(session->qemu().dataSocket().string());
  const std::string file = guestFiles()["PLAIN.BIN"];
  startSending("PLAIN.BIN", 1);
  DeviceRun before = playDevice(line, asking(3000, 16), kTransferLimit);
  EXPECT_EQ(before.received, file.substr(0, 3000));
  // Its own write after a pause, or QEMU would let the break overtake the last requests.
  std::this_thread::sleep_for(milliseconds(200));
  line.sendBreak();
  ASSERT_TRUE(session->terminal().waitForText("An error occured", 1, kStepLimit));
  EXPECT_TRUE(session->prompted(2));
  EXPECT_EQ(session->terminal().count("End of file reached"), 0u);
  ASSERT_TRUE(device::writeAll(line.fd(), std::string(50, '!')));
  EXPECT_EQ(collect(line.fd(), milliseconds(1500)), "");
  EXPECT_TRUE(session->endProgram());
}

// kovran at the prompt with COM1 on ser2net in the guest, which holds the 8250: the file
// arrives whole, and the lines kovran asks for reach the real UART. ser2net puts back the
// lines it found at its open as it lets the port go, so kovran's "off" shows only in the
// moments before that.
TEST_F(GuestTest, Ser2netOnTheUartCarriesTheFileAndKovransLineChangesReachTheRealUart) {
  boot({"ser2net", true, 0, false, true});
  QemuGuest& qemu = session->qemu();
  TelnetLine line(qemu.dataSocket().string());
  // A client that sends no line changes leaves no such moment.
  ASSERT_EQ(qemu.probeValue("plain.lowered", kBootLimit), "0") << "a check that could not fail";
  const std::string file = guestFiles()["PLAIN.BIN"];
  startSending("PLAIN.BIN", 1);
  device::DeviceSettings settings = asking(file.size(), 8);
  settings.rateBytesPerSecond = 4000;  // slow enough that the probe sees the transfer under way
  EXPECT_EQ(playDevice(line, settings, kTransferLimit).received, file);
  ASSERT_TRUE(session->terminal().waitForText("End of file reached", 1, kStepLimit));
  const PortStateCase cases[] = {{"before.dtr", "0"},     {"before.rts", "0"},
                                 {"during.seen", "1"},    {"during.dtr", "1"},
                                 {"during.rts", "1"},     {"after.lowered", "1"},
                                 {"after.released", "1"}};
  for (const PortStateCase& c : cases) {
    EXPECT_EQ(qemu.probeValue(c.name, kStepLimit).value_or("(none)"), c.expected) << c.name;
  }
  EXPECT_TRUE(session->prompted(2));
  EXPECT_TRUE(collect(line.fd(), milliseconds(300)).empty()) << "bytes after the end of the file";
  EXPECT_TRUE(session->endProgram());
  EXPECT_NE(qemu.consoleLog().find("KOVRAN-GUEST kovran-exit=0"), std::string::npos);
}

// The first open after boot finds the driver's default line, which echoes. A device that
// sends requests all the time, from before the port opens, must get the file's bytes in order,
// and nothing else once kovran has the port. The driver echoes inside open() itself when the
// emulated UART floods in what waited, so the count is printed, not required to be 0; the
// order of the calls that makes the window as short as it can be is checked by the next test.
TEST_F(GuestTest, RequestsSentBeforeTheFirstOpenGetTheFileAndNoLaterEcho) {
  boot({"plain"});
  device::SerialDeviceLine line(session->qemu().ptyPath("data"));
  const std::string file = guestFiles()["PLAIN.BIN"];
  RequestFlood flood(line.fd());
  ASSERT_TRUE(session->prompted(1, kBootLimit));
  flood.run(milliseconds(1000));
  session->terminal().type("PLAIN.BIN\r");
  std::string received = flood.runUntilQuiet(file.size(), kTransferLimit);
  std::size_t echoed = received.find_first_not_of('!');
  if (echoed == std::string::npos) echoed = received.size();
  std::cout << "requests echoed back: " << std::count(received.begin(), received.end(), '!')
            << " (requests sent: " << flood.sent() << ")\n";
  EXPECT_EQ(received.substr(echoed), file) << "bytes after the first answer that are not the file's";
  EXPECT_TRUE(session->terminal().waitForText("End of file reached", 1, kStepLimit));
  EXPECT_TRUE(session->endProgram());
}

// A port's line of a many-port run's report file, as the guest printed it.
std::string reportLineOf(const std::string& console, const std::string& run,
                         const std::string& port) {
  std::istringstream lines(console);
  std::string line;
  const std::string marker = "KOVRAN-REPORT " + run + " ";
  while (std::getline(lines, line)) {
    if (line.rfind(marker, 0) == 0 && line.find("\"port\":\"" + port + "\"") != std::string::npos) {
      return line.substr(marker.size());
    }
  }
  return "";
}

// The number after "key": in a report line; -1 when there is none.
double reportNumber(const std::string& line, const std::string& key) {
  std::size_t at = line.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size() + 3);
}

struct GangPort {
  std::string label;  // QEMU's pty for the device's end
  std::string node;   // the port kovran is given
};

// Both 8250 data lines and both adapters at once, each played by its own device. The first
// run sends both files to all four; in the second, the adapter on USB port 2 is unplugged
// mid-transfer and only its port fails, with a hang-up.
TEST_F(GuestTest, TwoUartsAndTwoUsbAdaptersEachGetEveryFileAndAnUnpluggedOneFailsAlone) {
  boot({"gang", false, 2, true});
  QemuGuest& qemu = session->qemu();
  const std::string files = guestFiles()["ALL.BIN"] + guestFiles()["SMALL.BIN"];
  constexpr std::size_t kCut = 3;  // the adapter on USB port 2, QEMU's usbser2
  constexpr std::size_t kCutAt = 8000;
  // QEMU plugs each adapter in only while the host end of its line is open.
  std::vector<GangPort> ports = {{"data", "/dev/ttyS1"}, {"data2", "/dev/ttyS2"},
                                 {"usbdata", ""}, {"usbdata2", ""}};
  std::vector<std::unique_ptr<device::SerialDeviceLine>> lines;
  for (const GangPort& port : ports) {
    lines.push_back(std::make_unique<device::SerialDeviceLine>(qemu.ptyPath(port.label)));
  }
  for (const char* node : {"ttyUSB0", "ttyUSB1"}) {
    std::string usbPort = qemu.probeValue("usb-port." + std::string(node), kBootLimit).value_or("");
    if (usbPort == "1-1" || usbPort == "1-2") {
      ports[usbPort == "1-1" ? 2 : 3].node = "/dev/" + std::string(node);
    }
  }
  ASSERT_FALSE(ports[2].node.empty() || ports[3].node.empty())
      << "no adapter on USB port 1-1 or 1-2";
  device::DeviceSettings settings = asking(files.size(), 64);
  // Asked only once kovran holds every port; a request its open drops is asked again.
  settings.retryMs = 2000;

  for (const std::string run : {"whole", "unplug"}) {
    SCOPED_TRACE(run);
    ASSERT_EQ(qemu.probeValue("held." + run, kBootLimit), "1");
    bool unplug = run == "unplug";
    std::vector<std::future<DeviceRun>> players;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      device::DeviceSettings own = settings;
      if (unplug && i == kCut) own.count = kCutAt;
      players.push_back(std::async(std::launch::async, [&line = *lines[i], own] {
        return playDevice(line, own, kTransferLimit);
      }));
    }
    // The progress rows are read all along: a terminal that takes nothing would hold kovran up.
    auto readTerminalUntil = [&](const std::function<bool()>& condition, milliseconds limit) {
      return waitUntil([&] {
        session->terminal().output();
        return condition();
      }, limit);
    };
    auto ended = [&](std::size_t i) {
      return players[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    std::vector<DeviceRun> runs(players.size());
    if (unplug) {
      readTerminalUntil([&] { return ended(kCut); }, kTransferLimit);
      runs[kCut] = players[kCut].get();
      qemu.monitor("device_del usbser2");
    }
    for (std::size_t i = 0; i < players.size(); ++i) {
      if (!players[i].valid()) continue;
      readTerminalUntil([&] { return ended(i); }, kTransferLimit);
      runs[i] = players[i].get();
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
      EXPECT_EQ(runs[i].received, unplug && i == kCut ? files.substr(0, kCutAt) : files)
          << ports[i].node << " got " << runs[i].received.size() << " bytes";
    }
    const std::string exitLine = "KOVRAN-GUEST gang-exit." + run + "=";
    ASSERT_TRUE(readTerminalUntil(
        [&] { return qemu.consoleLog().find(exitLine) != std::string::npos; }, kStepLimit));
    const std::string console = qemu.consoleLog();
    EXPECT_NE(console.find(exitLine + (unplug ? "4" : "0")), std::string::npos);
    const std::string cutLine = reportLineOf(console, run, ports[kCut].node);
    for (std::size_t i = 0; i < ports.size(); ++i) {
      bool cut = unplug && i == kCut;
      std::string line = reportLineOf(console, run, ports[i].node);
      EXPECT_EQ(reportNumber(line, "exit_status"), cut ? 4 : 0) << ports[i].node << ": " << line;
      if (!cut) {
        EXPECT_EQ(reportNumber(line, "bytes_sent"), static_cast<double>(files.size())) << line;
      }
      // The UARTs take longer than the adapters: they must still have been sending.
      if (unplug && i < 2) {
        EXPECT_GT(reportNumber(line, "seconds"), reportNumber(cutLine, "seconds"))
            << "not unplugged mid-run: " << line;
      }
    }
  }
  EXPECT_TRUE(qemu.waitForExit(kStepLimit));
}

struct TracedCall {
  std::string name;  // the system call, or the ioctl's request
  std::string line;
};

// kovran's calls on the port's descriptor from its open on, as strace in the guest saw them.
std::vector<TracedCall> callsOnPort(const std::string& console, const std::string& device) {
  std::istringstream lines(console);
  std::string line;
  std::string fd;
  std::vector<TracedCall> calls;
  while (std::getline(lines, line)) {
    if (line.rfind("KOVRAN-TRACE ", 0) != 0) continue;
    line = line.substr(13);
    if (fd.empty()) {
      if (line.find("\"" + device + "\"") != std::string::npos && line.rfind("openat(", 0) == 0) {
        fd = line.substr(line.rfind("= ") + 2);
        fd = fd.substr(0, fd.find_first_not_of("0123456789"));
        calls.push_back({"open", line});
      }
      continue;
    }
    std::string name = line.substr(0, line.find('('));
    if (name == "ioctl") {
      std::size_t request = line.find(", ") + 2;
      name = line.substr(request, line.find_first_of(",)", request) - request);
      if (name.find("TCSETS") != std::string::npos) name = "TCSETS";
    }
    bool onPort = line.find("(" + fd + ",") != std::string::npos ||
                  line.find("(" + fd + ")") != std::string::npos;
    calls.push_back({onPort ? name : "other:" + name, line});
    if (name == "close" && onPort) break;
  }
  return calls;
}

// Only what came in is dropped: the output queue may hold what the last run wrote.
TEST_F(GuestTest, PortGoesRawRightAfterTheLockChecksThenDropsWhatCameIn) {
  boot({"trace"});
  device::SerialDeviceLine line(session->qemu().ptyPath("data"));
  const std::string file = guestFiles()["SMALL.BIN"];
  startSending("SMALL.BIN", 1);
  EXPECT_EQ(playDevice(line, asking(file.size(), 64), kTransferLimit).report.sha256, sha256(file));
  ASSERT_TRUE(session->prompted(2));
  ASSERT_TRUE(session->endProgram());
  const std::string console = session->qemu().consoleLog();
  std::vector<TracedCall> calls = callsOnPort(console, "/dev/ttyS0");
  // Reading the settings changes nothing (glibc reads them around each change).
  std::erase_if(calls, [](const TracedCall& call) { return call.name == "TCGETS"; });
  std::vector<std::string> names;
  for (const TracedCall& call : calls) names.push_back(call.name);
  // The stat checks what kind of file was opened.
  const std::vector<std::string> opening = {"open",     "newfstatat", "flock",
                                            "TIOCEXCL", "TCSETS",     "TCFLSH"};
  ASSERT_GE(names.size(), opening.size());
  ASSERT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), opening);
  const std::string& raw = calls[4].line;
  std::string localFlags = raw.substr(raw.find("c_lflag="));
  localFlags = localFlags.substr(0, localFlags.find(','));
  EXPECT_EQ(("|" + localFlags.substr(8) + "|").find("|ECHO|"), std::string::npos) << raw;
  EXPECT_EQ(localFlags.find("ICANON"), std::string::npos) << raw;
  EXPECT_NE(raw.find("CLOCAL"), std::string::npos) << raw;
  EXPECT_NE(calls[5].line.find(", TCIFLUSH)"), std::string::npos) << calls[5].line;
  // The locks on the device are taken before its node is opened, which raises its lines.
  std::size_t nameLock = console.find("/run/lock/LCK..ttyS0");
  EXPECT_LT(nameLock, console.find(calls[0].line)) << "no LCK..ttyS0 before the port's open";
}

// A batch run at 1200 and at 115200 baud on the 8250 and on the FTDI adapter: the driver holds
// the speed, framing and flow control asked while the file goes over byte for byte. 460800 is beyond the 8250's clock:
// its driver keeps the last speed, and the run fails the port saying so.
TEST_F(GuestTest, BatchRunsOnTheUartAndTheAdapterAtTheSpeedAskedAndAFasterOneIsRefused) {
  boot({"speeds", false, 1});
  device::SerialDeviceLine uart(session->qemu().ptyPath("data"));
  device::SerialDeviceLine adapter(session->qemu().ptyPath("usbdata"));
  const std::string file = guestFiles()["SMALL.BIN"];
  QemuGuest& qemu = session->qemu();
  struct Case {
    std::string port;
    device::Line& line;
    std::string speed;
    std::string framing;
  };
  for (const Case& c : {Case{"ttyS0", uart, "1200", "8N1"},
                        Case{"ttyS0", uart, "115200", "8E1 rtscts"},
                        Case{"ttyUSB0", adapter, "1200", "8N1"},
                        Case{"ttyUSB0", adapter, "115200", "8O2 rtscts"}}) {
    std::string run = c.port + "." + c.speed;
    EXPECT_EQ(qemu.probeValue(run + ".line", kBootLimit).value_or("(none)"),
              c.speed + " " + c.framing);
    DeviceRun played = playDevice(c.line, asking(file.size(), 8), kTransferLimit);
    EXPECT_EQ(played.report.sha256, sha256(file)) << run;
    EXPECT_EQ(qemu.probeValue(run + ".exit", kStepLimit).value_or("(none)"), "0") << run;
  }
  EXPECT_EQ(qemu.probeValue("ttyS0.460800.line", kStepLimit).value_or("(none)"), "115200 8N1");
  EXPECT_NE(session->terminal().output().find(
                "kovran: /dev/ttyS0: the driver set 115200 baud, not 460800"),
            std::string::npos);
  EXPECT_NE(qemu.consoleLog().find("KOVRAN-GUEST kovran-exit=3"), std::string::npos);
  EXPECT_TRUE(qemu.waitForExit(kStepLimit));
}

// The line a batch run asks for over RFC 2217 is the one ser2net sets on the real UART.
TEST_F(GuestTest, Ser2netSetsTheUartToTheSpeedAndFramingOfABatchRun) {
  boot({"ser2net-line", true, 0, false, true});
  QemuGuest& qemu = session->qemu();
  TelnetLine line(qemu.dataSocket().string());
  EXPECT_EQ(qemu.probeValue("ser2net.line", kBootLimit).value_or("(none)"), "115200 7E1");
  const std::string file = guestFiles()["PLAIN.BIN"];
  EXPECT_TRUE(playDevice(line, asking(file.size(), 8), kTransferLimit).received == file)
      << "the bytes differ";
  EXPECT_EQ(qemu.probeValue("ser2net.exit", kStepLimit).value_or("(none)"), "0");
  EXPECT_TRUE(qemu.waitForExit(kStepLimit));
}

// A user's run with no runtime folder lowers the adapter's latency only where it can keep a
// record: with the lock folder shared, the record it leaves when killed lets root's next run
// on the port put the flag back.
TEST_F(GuestTest, AKilledUsersRunLowersOnlyWithARecordWhichRootsNextRunPutsBack) {
  boot({"user-tuning", false, 1});
  device::SerialDeviceLine adapter(session->qemu().ptyPath("usbdata"));
  QemuGuest& qemu = session->qemu();
  const PortStateCase cases[] = {
      {"user.before.low_latency", "0"}, {"user.before.record", "0"},
      {"user.755.held", "1"},           {"user.755.lowered", "0"},
      {"user.755.record", "0"},         {"user.755.low_latency", "0"},
      {"user.1777.held", "1"},          {"user.1777.lowered", "1"},
      {"user.1777.record", "1"},        {"user.1777.low_latency", "1"},
      {"user.after.low_latency", "0"},  {"user.after.record", "0"}};
  for (const PortStateCase& c : cases) {
    EXPECT_EQ(qemu.probeValue(c.name, kBootLimit).value_or("(none)"), c.expected) << c.name;
  }
  EXPECT_TRUE(qemu.waitForExit(kStepLimit));
}

// SIGKILL leaves the receive trigger and the low-latency flag lowered; the next run on the
// port puts the recorded values back, so they are "8 and 0 again". While the first run holds
// the port, a second node made for the same device finds it in use, although root passes
// TIOCEXCL and the node has a flock of its own.
TEST_F(GuestTest, AKilledRunsTuningIsPutBackByTheNextAndASecondNodeFindsThePortInUse) {
  boot({"crash"});
  device::SerialDeviceLine line(session->qemu().ptyPath("data"));
  device::DeviceSettings settings = asking(guestFiles()["LARGE.BIN"].size(), 8);
  settings.rateBytesPerSecond = 2000;
  settings.quietMs = 5000;  // the device ends once the killed run has gone quiet
  playDevice(line, settings, kTransferLimit);
  QemuGuest& qemu = session->qemu();
  ASSERT_EQ(qemu.probeValue("crash.seen", kBootLimit), "1");
  std::string holder = qemu.probeValue("crash.holder", kStepLimit).value_or("?");
  const PortStateCase cases[] = {
      {"crash.before.trigger", "8"},     {"crash.before.low_latency", "0"},
      {"crash.before.record", "0"},      {"crash.during.trigger", "1"},
      {"crash.alias.exit", "3"},         {"crash.killed.trigger", "1"},
      {"crash.killed.low_latency", "1"}, {"crash.killed.record", "1"},
      {"crash.after.trigger", "8"},      {"crash.after.low_latency", "0"},
      {"crash.after.record", "0"}};
  for (const PortStateCase& c : cases) {
    EXPECT_EQ(qemu.probeValue(c.name, kStepLimit).value_or("(none)"), c.expected) << c.name;
  }
  EXPECT_EQ(qemu.probeValue("crash.alias.said", kStepLimit).value_or("(none)"),
            "kovran: /tmp/ttyS0-alias is in use by process " + holder + " (kovran)");
  EXPECT_TRUE(qemu.waitForExit(kStepLimit));
}

}  // namespace
}  // namespace kovran::guest
