// build/kovran in batch runs against devices that never ask twice, read slowly or stop
// reading: status 0 only when the device got every byte, and no wait that Esc, a signal or
// the timeout cannot end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "started_run.h"
#include "support/temp_directory.h"

namespace kovran::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Delivery : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    std::string path = (directory_.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string reportPath() { return (directory_.path() / "report").string(); }

  TempDirectory directory_;
};

device::DeviceSettings askingOnce(std::uint64_t count, int burst) {
  device::DeviceSettings settings;
  settings.count = count;
  settings.burst = burst;
  settings.quietMs = 0;
  settings.retryMs = 0;  // a request lost is never made good
  return settings;
}

// A device that asks once per byte: a request that comes while one file ends gets the next
// file's first byte, whichever way the requests come, and an empty file takes none.
TEST_F(Delivery, FilesFollowOneAnotherAsOneStreamOfAnswers) {
  struct Case {
    const char* name;
    int burst;
  };
  std::string a = randomBytes(1001, 1), b = randomBytes(998, 2), c = "xyz";
  std::vector<std::string> files = {file("a.bin", a), file("empty.bin", ""), file("b.bin", b),
                                    file("c.bin", c)};
  for (const Case& each : {Case{"one at a time", 1}, Case{"in bursts of 4", 4},
                           Case{"in bursts of 7", 7}}) {
    SCOPED_TRACE(each.name);
    BackgroundDevice device(askingOnce(a.size() + b.size() + c.size(), each.burst),
                            BackgroundDevice::Start::Later);
    std::vector<std::string> args = {"--timeout", "5"};
    args.insert(args.end(), files.begin(), files.end());
    StartedRun run(args, device.path(), device.path(), reportPath());
    ASSERT_TRUE(run.waitUntilWaitingOnThePort());
    device.start();
    expectExit(run.waitForExit(), 0);
    ASSERT_TRUE(device.waitUntilDone());
    EXPECT_EQ(device.received(), a + b + c);
    std::string expected;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string size = std::to_string(std::vector<std::size_t>{1001, 0, 998, 3}[i]);
      expected += files[i] + (size == "0" ? ": sending\n" : ": sending " + size + " bytes\n") +
                  files[i] + ": " + size + " bytes sent\n";
    }
    EXPECT_EQ(paceless(run.report()), expected);
  }
}

TEST_F(Delivery, TwoHundredTwoByteFilesArriveWhole) {
  std::vector<std::string> args;
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string content = randomBytes(2, static_cast<unsigned>(i));
    all += content;
    // Appended, not "f" + ...: g++ 12 warns falsely (-Wrestrict) about the insert at -O3.
    args.push_back(file(std::string("f").append(std::to_string(i)), content));
  }
  BackgroundDevice device(askingOnce(all.size(), 1), BackgroundDevice::Start::Later);
  StartedRun run(args, device.path(), device.path(), reportPath());
  ASSERT_TRUE(run.waitUntilWaitingOnThePort());
  device.start();
  expectExit(run.waitForExit(), 0);
  ASSERT_TRUE(device.waitUntilDone());
  EXPECT_EQ(device.received(), all);
}

// More than the receive buffer holds at once would be an overflow, so requests go out 500 at a
// time, each once the program has read what came before; the device reads nothing. The line
// hands bytes on a moment after they are sent, so the wait first gives them 20 ms to show.
// A program that has ended reads no more, and is asked no more.
template <typename Running>
void askWithoutReading(SerialLine& line, int requests, Running programRunning) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + kDefaultTimeout;
  auto waitWhile = [&](auto condition, Clock::time_point until) {
    while (condition() && programRunning() && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  };
  for (int sent = 0; sent < requests && programRunning(); sent += 500) {
    line.sendRequests(std::min(500, requests - sent));
    waitWhile([&] { return line.unreadByProgram() == 0; }, Clock::now() + 20ms);
    waitWhile([&] { return line.unreadByProgram() > 0; }, deadline);
  }
}

// Answers the device has not read yet stay on the line when the next file starts: the device
// reads nothing until it has asked for both files, more than the pty's far side holds.
TEST_F(Delivery, WhatTheDeviceHasNotReadYetSurvivesTheNextFile) {
  SerialLine line;
  std::string a = randomBytes(8000, 3), b = randomBytes(10, 4);
  StartedRun run({file("A.BIN", a), file("B.BIN", b)}, line, reportPath());
  ASSERT_TRUE(run.waitUntilWaitingOnThePort());
  askWithoutReading(line, 8010, [&] { return run.running(); });
  line.waitForBytes(8010);
  expectExit(run.waitForExit(), 0);
  ASSERT_EQ(line.received().size(), 8010u) << run.report();
  EXPECT_TRUE(line.received() == a + b);
}

struct Loss {
  std::uint64_t sent = 0;
  std::uint64_t discarded = 0;
};

// The number that follows `before` in the text, when `after` follows it.
std::optional<std::uint64_t> numberBetween(const std::string& text, const std::string& before,
                                           const std::string& after) {
  std::size_t start = text.find(before);
  if (start == std::string::npos) return std::nullopt;
  start += before.size();
  std::size_t end = text.find_first_not_of("0123456789", start);
  if (end == start || end == std::string::npos || text.compare(end, after.size(), after) != 0) {
    return std::nullopt;
  }
  return std::stoull(text.substr(start, end - start));
}

// The numbers of "...after N bytes; M bytes the device never took were discarded".
std::optional<Loss> lossIn(const std::string& report, const std::string& cause) {
  std::optional<std::uint64_t> sent = numberBetween(report, cause + " after ", " bytes; ");
  std::optional<std::uint64_t> discarded =
      numberBetween(report, " bytes; ", " bytes the device never took were discarded");
  if (!sent || !discarded) return std::nullopt;
  return Loss{*sent, *discarded};
}

// The device asks for every byte and then reads nothing: the port fills, the wait for room
// ends at the timeout, and the close bound discards what is still queued, saying how much.
TEST_F(Delivery, ADeviceThatStopsReadingEndsAtTheTimeoutWithWhatItNeverTook) {
  SerialLine line;
  std::string data = randomBytes(30000, 5);
  StartedRun run({"--timeout", "2", file("BIG.BIN", data)}, line, reportPath());
  ASSERT_TRUE(run.waitUntilWaitingOnThePort());
  askWithoutReading(line, 30000, [&] { return run.running(); });
  expectExit(run.waitForExit(), 5);
  std::optional<Loss> loss = lossIn(run.report(), "COM1: the device stopped reading");
  ASSERT_TRUE(loss) << run.report();
  EXPECT_GT(loss->discarded, 0u);
  ASSERT_LE(loss->discarded, loss->sent);
  std::size_t taken = loss->sent - loss->discarded;
  line.waitForBytes(taken);
  EXPECT_EQ(line.received(), data.substr(0, taken));
}

// At the prompt Esc ends the wait for room; the close's bound then gives up on the rest, and
// --explain says how much the device never took.
TEST_F(Delivery, AtThePromptEscEndsTheWaitOfADeviceThatStoppedReading) {
  SerialLine line;
  std::string data = randomBytes(30000, 8);
  file("BIG.BIN", data);
  SessionOptions options = kovranOptions(100, line.path());
  options.args = {"--explain"};
  options.workingDirectory = directory_.path().string();
  TerminalSession session(kKovran, options);
  ASSERT_TRUE(waitForPrompt(session, 1));
  session.type("BIG.BIN\r");
  ASSERT_TRUE(session.waitForText("Sending file, press Esc to stop"));
  askWithoutReading(line, 30000, [&] { return session.running(); });
  session.type(keys::kEsc);
  ASSERT_TRUE(waitForPrompt(session, 2)) << session.screenText();
  std::string screen = session.screenText();
  std::optional<std::uint64_t> discarded = numberBetween(
      screen, "COM1: the device never took the last ", " bytes; they were discarded");
  ASSERT_TRUE(discarded) << screen;
  EXPECT_GT(*discarded, 0u);
  endWithEmptyLine(session);
}

// Nothing past the cut is sent, and a file that ended short of its size is no success.
TEST_F(Delivery, AFileCutWhileItIsSentEndsWithStatusOne) {
  SerialLine line;
  std::string data = randomBytes(200000, 7);
  std::string path = file("CUT.BIN", data);
  StartedRun run({path}, line, reportPath());
  ASSERT_TRUE(run.waitUntilWaitingOnThePort());
  line.sendRequests(100);
  ASSERT_TRUE(line.waitForBytes(100));
  ASSERT_EQ(truncate(path.c_str(), 50), 0);
  line.sendRequests(100);
  expectExit(run.waitForExit(), 1);
  // The word after the 100th byte was read before the cut, while the transfer waited.
  EXPECT_TRUE(line.received() == data.substr(0, 102));
  // The size it was cut to, not what was sent.
  EXPECT_EQ(paceless(run.report()), path + ": sending 200000 bytes\n" + path +
                                        ": 102 of 200000 bytes sent\nkovran: " + path +
                                        ": the file was cut to 50 of 200000 bytes while it was sent\n");
}

// Started with the signal already waiting, a run of files that need no wait never sleeps.
TEST_F(Delivery, AnEndingSignalIsSeenBetweenFilesThatNeedNoWait) {
  SerialLine line;
  std::string empty = file("E", "");
  struct Case {
    int signal;
    int code;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, 143, "SIGTERM"}, Case{SIGHUP, 129, "SIGHUP"},
                        Case{SIGINT, 130, "SIGINT"}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args(3000, "E");
    StartedRun run(args, line.path(), line.devicePath(), reportPath(),
                   {c.signal, directory_.path().string()});
    expectExit(run.waitForExit(), c.code);
    EXPECT_EQ(run.report(), std::string("kovran: stopped by ") + c.name + " after 0 bytes\n");
  }
}

// A stop longer than the timeout is no time the device had to ask in: a request that came
// meanwhile is answered after the continue, and so is one that comes soon after it.
TEST_F(Delivery, AStopLongerThanTheTimeoutIsNoTimeOut) {
  for (bool duringTheStop : {true, false}) {
    SCOPED_TRACE(duringTheStop ? "asked during the stop" : "asked after the continue");
    SerialLine line;
    StartedRun run({"--timeout", "1", file("D.BIN", "abcdef")}, line, reportPath());
    ASSERT_TRUE(run.waitUntilWaitingOnThePort());
    ASSERT_TRUE(firstRequestAnswered(line));
    ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
    if (duringTheStop) line.sendRequests(1);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
    if (!duringTheStop) {
      std::this_thread::sleep_for(200ms);
      line.sendRequests(1);
    }
    ASSERT_TRUE(line.waitForBytes(2)) << run.report();
    line.sendRequests(4);
    expectExit(run.waitForExit(), 0);
    EXPECT_EQ(line.received(), "abcdef");
  }
}

}  // namespace
}  // namespace kovran::e2e
