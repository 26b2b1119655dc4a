// build/kovran with the line options: the speed and framing the port is left at, read on the
// pty from the device's side, the file byte for byte, and the lines a port cannot take.
#include <filesystem>
#include <fstream>

#include "kovran_session.h"
#include "started_run.h"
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

}  // namespace
}  // namespace kovran::e2e
