// build/kovran's standard streams: started without them, the program keeps the serial line to
// the file's bytes; the reports show a file name's control characters escaped, and the size
// of a file under /sys only where it is known.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "started_run.h"
#include "support/temp_directory.h"

namespace kovran::e2e {
namespace {

namespace fs = std::filesystem;

// Bytes a terminal would act on, other than the line feed that ends each line.
std::string rawControls(const std::string& text) {
  std::string found;
  for (std::size_t index = 0; index < text.size(); ++index) {
    auto byte = static_cast<unsigned char>(text[index]);
    bool c1 = byte == 0xC2 && index + 1 < text.size() &&
              (static_cast<unsigned char>(text[index + 1]) & 0xE0) == 0x80;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) found += text[index];
  }
  return found;
}

class Streams : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    std::string path = (directory_.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A batch run of one file to a device that ends once the line falls quiet.
  static RedirectedResult sendToDevice(BackgroundDevice& device, const std::string& path) {
    RedirectedOptions options;
    options.args = {path};
    options.environment = withCom1(device.path());
    RedirectedResult result = runRedirected(kKovran, options);
    expectStatus(result, 0);
    device.waitUntilDone();
    return result;
  }

  static device::DeviceSettings endingWhenQuiet() {
    device::DeviceSettings settings;
    settings.quietMs = 1500;
    return settings;
  }

  TempDirectory directory_;
};

TEST_F(Streams, StartedWithoutStandardStreamsTheDeviceGetsTheFileAndNothingMore) {
  BackgroundDevice device(endingWhenQuiet());
  std::string content = "firmware";
  RedirectedOptions options;
  options.args = {"--port", device.path(), "--timeout", "10", file("f.bin", content)};
  options.environment = withCom1("");
  options.standardStreamsClosed = true;
  RedirectedResult result = runRedirected(kKovran, options);
  expectStatus(result, 0);
  device.waitUntilDone();
  EXPECT_EQ(device.received(), content);
}

TEST_F(Streams, ABatchReportShowsTheControlCharactersOfANameEscaped) {
  BackgroundDevice device(endingWhenQuiet());
  std::string path = file("a\x1b[2J\nb\xc2\x9b" "1m.bin", "12345");
  RedirectedResult result = sendToDevice(device, path);
  EXPECT_EQ(device.received(), "12345");
  std::string shown = directory_.path().string() + "/a\\x1b[2J\\x0ab\\xc2\\x9b1m.bin";
  EXPECT_EQ(paceless(result.errors), shown + ": sending 5 bytes\n" + shown + ": 5 bytes sent\n");
  EXPECT_EQ(rawControls(result.errors), "");
}

// /sys gives its files the size of a page, whatever they hold.
TEST_F(Streams, AFileUnderSysIsSentWholeAndReportsOnlyTheBytesSent) {
  const std::string path = "/sys/devices/system/cpu/online";
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.empty()) GTEST_SKIP() << path << " cannot be read here";
  BackgroundDevice device(endingWhenQuiet());
  RedirectedResult result = sendToDevice(device, path);
  EXPECT_EQ(device.received(), content);
  EXPECT_EQ(paceless(result.errors),
            path + ": sending\n" + path + ": " + std::to_string(content.size()) +
                " bytes sent\n");
}

TEST_F(Streams, TheExplanationAtThePromptShowsAControlCharacterEscaped) {
  RedirectedOptions options;
  options.args = {"--explain"};
  options.environment = withCom1("");
  options.workingDirectory = directory_.path().string();
  options.input = "A\x01" "B.BIN\r\n";
  RedirectedResult result = runRedirected(kKovran, options);
  ASSERT_TRUE(result.status);
  EXPECT_NE(result.output.find("\r\nA\\x01B.BIN: the name rules refuse a control character\r\n"),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace kovran::e2e
