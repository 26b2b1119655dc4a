// Proves the end-to-end harness on small stand-ins before it is trusted with the real program.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "redirected_run.h"
#include "serial_line.h"
#include "terminal_session.h"

namespace kovran::e2e {
namespace {

// Checks the harness by running short shell scripts and small tools through it and comparing what
// it reports with results known beforehand. The terminal tests start a script on a pty, wait for
// its exit or for some text, and only then read rows, cursor or settings, because output arrives
// while the test runs. The redirected tests get one finished result back, while the serial tests
// open the port themselves and exchange bytes with the other end. The shell helpers put the script
// into args, replacing what was there, and shellOptions keeps the caller's other options.
SessionOptions shellOptions(const std::string& script, SessionOptions options = {}) {
  options.args = {"-c", script};
  return options;
}

TEST(TerminalSessionTest, CursorMovesLandOnTheirCells) {
  // Escape positions count from 1 and the session's from 0, so 3;5 is row 2, column 4, hence the
  // four spaces before "ab". Writing "xy" from the home position leaves the cursor at {0, 2}.
  TerminalSession session("/bin/sh", shellOptions(R"(printf '\033[3;5Hab\033[1;1Hxy')"));
  ASSERT_TRUE(session.waitForExit());
  EXPECT_EQ(session.row(0), "xy");
  EXPECT_EQ(session.row(1), "");
  EXPECT_EQ(session.row(2), "    ab");
  EXPECT_EQ(session.cursor(), (CursorPosition{0, 2}));
  EXPECT_EQ(session.screenText(), "xy\n\n    ab");
}

TEST(TerminalSessionTest, SizeIsTheOneAsked) {
  SessionOptions options;
  options.rows = 30;
  options.columns = 40;
  // 45 zeros on a 40-column screen must wrap into 40 and 5; stty prints rows before columns.
  TerminalSession session("/bin/sh", shellOptions("stty size; printf '%045d' 0", options));
  ASSERT_TRUE(session.waitForExit());
  EXPECT_EQ(session.row(0), "30 40");
  EXPECT_EQ(session.row(1), std::string(40, '0'));
  EXPECT_EQ(session.row(2), "00000");
}

// The reply to ESC[6n comes back on the program's input; the script prints it without its ESC.
TEST(TerminalSessionTest, AnswersTheCursorQuery) {
  // Raw mode is needed because the reply has no line end, so head would otherwise never get it.
  // ESC[5;10R is exactly the 7 bytes head takes.
  TerminalSession session("/bin/sh", shellOptions(R"(stty raw -echo; printf '\033[5;10H\033[6n';
      r=$(head -c 7); printf '\r\n<%s>' "${r#?}")"));
  ASSERT_TRUE(session.waitForText("<[5;10R>"));
  EXPECT_EQ(session.cursorQueriesSeen(), 1);
  EXPECT_EQ(session.repliesSent(), 1);
}

TEST(TerminalSessionTest, CanLeaveTheCursorQueryUnanswered) {
  SessionOptions options;
  options.answerCursorQuery = false;
  TerminalSession session("/bin/sh", shellOptions(R"(stty raw -echo; printf '\033[6n';
      c=$(head -c 1); printf 'got %s.' "$c")", options));
  // Typing starts only once the query was seen. An unwanted reply would then reach head first and
  // show its ESC in place of the z.
  ASSERT_TRUE(session.waitFor([&] { return session.cursorQueriesSeen() == 1; }));
  session.type("z");
  ASSERT_TRUE(session.waitForText("got z."));
  EXPECT_EQ(session.repliesSent(), 0);
}

TEST(TerminalSessionTest, TypedKeysReachTheProgram) {
  TerminalSession session("/bin/sh", shellOptions("read -r line; echo \"[$line]\""));
  session.type("hello");
  session.type(keys::kEnter);
  // The brackets tell the script's output from the pty's echo of the typed word.
  ASSERT_TRUE(session.waitForText("[hello]"));
  auto status = session.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cleanExit());
}

// The sequence stays in printf notation, and the shell's printf turns \033 into ESC. It is pasted
// into a single-quoted format, so it must hold no quote or percent sign.
struct CursorCase {
  const char* sequence;
  bool visible;
  CursorShape shape;
};

TEST(TerminalSessionTest, ReportsCursorVisibilityAndShape) {
  // Blinking and steady forms count as one shape: 3 and 4 both give Underline. The last case shows
  // that hiding the cursor keeps its shape.
  const CursorCase cases[] = {
      {R"(\033[?25l)", false, CursorShape::Block},
      {R"(\033[?25l\033[?25h)", true, CursorShape::Block},
      {R"(\033[4 q)", true, CursorShape::Underline},
      {R"(\033[3 q)", true, CursorShape::Underline},
      {R"(\033[4 q\033[2 q)", true, CursorShape::Block},
      {R"(\033[6 q\033[?25l)", false, CursorShape::Bar},
  };
  for (const CursorCase& c : cases) {
    TerminalSession session("/bin/sh", shellOptions(std::string("printf '") + c.sequence + "'"));
    ASSERT_TRUE(session.waitForExit()) << c.sequence;
    EXPECT_EQ(session.cursorVisible(), c.visible) << c.sequence;
    EXPECT_EQ(session.cursorShape(), c.shape) << c.sequence;
  }
}

TEST(TerminalSessionTest, CountsBells) {
  TerminalSession session("/bin/sh", shellOptions(R"(printf 'a\007b\007')"));
  ASSERT_TRUE(session.waitForExit());
  EXPECT_EQ(session.bells(), 2);
  EXPECT_EQ(session.row(0), "ab");
}

TEST(TerminalSessionTest, ReportsTheExitStatusAndStopsWaitingAtTheEnd) {
  TerminalSession session("/bin/sh", shellOptions("echo done; exit 3"));
  EXPECT_FALSE(session.waitForText("never shown"));
  auto status = session.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(session.row(0), "done");
}

TEST(TerminalSessionTest, ReadsTheSettingsTheProgramLeft) {
  // The output of stty -g can be fed back to stty, so this script changes the terminal and then
  // restores it.
  TerminalSession untouched("/bin/sh", shellOptions(R"(saved=$(stty -g); stty raw -echo; stty "$saved")"));
  ASSERT_TRUE(untouched.waitForExit());
  EXPECT_TRUE(sameSettings(untouched.settingsNow(), untouched.settingsAtStart()));

  TerminalSession leftRaw("/bin/sh", shellOptions("stty raw -echo"));
  ASSERT_TRUE(leftRaw.waitForExit());
  termios after = leftRaw.settingsNow();
  EXPECT_FALSE(sameSettings(after, leftRaw.settingsAtStart()));
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON), 0u);
}

TEST(TerminalSessionTest, GivesTheProgramItsEnvironment) {
  // Set in the test's own process, where a child would normally inherit it. The empty second
  // bracket below shows that the session withholds it although the options don't name it.
  setenv("KOVRAN_COM4", "/inherited", 1);
  SessionOptions options;
  options.environment = {{"KOVRAN_COM1", "/dev/a"}, {"HOME", std::nullopt}};
  TerminalSession session("/bin/sh", shellOptions(R"(echo "[$KOVRAN_COM1][$KOVRAN_COM4][$HOME][$TERM]")", options));
  unsetenv("KOVRAN_COM4");
  ASSERT_TRUE(session.waitForText("[/dev/a][][][xterm]"));
}

TEST(MixedRedirectionTest, PipedStdinWithTheScreenOnThePty) {
  SessionOptions options;
  options.stdinPiped = true;
  TerminalSession session("/bin/sh", shellOptions(R"(test -t 0 || echo in-pipe; test -t 1 && echo out-tty;
      read -r line; echo "[$line]")", options));
  // A pipe has no line discipline to turn \r into \n, so the line ends in \n here. Nothing echoes
  // it either, which is why the screen holds three lines only.
  session.type("piped\n");
  session.closeInput();
  ASSERT_TRUE(session.waitForText("[piped]"));
  EXPECT_EQ(session.screenText(), "in-pipe\nout-tty\n[piped]");
}

TEST(MixedRedirectionTest, PipedStdoutWithTheKeyboardOnThePty) {
  SessionOptions options;
  options.stdoutPiped = true;
  // Stdout is captured, so the script must write to /dev/tty to reach the screen.
  TerminalSession session("/bin/sh", shellOptions(R"(test -t 0 && echo in-tty > /dev/tty; printf 'out\r\n';
      read -r line; echo "[$line]")", options));
  ASSERT_TRUE(session.waitForText("in-tty"));
  session.type("keyed\r");
  ASSERT_TRUE(session.waitForExit());
  // The last line ends in a bare \n because a pipe, unlike the pty, adds no \r.
  EXPECT_EQ(session.capturedOutput(), "out\r\n[keyed]\n");
  EXPECT_EQ(session.row(1), "keyed");  // the pty's own echo
}

RedirectedOptions shellRun(const std::string& script) {
  RedirectedOptions options;
  options.args = {"-c", script};
  return options;
}

TEST(RedirectedRunTest, ReturnsTheExactBytes) {
  auto result = runRedirected("/bin/sh", shellRun(R"(printf 'a\r\nb\000c\377'; exit 4)"));
  ASSERT_TRUE(result.status);
  EXPECT_EQ(result.status->code, 4);
  // The explicit length keeps the bytes after the embedded zero, where a plain C string would
  // stop.
  EXPECT_EQ(result.output, std::string("a\r\nb\0c\xff", 7));
}

TEST(RedirectedRunTest, FeedsAllOfStdinThenEndsIt) {
  std::string everyByte;
  // 400 * 256 is 102400 bytes, more than a Linux pipe holds by default, so cat must be reading
  // while the input is still being written. It exits only once its stdin is closed.
  for (int repeat = 0; repeat < 400; ++repeat) {
    for (int value = 0; value < 256; ++value) everyByte += static_cast<char>(value);
  }
  RedirectedOptions options;
  options.input = everyByte;
  auto result = runRedirected("cat", options);
  ASSERT_TRUE(result.status);
  EXPECT_TRUE(result.status->cleanExit());
  EXPECT_EQ(result.output, everyByte);
}

TEST(RedirectedRunTest, StdinCanBeAFile) {
  char path[] = "/tmp/kovran-input-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "from file", 9), 9);
  close(fd);
  // With a pipe as stdin the -f test fails, cat never runs and the output stays empty.
  RedirectedOptions options = shellRun("test -f /dev/stdin && cat");
  options.inputFile = path;
  auto result = runRedirected("/bin/sh", options);
  unlink(path);
  EXPECT_EQ(result.output, "from file");
}

TEST(RedirectedRunTest, HasNoTerminalAtAll) {
  // The subshell contains the failed exec, which could otherwise end the whole script before its
  // echo.
  auto result = runRedirected("/bin/sh", shellRun(R"(test -t 0 || echo no-stdin-tty;
      test -t 1 || echo no-stdout-tty; (exec 3</dev/tty) 2>/dev/null || echo no-controlling-tty)"));
  EXPECT_EQ(result.output, "no-stdin-tty\nno-stdout-tty\nno-controlling-tty\n");
}

TEST(RedirectedRunTest, SurvivesAProgramThatIgnoresItsInput) {
  RedirectedOptions options;
  // One MiB cannot fit in a default pipe, so the writer meets a closed reading end and must still
  // deliver the exit status.
  options.input = std::string(1 << 20, 'x');
  auto result = runRedirected("true", options);
  ASSERT_TRUE(result.status);
  EXPECT_TRUE(result.status->cleanExit());
}

// A stand-in sender: the test opens the port like the program would.
int openPort(const std::string& path) {
  // O_NOCTTY keeps the port from becoming the test's controlling terminal, and raw mode lets \r,
  // \n and 0xFF through unchanged. The caller closes the descriptor.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) device::makeRawLine(fd);
  return fd;
}

// Reads no more than is still wanted, leaving later bytes in the port. A timeout, error or end
// returns what came so far, so callers notice a short result by comparing. The timeout starts
// afresh with each round.
std::string readExactly(int fd, std::size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    char buffer[256];
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(kDefaultTimeout.count())) <= 0) break;
    ssize_t got = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

TEST(SerialLineTest, CarriesBytesBothWays) {
  SerialLine line;
  int port = openPort(line.path());
  ASSERT_GE(port, 0);
  line.sendRequests(3);
  line.send("x\xff");
  EXPECT_EQ(readExactly(port, 5), "!!!x\xff");
  ASSERT_EQ(write(port, "ab\r\n\xff", 5), 5);
  ASSERT_TRUE(line.waitForBytes(5));
  // Taking the bytes also clears them, as the next check shows.
  EXPECT_EQ(line.takeReceived(), "ab\r\n\xff");
  EXPECT_EQ(line.received(), "");
  close(port);
}

TEST(SerialLineTest, HangUpReachesTheOpenPortAndReconnectKeepsThePath) {
  SerialLine line;
  int port = openPort(line.path());
  ASSERT_GE(port, 0);
  line.hangUp();
  pollfd hungUp{port, POLLIN, 0};
  ASSERT_EQ(poll(&hungUp, 1, static_cast<int>(kDefaultTimeout.count())), 1);
  // poll reports POLLHUP and POLLERR even though only POLLIN was asked for.
  EXPECT_NE(hungUp.revents & (POLLHUP | POLLERR), 0);
  close(port);

  line.reconnect();
  // The hung-up descriptor is of no more use, so the port is opened anew after the reconnect.
  port = openPort(line.path());
  ASSERT_GE(port, 0);
  ASSERT_EQ(write(port, "again", 5), 5);
  ASSERT_TRUE(line.waitForBytes(5));
  EXPECT_EQ(line.received(), "again");
  close(port);
}

TEST(BackgroundDeviceTest, TakesOneByteForEachRequest) {
  device::DeviceSettings settings;
  settings.count = 4;
  BackgroundDevice device(settings);
  int port = openPort(device.path());
  ASSERT_GE(port, 0);
  // Each byte goes out only after its own request was read, and the four letters match
  // settings.count, which lets the device finish.
  for (char byte : std::string("wxyz")) {
    ASSERT_EQ(readExactly(port, 1), "!");
    ASSERT_EQ(write(port, &byte, 1), 1);
  }
  auto report = device.waitUntilDone();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->bytesReceived, 4u);
  EXPECT_EQ(device.received(), "wxyz");
  close(port);
}

}  // namespace
}  // namespace kovran::e2e
