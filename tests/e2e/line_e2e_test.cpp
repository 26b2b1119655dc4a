// build/kovran with the line options: the speed and framing the port is left at, read on the
// pty from the device's side, the file byte for byte, and the lines a port cannot take.
#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "kovran_session.h"
#include "started_run.h"
#include "ser2net_server.h"
#include "support/serial/line_read.h"
#include "support/temp_directory.h"

namespace kovran::e2e {
namespace {

class LineOptions : public ::testing::Test {
 protected:
  std::string file(const std::string& content) {
    std::string path = (directory_.path() / "fw.bin").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  RedirectedResult run(std::vector<std::string> args, const std::string& com1) {
    RedirectedOptions options;
    options.args = std::move(args);
    options.environment = withCom1(com1);
    return runRedirected(kKovran, options);
  }

  TempDirectory directory_;
};

TEST_F(LineOptions, TheFileGoesWholeOnTheLineAsked) {
  struct Case {
    std::vector<std::string> options;
    std::string lineAfter;
  };
  for (const Case& c : {Case{{}, "9600 8N1"},
                        Case{{"-b", "115200", "--framing", "8N2"}, "115200 8N2"},
                        Case{{"--baud=250000", "--flow=rtscts"}, "250000 8N1 rtscts"}}) {
    device::DeviceSettings settings;
    settings.quietMs = 1500;
    settings.burst = 4;
    BackgroundDevice device(settings);
    std::string content = randomBytes(3000, 7);
    std::vector<std::string> args = c.options;
    args.push_back(file(content));
    RedirectedResult result = run(args, device.path());
    expectStatus(result, 0);
    device.waitUntilDone();
    EXPECT_TRUE(device.received() == content) << "the bytes differ";
    EXPECT_EQ(ttyLineTextAt(device.path()), c.lineAfter);
  }
}

TEST_F(LineOptions, EveryPortOfAGangGetsTheLine) {
  device::DeviceSettings settings;
  settings.quietMs = 1500;
  settings.burst = 4;
  BackgroundDevice first(settings);
  BackgroundDevice second(settings);
  std::string content = randomBytes(1000, 5);
  RedirectedResult result = run({"-p", first.path(), "-p", second.path(), "-b", "250000",
                                 "--framing", "8N2", file(content)},
                                "");
  expectStatus(result, 0);
  for (BackgroundDevice* device : {&first, &second}) {
    device->waitUntilDone();
    EXPECT_TRUE(device->received() == content) << device->path() << ": the bytes differ";
    EXPECT_EQ(ttyLineTextAt(device->path()), "250000 8N2") << device->path();
  }
}

// A pty passes 8 bits and never parity, whatever it is asked: a driver's refusal, said as such.
TEST_F(LineOptions, AFramingTheDriverDidNotTakeFailsThePortWithTheReason) {
  SerialLine line;
  RedirectedResult result = run({"--framing", "7E1", file("never sent")}, line.path());
  expectStatus(result, 3);
  EXPECT_NE(result.errors.find("kovran: COM1: " + line.path() +
                               ": the driver does not take 7 data bits (it set 8)\n"),
            std::string::npos)
      << result.errors;
  EXPECT_EQ(line.received(), "");
}

TEST_F(LineOptions, ARawTcpPortTakesNoLineSettings) {
  for (const std::string& com1 : {std::string("socket://127.0.0.1:9"), std::string()}) {
    std::vector<std::string> args = {"-b", "115200", file("never sent")};
    if (com1.empty()) args.insert(args.begin(), {"-p", "socket://127.0.0.1:9"});
    RedirectedResult result = run(args, com1);
    expectStatus(result, 2);
    EXPECT_EQ(result.errors,
              "kovran: port 'socket://127.0.0.1:9' has no line settings; use rfc2217:// for "
              "--baud, --framing or --flow\nTry 'kovran --help' for more information.\n");
  }
}

// Asks for one byte at a time until the first comes: requests sent before the program has set
// up its line may be dropped.
bool firstAnswerCame(SerialLine& line) {
  for (int attempt = 0; attempt < 60; ++attempt) {
    line.sendRequests(1);
    if (line.waitForBytes(1)) return true;
  }
  return false;
}

bool exitedWith(ChildProcess& child, int code) {
  pollfd ended{child.exitFd(), POLLIN, 0};
  if (poll(&ended, 1, static_cast<int>(kDefaultTimeout.count())) != 1 || !child.hasExited()) {
    return false;
  }
  return child.status()->exited && child.status()->code == code;
}

// ser2net sets its own line from the program's RFC 2217 commands, read while the run goes on
// (ser2net puts its line back once the client has gone). A pty keeps 8 data bits without
// parity whatever ser2net asks, so of a framing only the stop bits show on it.
TEST_F(LineOptions, Rfc2217CarriesTheSpeedAndFramingToTheServersLine) {
  struct Case {
    std::string framing;
    std::string lineDuring;
  };
  for (const Case& c : {Case{"8N2", "115200 8N2"}, Case{"7E1", "115200 8N1"}}) {
    SCOPED_TRACE(c.framing);
    SerialLine line(std::chrono::milliseconds(300));
    Ser2netServer server(line.devicePath(), {.lineDefaults = "19200n81", .extraOptions = ""});
    ASSERT_TRUE(server.listening());
    std::string content = randomBytes(500, 11);
    ChildSetup setup;
    setup.program = kKovran;
    setup.args = {"-p", server.rfc2217Url(), "-b", "115200", "--framing", c.framing,
                  file(content)};
    setup.environment = withCom1("");
    ChildProcess child(setup);
    ASSERT_TRUE(firstAnswerCame(line));
    EXPECT_EQ(ttyLineTextAt(line.devicePath()), c.lineDuring);
    while (line.received().size() < content.size()) {
      std::size_t got = line.received().size();
      line.sendRequests(static_cast<int>(std::min<std::size_t>(8, content.size() - got)));
      ASSERT_TRUE(line.waitForBytes(std::min(got + 8, content.size())));
    }
    EXPECT_TRUE(exitedWith(child, 0));
    EXPECT_TRUE(line.received() == content) << "the bytes differ";
  }
}

}  // namespace
}  // namespace kovran::e2e
