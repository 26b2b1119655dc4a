/*
 * Runs PosixTerminal on the slave side of a real pseudo-terminal while the test plays the user on
 * the master side. Pty::type supplies keystrokes, readUntil gathers what reached the screen, and
 * the slave's termios settings tell whether raw mode is on. Pipes take the place of redirected
 * input and output, and also carry go-ahead bytes and results between processes. Tests of stopping
 * and continuing put the terminal in a forked child and keep a strict order: wait until the child
 * is ready, signal it, see the stop through waitpid, continue it, then check and reap it.
 */
#include "console/posix_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "console/terminal_codes.h"

namespace kovran {
namespace {

// Waits bounded by this end as soon as the awaited thing arrives, so its length is felt mainly
// when a test fails.
constexpr int kPatienceMs = 5000;

class Pty {
 public:
  Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      // SetUp looks for this -1 and fails the test before its body runs.
      master = slave = -1;
      return;
    }
    winsize size{};
    // The columns test expects this width. It is set through the master, but both ends share one
    // window size, so the slave reports it too.
    size.ws_col = 40;
    size.ws_row = 24;
    ioctl(master, TIOCSWINSZ, &size);
  }
  ~Pty() {
    // A test that closes an end itself sets the member to -1, since the number could by now belong
    // to another open file.
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  void type(std::string_view bytes) const {
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the program wrote, read until it holds `wanted` or the patience runs out.
  std::string readUntil(std::string_view wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    // The received text is kept from call to call, so something that arrived earlier satisfies the
    // search at once. To wait for a second occurrence, a test has to look for a longer text or
    // search from a later position.
    while (received.find(wanted) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd readable{master, POLLIN, 0};
      // Short waits let the deadline be checked again about ten times a second. A time-out and an
      // interrupted poll are both simply tried again.
      if (poll(&readable, 1, 100) <= 0) continue;
      char buffer[512];
      ssize_t count = read(master, buffer, sizeof buffer);
      // Happens for instance when no process holds the slave open any more; the caller then gets
      // what was gathered so far.
      if (count <= 0) break;
      received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
  }
  // Both ends and all processes holding the slave share these settings, so the parent can see here
  // what a terminal object in a child has done.
  termios settings() const {
    termios now{};
    tcgetattr(slave, &now);
    return now;
  }

  int master = -1;
  int slave = -1;
  std::string received;
};

// Checks that there is no echo, no gathering of lines, no signals from keys, no CR to LF
// translation and no Ctrl-S/Ctrl-Q flow control. Output processing is not looked at, because
// PosixTerminal leaves it on.
bool isRaw(const termios& t) {
  return (t.c_lflag & (ECHO | ICANON | ISIG)) == 0 && (t.c_iflag & (ICRNL | IXON)) == 0;
}

// The flag words are compared whole, so a bit that isRaw ignores still counts as a difference.
bool sameSettings(const termios& a, const termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN];
}

struct Pipe {
  Pipe() {
    int ends[2];
    // Close-on-exec does nothing on a plain fork, so a forked child can use both ends.
    if (pipe2(ends, O_CLOEXEC) == 0) {
      readEnd = ends[0];
      writeEnd = ends[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (readEnd >= 0) close(readEnd);
    // Makes a second call harmless, including the one from the destructor.
    readEnd = -1;
  }
  // A reader meets the end of input only when no write end is open any more, so a test of that end
  // has to call this first.
  void closeWrite() {
    if (writeEnd >= 0) close(writeEnd);
    writeEnd = -1;
  }
  int readEnd = -1;
  int writeEnd = -1;
};

class PosixTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(pty.master, 0) << "no pseudo-terminal"; }
  SignalGuard signals;  // SIGPIPE ignored, as in the program
  Pty pty;
};

// A child process holding a PosixTerminal on the pty until told to end, since stopping must
// really stop a process. In a group of its own, with its parent outside it, so that the kernel
// does not drop its stops.
class TerminalChild {
 public:
  TerminalChild(const Pty& pty, const std::function<void(PosixTerminal&)>& setUp) {
    pid = fork();
    // The parent, or a failed fork with pid -1, returns here. Everything below runs in the child
    // and ends in _exit, so the child never gets back into the test body.
    if (pid != 0) return;
    setpgid(0, 0);
    PosixTerminal terminal(pty.slave, pty.slave);
    setUp(terminal);
    char one = 1;
    // Sent after the terminal is built and setUp has run, so a signal sent once started() is true
    // meets a terminal in raw mode.
    if (write(ready_.writeEnd, &one, 1) != 1) _exit(2);
    // A stop and continue can interrupt the read. Without the retry the child would end at the
    // first SIGCONT instead of when it is told to.
    while (read(quit_.readEnd, &one, 1) < 0 && errno == EINTR) {
    }
    // Has to be called by hand, because _exit runs no destructors.
    terminal.giveBack();
    _exit(0);
  }
  // The byte is only looked for, not read, so asking again gives the same answer.
  bool started() {
    pollfd readable{ready_.readEnd, POLLIN, 0};
    return poll(&readable, 1, kPatienceMs) == 1;
  }
  // True when the child ended by itself with code 0.
  bool end() {
    char one = 1;
    int status = 0;
    // The order matters: waitpid runs only after the go-ahead byte was written, otherwise it would
    // wait for a child that was never told to end. It also reaps the child, so this works once.
    return write(quit_.writeEnd, &one, 1) == 1 && waitpid(pid, &status, 0) == pid &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  pid_t pid = -1;

 private:
  Pipe ready_, quit_;
};

TEST_F(PosixTerminalTest, RawModeForItsLifetimeAndRestoringTwiceIsSafe) {
  termios before = pty.settings();
  // If the terminal started out raw, the later comparisons would prove nothing.
  ASSERT_FALSE(isRaw(before));
  {
    PosixTerminal terminal(pty.slave, pty.slave);
    EXPECT_TRUE(isRaw(pty.settings()));
    EXPECT_TRUE(pty.settings().c_oflag & OPOST);
    terminal.giveBack();
    EXPECT_TRUE(sameSettings(pty.settings(), before));
    // With the destructor at the closing brace this makes three restores, and the settings must
    // still be the ones from the start.
    terminal.giveBack();
  }
  EXPECT_TRUE(sameSettings(pty.settings(), before));
}

TEST_F(PosixTerminalTest, ReportsTerminalsAndColumns) {
  Pipe file;
  PosixTerminal terminal(pty.slave, pty.slave);
  EXPECT_TRUE(terminal.inputIsTerminal());
  EXPECT_TRUE(terminal.outputIsTerminal());
  EXPECT_EQ(terminal.columns(), 40);
  PosixTerminal redirected(file.readEnd, file.writeEnd);
  EXPECT_FALSE(redirected.inputIsTerminal());
  EXPECT_FALSE(redirected.outputIsTerminal());
  // Output that is no terminal has no width, which is reported as 0.
  EXPECT_EQ(redirected.columns(), 0);
}

TEST_F(PosixTerminalTest, CursorQueryKeepsKeysTypedBeforeTheAnswerInOrder) {
  PosixTerminal terminal(pty.slave, pty.slave);
  // The answer is queued before the question is asked, so the test needs no second thread. Its
  // column 15 counts from 1 and is returned as 14.
  pty.type("ab\x1b[3;15Rc");
  EXPECT_EQ(terminal.cursorColumn(), 14);
  EXPECT_NE(pty.readUntil(kCursorQuery).find(kCursorQuery), std::string::npos);
  std::string taken;
  for (int i = 0; i < 3; ++i) taken += static_cast<char>(terminal.takeByte(0).value);
  // The keys before and after the report come out in typing order, with the report itself cut out.
  EXPECT_EQ(taken, "abc");
  EXPECT_EQ(terminal.takeByte(0).status, InputByte::Status::NothingYet);
}

TEST_F(PosixTerminalTest, HeldKeysMakeTheKeyboardHandleReady) {
  PosixTerminal terminal(pty.slave, pty.slave);
  pty.type("x\x1b[1;1R");
  ASSERT_EQ(terminal.cursorColumn(), 0);
  // The query had to read 'x' to get at the answer behind it, so the key is held in the object and
  // the terminal device has nothing left to report. Polling the device alone would miss it.
  WaitHandle handle = terminal.keyboardWaitHandle();
  pollfd ready{handle.fd, handle.events, 0};
  EXPECT_EQ(poll(&ready, 1, 0), 1);
  EXPECT_EQ(terminal.takeByte(0).value, 'x');
  // Fetched again because the handle to wait on may differ once no key is held.
  handle = terminal.keyboardWaitHandle();
  ready = {handle.fd, handle.events, 0};
  EXPECT_EQ(poll(&ready, 1, 0), 0);
}

TEST_F(PosixTerminalTest, CursorQueryWithoutAnAnswerGivesColumnZero) {
  PosixTerminal terminal(pty.slave, pty.slave);
  // Nobody replies here, so the query has to give up by itself rather than block.
  EXPECT_EQ(terminal.cursorColumn(), 0);
}

TEST_F(PosixTerminalTest, TakesBytesWithADeadlineAndPutsBack) {
  PosixTerminal terminal(pty.slave, pty.slave);
  EXPECT_EQ(terminal.takeByte(0).status, InputByte::Status::NothingYet);
  pty.type("\x03\r");
  InputByte first = terminal.takeByte(Terminal::kWaitForever);
  EXPECT_EQ(first.value, 3);  // Ctrl-C is a byte, not a signal
  // The returned byte must come out ahead of the '\r' that is still waiting.
  terminal.putBack(first.value);
  EXPECT_EQ(terminal.takeByte(0).value, 3);
  EXPECT_EQ(terminal.takeByte(0).value, '\r');  // no CR to LF translation
}

TEST_F(PosixTerminalTest, DiscardDropsTypeAhead) {
  PosixTerminal terminal(pty.slave, pty.slave);
  pty.type("abc");
  ASSERT_EQ(terminal.takeByte(kPatienceMs).value, 'a');  // 'b' and 'c' may be held already
  // Has to empty both places where type-ahead can sit: the bytes already read into the object and
  // those still queued in the kernel.
  terminal.discardInput();
  EXPECT_EQ(terminal.takeByte(0).status, InputByte::Status::NothingYet);
}

TEST_F(PosixTerminalTest, HangUpIsTheEndOfInput) {
  PosixTerminal terminal(pty.slave, pty.slave);
  close(pty.master);
  pty.master = -1;
  EXPECT_EQ(terminal.takeByte(Terminal::kWaitForever).status, InputByte::Status::EndOfInput);
}

TEST_F(PosixTerminalTest, RedirectedInputEndsAndIsNotDiscarded) {
  Pipe file;
  std::string bytes = "xy";
  ASSERT_EQ(write(file.writeEnd, bytes.data(), 2), 2);
  // Without this the read after 'y' would wait for more instead of meeting the end.
  file.closeWrite();
  PosixTerminal terminal(file.readEnd, pty.slave);
  EXPECT_EQ(terminal.takeByte(Terminal::kWaitForever).value, 'x');
  // Drops nothing from a pipe: redirected input is not type-ahead, and losing 'y' would lose part
  // of the file.
  terminal.discardInput();
  EXPECT_EQ(terminal.takeByte(Terminal::kWaitForever).value, 'y');
  EXPECT_EQ(terminal.takeByte(Terminal::kWaitForever).status, InputByte::Status::EndOfInput);
  // The end is lasting: even a request that does not wait gets EndOfInput, not NothingYet.
  EXPECT_EQ(terminal.takeByte(0).status, InputByte::Status::EndOfInput);
}

TEST_F(PosixTerminalTest, ScreenGetsGlyphsAndRedirectedOutputGetsBytes) {
  Pipe file;
  PosixTerminal terminal(pty.slave, file.writeEnd);
  ScreenUpdate update;
  update.text("\x82\x01");
  terminal.writeScreen(update);
  terminal.writeOutput("\x82\r\n");
  // Screen text reaches the pty although the output is a pipe, and there byte 0x82 appears as é
  // and byte 1 as a smiley.
  EXPECT_NE(pty.readUntil("é☺").find("é☺"), std::string::npos);
  char buffer[8];
  // Three bytes prove that nothing was converted: as UTF-8, é alone would take two, and CR LF
  // passes unchanged.
  ASSERT_EQ(read(file.readEnd, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "\x82\r\n");
}

TEST_F(PosixTerminalTest, WritingToAClosedPipeIsIgnored) {
  Pipe file;
  // With no reader left a write raises SIGPIPE, which would end the test process if the fixture
  // did not have it ignored.
  file.closeRead();
  PosixTerminal terminal(pty.slave, file.writeEnd);
  terminal.writeOutput("lost");
  // A second write shows that the first failure left the object usable; the screen has to go on
  // working too.
  terminal.writeOutput("lost again");
  ScreenUpdate update;
  update.text("still here");
  terminal.writeScreen(update);
  EXPECT_NE(pty.readUntil("still here").find("still here"), std::string::npos);
}

TEST_F(PosixTerminalTest, StopRestoresTheTerminalAndContinueSetsRawModeAgain) {
  termios before = pty.settings();
  TerminalChild terminal(pty, [](PosixTerminal& terminal) {
    ScreenUpdate hide;
    // Gives the stop something to undo and the continue something to bring back.
    hide.hideCursor();
    terminal.writeScreen(hide);
  });
  pid_t child = terminal.pid;
  ASSERT_GE(child, 0);
  ASSERT_TRUE(terminal.started());
  // The hide sequence must be in the received text before the stop, since its position is looked
  // up there later.
  pty.readUntil(kCursorHidden);
  EXPECT_TRUE(isRaw(pty.settings()));

  kill(child, SIGTSTP);
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child too. Once it does, the terminal must
  // already have been given back, so the settings can be compared without waiting.
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  EXPECT_NE(pty.readUntil(kScreenAsFound).find(kScreenAsFound), std::string::npos);

  std::size_t hiddenOnce = pty.received.find(kCursorHidden);
  kill(child, SIGCONT);
  std::string after = pty.readUntil(std::string(kDefaultAttributes) + std::string(kCursorHidden));
  // The first hide sequence is still in the text, so the search starts one place after it and
  // finds only one sent by the continue.
  EXPECT_NE(after.find(kCursorHidden, hiddenOnce + 1), std::string::npos);
  EXPECT_TRUE(isRaw(pty.settings()));

  EXPECT_TRUE(terminal.end());
  EXPECT_TRUE(sameSettings(pty.settings(), before));
}

// A stop that comes while the cursor query waits for its answer is made only after the answer
// is in, so the answer is neither echoed by the cooked terminal nor lost.
TEST_F(PosixTerminalTest, AStopDuringTheCursorQueryWaitsForTheAnswer) {
  Pipe column;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    PosixTerminal terminal(pty.slave, pty.slave);
    char found = static_cast<char>(terminal.cursorColumn());
    if (write(column.writeEnd, &found, 1) != 1) _exit(2);
    terminal.giveBack();
    // Written last, so once the parent has read it, everything shown earlier, including any echo,
    // is in the received text.
    if (write(pty.slave, "END", 3) != 3) _exit(2);
    _exit(0);
  }
  // Once the query is on the screen the child is waiting for its answer, which is the moment the
  // stop has to hit.
  pty.readUntil(kCursorQuery);
  kill(child, SIGTSTP);
  poll(nullptr, 0, 30);  // lets a stop that does not wait for the answer happen first
  pty.type("\x1b[3;7R");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  kill(child, SIGCONT);
  char found = 0;
  pollfd answered{column.readEnd, POLLIN, 0};
  ASSERT_EQ(poll(&answered, 1, kPatienceMs), 1);
  ASSERT_EQ(read(column.readEnd, &found, 1), 1);
  // Column 7 of the answer, counted from zero.
  EXPECT_EQ(found, 6);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A cooked terminal echoes an Esc byte as "^[", so that text would betray an answer that arrived
  // after raw mode was given up.
  EXPECT_EQ(pty.readUntil("END").find("^["), std::string::npos)
      << "the answer was echoed while the program was stopped";
}

// A stop the program cannot see (SIGSTOP) during which a shell takes the terminal back: the
// continue still brings raw mode back.
TEST_F(PosixTerminalTest, AContinueAfterAnUnseenStopSetsRawModeAgain) {
  termios before = pty.settings();
  TerminalChild terminal(pty, [](PosixTerminal&) {});
  pid_t child = terminal.pid;
  ASSERT_GE(child, 0);
  ASSERT_TRUE(terminal.started());
  kill(child, SIGSTOP);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  // Raw mode still being on confirms that the child had no chance to react to the stop.
  ASSERT_TRUE(isRaw(pty.settings()));
  tcsetattr(pty.slave, TCSANOW, &before);  // what a shell does with the terminal it gets back
  kill(child, SIGCONT);
  // This continue gives no agreed text to wait for, so the settings are looked at every 10 ms, up
  // to 500 times.
  for (int tries = 0; tries < kPatienceMs / 10 && !isRaw(pty.settings()); ++tries) {
    poll(nullptr, 0, 10);
  }
  EXPECT_TRUE(isRaw(pty.settings()));
  EXPECT_TRUE(terminal.end());
  EXPECT_TRUE(sameSettings(pty.settings(), before));
}

// A wait for a key ends once the program is continued after a stop, so that the line read can
// redraw; the next key typed is still read.
TEST_F(PosixTerminalTest, AContinueEndsAWaitForAKeyOnceAndIsNotedOnce) {
  Pipe ready, report;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    PosixTerminal terminal(pty.slave, pty.slave);
    char one = 1;
    // Sent before the wait begins, so the stop may land just ahead of takeByte or inside it; the
    // expectations are the same for both.
    if (write(ready.writeEnd, &one, 1) != 1) _exit(2);
    InputByte woken = terminal.takeByte(Terminal::kWaitForever);
    bool noted = terminal.takeContinued();
    bool notedAgain = terminal.takeContinued();
    InputByte typed = terminal.takeByte(Terminal::kWaitForever);
    // Packed into single bytes so that one write and one read carry the whole result. The checks
    // have to be made in the parent, which runs the test.
    char seen[] = {static_cast<char>(woken.status), noted, notedAgain,
                   static_cast<char>(typed.value)};
    if (write(report.writeEnd, seen, sizeof seen) != sizeof seen) _exit(2);
    terminal.giveBack();
    _exit(0);
  }
  pollfd started{ready.readEnd, POLLIN, 0};
  ASSERT_EQ(poll(&started, 1, kPatienceMs), 1);
  kill(child, SIGTSTP);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  kill(child, SIGCONT);
  // Typing before the child has resumed could let 'k' end the first wait in place of the continue.
  pty.readUntil(std::string(kScreenAsFound) + std::string(kDefaultAttributes));  // resumed
  pty.type("kx");  // x releases a child whose wait the continue failed to end
  char seen[4] = {};
  pollfd reported{report.readEnd, POLLIN, 0};
  ASSERT_EQ(poll(&reported, 1, kPatienceMs), 1);
  ASSERT_EQ(read(report.readEnd, seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  EXPECT_EQ(seen[0], static_cast<char>(InputByte::Status::NothingYet));
  EXPECT_TRUE(seen[1]);
  // Asking for the note clears it, so one continue leads to one redraw.
  EXPECT_FALSE(seen[2]);
  EXPECT_EQ(seen[3], 'k');
  ASSERT_EQ(waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace kovran
