#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "common/version.h"
#include "device_options.h"
#include "redirected_run.h"
#include "sim_device.h"

namespace kovran::device {
namespace {

constexpr int kTimeoutMs = 20000;

TEST(DeviceCommandLineTest, ReadsEveryOption) {
  DeviceCommandLine line = parseCommandLine({"--count", "10", "--quiet-ms=0", "--rate", "960", "--burst=4",
                                             "--noise", "2", "--hangup-after", "7", "--retry-ms", "50",
                                             "--output", "out.bin", "--port=/dev/ttyUSB0"});
  ASSERT_EQ(line.error, "");
  EXPECT_EQ(line.settings.count, 10u);
  EXPECT_EQ(line.settings.quietMs, 0);
  EXPECT_EQ(line.settings.rateBytesPerSecond, 960);
  EXPECT_EQ(line.settings.burst, 4);
  EXPECT_EQ(line.settings.noise, 2);
  EXPECT_EQ(line.settings.hangupAfter, 7u);
  EXPECT_EQ(line.settings.retryMs, 50);
  EXPECT_EQ(line.output, "out.bin");
  EXPECT_EQ(line.port, "/dev/ttyUSB0");
  EXPECT_FALSE(line.help);
  EXPECT_FALSE(line.version);
}

TEST(DeviceCommandLineTest, DefaultsAskUntilTheLineIsQuiet) {
  DeviceCommandLine line = parseCommandLine({});
  EXPECT_EQ(line.error, "");
  EXPECT_FALSE(line.settings.count);
  EXPECT_GT(line.settings.quietMs, 0);
  EXPECT_EQ(line.settings.burst, 1);
  EXPECT_EQ(line.settings.rateBytesPerSecond, 0);
  EXPECT_TRUE(parseCommandLine({"--help"}).help);
  EXPECT_TRUE(parseCommandLine({"--version"}).version);
  EXPECT_TRUE(parseCommandLine({"-h"}).help);
  EXPECT_TRUE(parseCommandLine({"-V"}).version);
}

TEST(DeviceCommandLineTest, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The --noise number fits in 64 bits but not in an int, while "-1" fails on its sign for --count
  // and for --retry-ms too, as readSmallNumber reads through readNumber. An option with "=red" is
  // named in the message without its value.
  const Case cases[] = {
      {{"--count"}, "option '--count' requires an argument"},
      {{"--count", "ten"}, "invalid value 'ten' for option '--count'"},
      {{"--count", "-1"}, "invalid value '-1' for option '--count'"},
      {{"--burst", "0"}, "invalid value '0' for option '--burst'"},
      {{"--rate", "0"}, "invalid value '0' for option '--rate'"},
      {{"--retry-ms", "-1"}, "invalid value '-1' for option '--retry-ms'"},
      {{"--noise", "99999999999"}, "invalid value '99999999999' for option '--noise'"},
      {{"--output", ""}, "invalid value '' for option '--output'"},
      {{"--colour"}, "unrecognized option '--colour'"},
      {{"--colour=red"}, "unrecognized option '--colour'"},
      {{"file"}, "unexpected argument 'file'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseCommandLine(c.arguments).error, c.error) << c.arguments[0];
  }
}

// Plays the sender: answers each "!" with the next byte of data, as the program does.
struct SenderLog {
  std::size_t requests = 0;
  std::string otherBytes;
};

// Owns its descriptor and closes it in the destructor. An instance serves one run of data: sent_
// is the position in it and carries over from one serve call to the next.
class FakeSender {
 public:
  explicit FakeSender(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ >= 0) makeRawLine(fd_);
  }
  ~FakeSender() { closePort(); }
  bool isOpen() const { return fd_ >= 0; }
  void closePort() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Serves until `count` bytes of data have gone out; false if the line stayed silent too long.
  bool serve(const std::string& data, std::size_t count) {
    // count is the total since construction, not a number for this call, and data must hold at
    // least that many bytes.
    while (sent_ < count) {
      pollfd readable{fd_, POLLIN, 0};
      if (poll(&readable, 1, kTimeoutMs) != 1) return false;
      char buffer[256];
      ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return false;
      for (ssize_t i = 0; i < got && sent_ < count; ++i) answer(buffer[i], data);
    }
    return true;
  }
  const SenderLog& log() const { return log_; }

 private:
  void answer(char byte, const std::string& data) {
    if (byte != '!') {
      log_.otherBytes += byte;
      return;
    }
    ++log_.requests;
    if (write(fd_, &data[sent_], 1) == 1) ++sent_;
  }

  int fd_;
  std::size_t sent_ = 0;
  SenderLog log_;
};

class MemorySink final : public ByteSink {
 public:
  void take(std::string_view bytes) override { bytes_ += bytes; }
  std::string bytes_;
};

std::string patternData(std::size_t size) {
  std::string data;
  // 131 is odd, so 256 steps in a row give all 256 byte values (7, 138, 13, ...), '!' and control
  // characters among them. A line not in raw mode would alter some.
  for (std::size_t i = 0; i < size; ++i) data += static_cast<char>((i * 131 + 7) % 256);
  return data;
}

// Uses the same Sha256 class as the device, so a match shows that the same bytes were digested in
// order, not that the algorithm is right.
std::string sha256Of(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.hexDigest();
}

class SimDeviceTest : public ::testing::Test {
 protected:
  std::future<DeviceReport> start(DeviceSettings settings) {
    // launch::async gives the device a thread of its own; a deferred run would not start until
    // get, with the test stuck serving a silent line. settings is copied because the lambda
    // outlives this call.
    return std::async(std::launch::async, [this, settings] {
      SimDevice device(pair_, settings, &sink_);
      return device.run(stop_);
    });
  }
  DeviceReport finish(std::future<DeviceReport>& running) {
    if (running.wait_for(std::chrono::milliseconds(kTimeoutMs)) != std::future_status::ready) {
      stop_.store(true);
      ADD_FAILURE() << "the device did not end by itself";
    }
    return running.get();
  }

  PtyPair pair_ = PtyPair::open();
  MemorySink sink_;
  std::atomic<bool> stop_{false};
};

struct PacingCase {
  int burst;
  int noise;
};

TEST_F(SimDeviceTest, AsksForEachByteAndKeepsWhatComes) {
  const PacingCase cases[] = {{1, 0}, {1, 3}, {8, 0}, {5, 2}};
  for (const PacingCase& c : cases) {
    PtyPair pair = PtyPair::open();
    MemorySink sink;
    DeviceSettings settings;
    settings.count = 300;
    settings.burst = c.burst;
    settings.noise = c.noise;
    auto running = std::async(std::launch::async, [&] { return SimDevice(pair, settings, &sink).run(stop_); });
    FakeSender sender(pair.senderPath());
    std::string data = patternData(300);
    ASSERT_TRUE(sender.serve(data, 300));
    DeviceReport report = running.get();
    EXPECT_EQ(sink.bytes_, data) << "burst " << c.burst << " noise " << c.noise;
    EXPECT_EQ(report.bytesReceived, 300u);
    EXPECT_EQ(report.sha256, sha256Of(data));
    EXPECT_EQ(sender.log().requests, report.requestsSent);
    EXPECT_EQ(sender.log().otherBytes.size(), report.noiseSent);
    EXPECT_EQ(report.noiseSent, report.requestsSent * static_cast<std::uint64_t>(c.noise));
    EXPECT_EQ(sender.log().otherBytes.find('!'), std::string::npos);
  }
}

// The sender discards what came before it opened the port, as the program does.
TEST_F(SimDeviceTest, AsksAgainWhenARequestWasLost) {
  DeviceSettings settings;
  settings.count = 3;
  settings.retryMs = 50;
  auto running = start(settings);
  FakeSender sender(pair_.senderPath());
  pollfd readable{sender.fd(), POLLIN, 0};
  // Waits for the first request to arrive before the flush; flushing an empty queue would lose
  // nothing and no retry would be needed.
  ASSERT_EQ(poll(&readable, 1, kTimeoutMs), 1);
  tcflush(sender.fd(), TCIFLUSH);
  ASSERT_TRUE(sender.serve("abc", 3));
  DeviceReport report = finish(running);
  EXPECT_EQ(sink_.bytes_, "abc");
  EXPECT_GE(report.reRequests, 1u);
}

TEST_F(SimDeviceTest, KeepsWorkingWhileTheSenderClosesAndReopens) {
  DeviceSettings settings;
  settings.count = 10;
  settings.retryMs = 50;
  auto running = start(settings);
  {
    // The scope closes this port. The pair's own slave descriptor keeps the master from reading
    // EIO until the second sender opens.
    FakeSender first(pair_.senderPath());
    ASSERT_TRUE(first.serve("01234", 5));
  }
  FakeSender second(pair_.senderPath());
  // Drops the request for the sixth byte that may be waiting already, so the retry after 50 ms has
  // to bring it back.
  tcflush(second.fd(), TCIFLUSH);
  ASSERT_TRUE(second.serve("56789", 5));
  finish(running);
  EXPECT_EQ(sink_.bytes_, "0123456789");
}

TEST_F(SimDeviceTest, EndsWhenTheLineFallsQuiet) {
  DeviceSettings settings;
  // Shorter than the default retry time of 500 ms, so the run ends before the unanswered sixth
  // request is repeated.
  settings.quietMs = 100;
  auto running = start(settings);
  FakeSender sender(pair_.senderPath());
  ASSERT_TRUE(sender.serve("quiet", 5));
  DeviceReport report = finish(running);
  EXPECT_EQ(report.bytesReceived, 5u);
  EXPECT_FALSE(report.hungUp);
}

TEST_F(SimDeviceTest, HangsUpAfterTheGivenBytes) {
  DeviceSettings settings;
  settings.hangupAfter = 4;
  auto running = start(settings);
  FakeSender sender(pair_.senderPath());
  ASSERT_TRUE(sender.serve("abcdefgh", 4));
  DeviceReport report = finish(running);
  EXPECT_TRUE(report.hungUp);
  EXPECT_EQ(report.bytesReceived, 4u);
  EXPECT_FALSE(pair_.isOpen());
  pollfd hungUp{sender.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&hungUp, 1, kTimeoutMs), 1);
  EXPECT_NE(hungUp.revents & (POLLHUP | POLLERR), 0);
}

// Only a lower bound on the time: a slow machine makes it longer, never shorter.
TEST_F(SimDeviceTest, RateSpacesTheRequests) {
  DeviceSettings settings;
  settings.count = 21;
  settings.rateBytesPerSecond = 200;
  auto begun = std::chrono::steady_clock::now();
  auto running = start(settings);
  FakeSender sender(pair_.senderPath());
  ASSERT_TRUE(sender.serve(patternData(21), 21));
  finish(running);
  // At 200 a second the interval is 5 ms. The first two requests may go together, as the rate slot
  // starts at 0, so the 21st waits for 19 intervals: 95 ms, not 100.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(95));
}

TEST_F(SimDeviceTest, StopsWhenAsked) {
  auto running = start(DeviceSettings{});
  // May come before the device's first look at the flag or during a wait; a wait is set to 200 ms
  // at most, so both end the run.
  stop_.store(true);
  DeviceReport report = finish(running);
  EXPECT_EQ(report.bytesReceived, 0u);
}

const std::string kDeviceProgram = std::string(KOVRAN_BINARY_DIR) + "/kovran-device";

TEST(DeviceProgramTest, AnswersHelpAndVersion) {
  const std::pair<const char*, std::string> cases[] = {
      {"--version", "kovran-device " + std::string(kovran::kVersion) + "\n" + kovran::kVersionNotice},
      {"-V", "kovran-device " + std::string(kovran::kVersion) + "\n" + kovran::kVersionNotice},
      {"--help", std::string(kUsage) + kovran::kBugReportLine},
      {"-h", std::string(kUsage) + kovran::kBugReportLine},
  };
  for (const auto& [option, expected] : cases) {
    e2e::RedirectedOptions options;
    options.args = {option};
    e2e::RedirectedResult result = e2e::runRedirected(kDeviceProgram, options);
    EXPECT_EQ(result.output, expected) << option;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
    ASSERT_TRUE(result.status) << option;
    EXPECT_TRUE(result.status->cleanExit()) << option;
  }
}

// A bad option gets the complaint and a pointer to the help, the way kovran answers one.
TEST(DeviceProgramTest, ABadOptionExitsTwoWithAHintNotTheUsage) {
  const std::pair<const char*, std::string> cases[] = {
      {"--bogus", "unrecognized option '--bogus'"},
      {"--count", "option '--count' requires an argument"},
  };
  for (const auto& [option, complaint] : cases) {
    e2e::RedirectedOptions options;
    options.args = {option};
    e2e::RedirectedResult result = e2e::runRedirected(kDeviceProgram, options);
    ASSERT_TRUE(result.status) << option;
    EXPECT_TRUE(result.status->exited) << option;
    EXPECT_EQ(result.status->code, 2) << option;
    EXPECT_EQ(result.errors, "kovran-device: " + complaint +
                                 "\nTry 'kovran-device --help' for more information.\n");
    EXPECT_EQ(result.output, "");
  }
}

// Fills the line from the given end until it takes no more. The kernel moves bytes on to the
// reading side's queue a little later, so it fills again until no room comes back.
void fillLine(int fd) {
  // A blocking write would sleep on the full line and not return EAGAIN.
  e2e::setNonBlocking(fd);
  const std::string filler(4096, 'x');
  pollfd room{fd, POLLOUT, 0};
  do {
    while (write(fd, filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  } while (poll(&room, 1, 100) == 1);
}

// 'S' once the program sleeps in the kernel, as it does only in its wait for the line.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The stat line reads like "12 (kovran-device) S 1". The name may hold spaces or parentheses, so
  // the last ')' is sought, and the state stands two characters on. An empty read, as for a
  // process already gone, gives '?'.
  std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

bool waitUntilSleeping(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (processState(pid) != 'S') {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads a byte at a time so that nothing after the newline is taken; the next call then starts
// with the next line. A timeout or end of file returns what came so far.
std::string readLineFrom(int fd) {
  std::string line;
  char byte = 0;
  pollfd readable{fd, POLLIN, 0};
  while (byte != '\n' && poll(&readable, 1, kTimeoutMs) == 1 && read(fd, &byte, 1) == 1) line += byte;
  return line;
}

// A sender that has given up leaves the line full: the device's next request finds no room,
// and a stop must still end it.
TEST(DeviceProgramTest, EndsOnASignalWhileTheLineIsFull) {
  for (int signal : {SIGTERM, SIGINT}) {
    PtyPair pair = PtyPair::open();
    // The roles are swapped here: the test keeps the master, which nobody reads, and the program
    // opens the slave by its path.
    int deviceEnd = open(pair.senderPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(deviceEnd, 0);
    makeRawLine(deviceEnd);
    fillLine(deviceEnd);
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    e2e::ChildSetup setup;
    setup.program = kDeviceProgram;
    // A request is 3000 noise bytes and one '!', which finds no room on the full line and stays
    // queued.
    setup.args = {"--port", pair.senderPath(), "--noise", "3000", "--quiet-ms", "0"};
    setup.stdoutFd = output[1];
    e2e::ChildProcess device(setup);
    // With this end closed too, readLineFrom can meet end of file once the program has gone
    // instead of waiting for the timeout.
    close(output[1]);
    // The program catches signals before it prints the path, so the kill below cannot meet the
    // default action.
    EXPECT_EQ(readLineFrom(output[0]), pair.senderPath() + "\n");
    ASSERT_TRUE(waitUntilSleeping(device.pid()));
    kill(device.pid(), signal);
    pollfd exited{device.exitFd(), POLLIN, 0};
    poll(&exited, 1, kTimeoutMs);
    ASSERT_TRUE(device.hasExited()) << "still running after signal " << signal;
    EXPECT_TRUE(device.status()->cleanExit()) << signal;
    EXPECT_EQ(readLineFrom(output[0]), "bytes received: 0\n") << signal;
    close(output[0]);
    close(deviceEnd);
  }
}

}  // namespace
}  // namespace kovran::device
