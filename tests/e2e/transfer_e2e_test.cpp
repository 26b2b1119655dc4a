// build/kovran sending files to a device on a pty pair that the test drives byte by byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "kovran_session.h"
#include "support/temp_directory.h"
#include "syscall_trace.h"

namespace kovran::e2e {
namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

std::string randomBytes(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class Transfer : public ::testing::Test {
 protected:
  void start(int columns = 80, SessionOptions options = {}) {
    if (options.environment.empty()) options = kovranOptions(columns, line.path());
    options.workingDirectory = directory_;
    session = std::make_unique<TerminalSession>(kKovran, options);
    ASSERT_TRUE(waitForPrompt(*session, 1));
  }

  void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(fs::path(directory_) / name, std::ios::binary) << content;
  }

  // Waits until the program has printed `text` for the n-th time in this run.
  bool waitForNth(const std::string& text, std::size_t n) {
    return session->waitFor([&] { return count(session->rawOutput(), text) >= n; });
  }

  // Types a file name and waits until its port is open, so that no request is flushed away.
  void beginSending(const std::string& name) {
    std::size_t started = count(session->rawOutput(), "Sending file, press Esc to stop");
    session->type(name);
    session->type(keys::kEnter);
    ASSERT_TRUE(waitForNth("Sending file, press Esc to stop", started + 1));
  }

  // Asks for `bytes` more bytes in bursts the receive buffer holds, waiting for each answer.
  bool request(std::size_t bytes) {
    std::size_t target = line.received().size();
    for (std::size_t asked = 0; asked < bytes;) {
      std::size_t burst = std::min<std::size_t>(500, bytes - asked);
      line.sendRequests(static_cast<int>(burst));
      asked += burst;
      target += burst;
      if (!line.waitForBytes(target)) return false;
    }
    return true;
  }

  // The marks printed since the last "Sending file" line.
  std::size_t marksOfLastTransfer() {
    const std::string& raw = session->rawOutput();
    std::size_t from = raw.rfind("Sending file, press Esc to stop");
    return count(raw.substr(from), "*");
  }

  int rowOf(const std::string& text) {
    std::vector<std::string> rows = session->rows();
    auto at = std::find(rows.begin(), rows.end(), text);
    return at == rows.end() ? -1 : static_cast<int>(at - rows.begin());
  }

  SerialLine line;
  std::unique_ptr<TerminalSession> session;
  TempDirectory files_;
  std::string directory_ = files_.path().string();
};

TEST_F(Transfer, FilesArriveByteExactWithOneMarkPerStartedBlock) {
  start();
  const std::size_t lengths[] = {0, 1, 2, 3, 1023, 1024, 1025, 100 * 1024};
  std::size_t ended = 0;
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string content = randomBytes(length, static_cast<unsigned>(length));
    writeFile("DATA.BIN", content);
    beginSending("data.bin");
    ASSERT_TRUE(request(length));
    line.sendRequests(3);  // requests after the end are never answered
    ASSERT_TRUE(waitForNth("End of file reached", ++ended));
    EXPECT_EQ(line.takeReceived(), content);
    EXPECT_EQ(marksOfLastTransfer(), (length + 1023) / 1024);
  }
  endWithEmptyLine(*session);
  EXPECT_EQ(line.takeReceived(), "");
}

// The port named on the command line takes COM1's place at the prompt, whatever KOVRAN_COM1
// says; a COMn stands for what it maps to.
TEST_F(Transfer, APortNamedWithoutAFileIsCom1AtThePrompt) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool lineAsCom3;
  };
  const Case cases[] = {{"path", {"-p", line.path()}, false},
                        {"COM3 by its mapping", {"--port=COM3"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SessionOptions options = kovranOptions(80, "/dev/kovran-no-such-port");
    if (c.lineAsCom3) options.environment[2].second = line.path();
    options.args = c.args;
    start(80, options);
    writeFile("ONE.BIN", "abc");
    beginSending("ONE.BIN");
    ASSERT_TRUE(request(3));
    ASSERT_TRUE(waitForNth("End of file reached", 1));
    EXPECT_EQ(line.takeReceived(), "abc");
    endWithEmptyLine(*session);
    session.reset();
  }
}

TEST_F(Transfer, MarksWrapAtTheTerminalWidth) {
  start(40);
  writeFile("WIDE.BIN", randomBytes(40 * 1024 + 1, 7));
  beginSending("WIDE.BIN");
  ASSERT_TRUE(request(40 * 1024 + 1));
  ASSERT_TRUE(waitForNth("End of file reached", 1));
  int fullRow = rowOf(std::string(40, '*'));
  ASSERT_GE(fullRow, 0);
  EXPECT_EQ(session->row(fullRow + 1), "*");
  EXPECT_EQ(session->row(fullRow + 2), "End of file reached");
  endWithEmptyLine(*session);
}

TEST_F(Transfer, NoiseIsIgnoredAndBurstsReleaseOneByteEach) {
  start();
  writeFile("ABC.BIN", "ABCDEFG");
  beginSending("ABC.BIN");
  line.send("xx!y!!z\r\n!");
  ASSERT_TRUE(line.waitForBytes(4));
  EXPECT_EQ(line.received(), "ABCD");
  line.send("!!!!!!");
  ASSERT_TRUE(waitForNth("End of file reached", 1));
  EXPECT_EQ(line.takeReceived(), "ABCDEFG");
  endWithEmptyLine(*session);
}

TEST_F(Transfer, EscStopsAndTheRestIsNotSent) {
  start();
  writeFile("LONG.BIN", randomBytes(5000, 3));
  beginSending("LONG.BIN");
  ASSERT_TRUE(request(10));
  session->type(keys::kEsc);
  ASSERT_TRUE(waitForPrompt(*session, 2));
  EXPECT_EQ(line.takeReceived().size(), 10u);
  EXPECT_EQ(count(session->rawOutput(), "End of file reached"), 0u);
  EXPECT_EQ(session->cursor().column, 14);
  endWithEmptyLine(*session);
}

TEST_F(Transfer, OtherKeysAndCtrlCDuringATransferStopNothingAndAreGone) {
  start();
  std::string content = randomBytes(3000, 5);
  writeFile("KEYS.BIN", content);
  beginSending("KEYS.BIN");
  ASSERT_TRUE(request(100));
  session->type("q");
  session->type(keys::kCtrlC);
  ASSERT_TRUE(request(2900));
  ASSERT_TRUE(waitForNth("End of file reached", 1));
  EXPECT_EQ(line.takeReceived(), content);
  ASSERT_TRUE(waitForPrompt(*session, 2));
  EXPECT_EQ(session->cursor().column, 14);  // nothing typed ahead reached the prompt
  endWithEmptyLine(*session);
}

TEST_F(Transfer, AMissingPortFailsAfterAGoodOpenCheckAndTheNextTransferWorks) {
  SessionOptions options = kovranOptions(80, line.path());
  options.environment.push_back({"KOVRAN_COM2", "/nonexistent/kovran-port"});
  start(80, options);
  writeFile("F.BIN", "xyz");
  session->type("COM2:\rF.BIN\r");
  ASSERT_TRUE(session->waitForText("An error occured"));
  session->type("COM1:\r");
  beginSending("F.BIN");
  ASSERT_TRUE(request(3));
  ASSERT_TRUE(waitForNth("End of file reached", 1));
  EXPECT_EQ(line.takeReceived(), "xyz");
  endWithEmptyLine(*session);
}

// A hang-up after 64 marks leaves room for the message on the marks' row; after 65 it does not.
TEST_F(Transfer, AHangUpEndsTheTransferWithTheMessagePlacedByTheRowsRoom) {
  start();
  writeFile("BIG.BIN", randomBytes(70 * 1024, 11));
  std::size_t failures = 0;
  for (std::size_t marks : {64u, 65u}) {
    SCOPED_TRACE(marks);
    beginSending("BIG.BIN");
    ASSERT_TRUE(request((marks - 1) * 1024 + 1));
    line.hangUp();
    ASSERT_TRUE(waitForNth("An error occured", ++failures));
    if (marks == 64) {
      EXPECT_GE(rowOf(std::string(64, '*') + "An error occured"), 0);
    } else {
      int marksRow = rowOf(std::string(65, '*'));
      ASSERT_GE(marksRow, 0);
      EXPECT_EQ(session->row(marksRow + 1), "An error occured");
    }
    line.reconnect();
    line.takeReceived();
  }
  writeFile("AFTER.BIN", "after");
  beginSending("AFTER.BIN");
  ASSERT_TRUE(request(5));
  ASSERT_TRUE(waitForNth("End of file reached", 1));
  EXPECT_EQ(line.takeReceived(), "after");
  endWithEmptyLine(*session);
}

}  // namespace
}  // namespace kovran::e2e

namespace kovran::e2e {
namespace {

// A FIFO whose writer sends nothing keeps the transfer waiting for data; a termination signal
// still ends the program cleanly.
TEST_F(Transfer, AnIdleFifoDoesNotBlockTheTerminationSignals) {
  start();
  std::string fifo = directory_ + "/PIPE.BIN";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // keeps the FIFO from ending
  ASSERT_GE(writer, 0);
  beginSending("PIPE.BIN");
  kill(session->pid(), SIGTERM);
  auto status = session->waitForExit();
  close(writer);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cleanExit());
  EXPECT_TRUE(sameSettings(session->settingsAtStart(), session->settingsNow()));
}

// While the FIFO has nothing to give, Esc stops the transfer; what was sent stays sent.
TEST_F(Transfer, EscStopsATransferWaitingOnAnIdleFifo) {
  start();
  std::string fifo = directory_ + "/PIPE.BIN";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "abcd", 4), 4);
  beginSending("PIPE.BIN");
  ASSERT_TRUE(request(4));
  session->type(keys::kEsc);
  bool stopped = waitForPrompt(*session, 2);
  line.sendRequests(2);
  ASSERT_EQ(write(writer, "ef", 2), 2);
  close(writer);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(line.takeReceived(), "abcd");
  EXPECT_EQ(count(session->rawOutput(), "End of file reached"), 0u);
  endWithEmptyLine(*session);
  EXPECT_EQ(line.takeReceived(), "");
}

// Counted under strace between the transfer's first and last message, so that no per-byte
// system call can come back unnoticed. The file is read two bytes at a time, as it must be;
// besides, each millisecond may bring one look at the keyboard and the write before it.
TEST_F(Transfer, BurstsOfRequestsCostLessThanASystemCallPerByteBesidesTheFileReads) {
  ASSERT_EQ(access(trace::kStrace, X_OK), 0) << "counting the calls needs " << trace::kStrace;
  std::string traceFile = directory_ + "/calls.trace";
  SessionOptions options = kovranOptions(80, line.path());
  options.args = trace::straceArguments(traceFile, kKovran);
  options.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});  // no leak check under ptrace
  options.workingDirectory = directory_;
  session = std::make_unique<TerminalSession>(trace::kStrace, options);
  ASSERT_TRUE(waitForPrompt(*session, 1));
  constexpr std::size_t kBytes = 8192;
  constexpr std::size_t kBurst = 64;
  std::string content = randomBytes(kBytes, 13);
  writeFile("COUNTED.BIN", content);
  beginSending("COUNTED.BIN");
  for (std::size_t asked = kBurst; asked <= kBytes; asked += kBurst) {
    line.sendRequests(static_cast<int>(kBurst));
    ASSERT_TRUE(line.waitForBytes(asked));
  }
  ASSERT_TRUE(waitForNth("End of file reached", 1));
  EXPECT_EQ(line.takeReceived(), content);
  endWithEmptyLine(*session);

  trace::CallCounts calls =
      trace::countCallsInFileBetween(traceFile, "Sending file, press Esc to stop", "End of file reached");
  ASSERT_TRUE(calls.toFound);
  std::string seen = trace::describe(calls, kBytes) + " per byte";
  EXPECT_LE(calls.of("pread64"), kBytes / 2) << seen;
  std::size_t keyLooks = 2 * static_cast<std::size_t>(calls.seconds * 1000 + 1);
  EXPECT_LT(calls.total - calls.of("pread64"), kBytes / 4 + keyLooks) << seen;
  EXPECT_LE(calls.of("rt_sigprocmask"), 1u) << seen;  // one mask for the whole transfer
  EXPECT_EQ(calls.of("ioctl"), 0u) << seen;           // a pty refused the overrun count at open
}

}  // namespace
}  // namespace kovran::e2e
