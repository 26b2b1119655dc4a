/*
 * Carries bytes between the program and a POSIX terminal or redirected streams. Input is read in
 * blocks into held_, and takeByte hands it out one byte at a time; cursorColumn adds whatever was
 * typed around the cursor answer to the same queue, so typing order survives. Once a read finds
 * the end, ended_ stays set and takeByte reports the end as soon as held_ is empty. Screen updates
 * and the cursor query both hold the screen lock of rawMode_, which keeps a stop from falling in
 * the middle of either.
 */
#include "console/posix_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/program_end.h"
#include "console/terminal_codes.h"

namespace kovran {

namespace {

// A terminal that does not answer the cursor query within this time is taken to be in
// column 0.
constexpr std::chrono::milliseconds kCursorAnswerWait{200};

bool isTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

int screenFor(int input, int output) {
  if (isTerminal(output)) return output;
  if (isTerminal(input)) return input;
  return -1;
}

int openControllingTerminal() { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }

// With redirected input the screen's terminal is set raw instead, because the cursor answer is
// then read from it.
int rawModeFd(int input, int screen) {
  if (isTerminal(input)) return input;
  return isTerminal(screen) ? screen : -1;
}

// The read end of a pipe holding one byte that is never taken out, so a poll on it reports
// readable at once, every time. Gives -1 when the pipe cannot be made or filled.
int makeAlwaysReady() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return -1;
  }
  char one = 0;
  ssize_t written = ::write(ends[1], &one, 1);
  ::close(ends[1]);
  if (written != 1) {
    ::close(ends[0]);
    return -1;
  }
  return ends[0];
}

// The cursor sequence that a stop must put back, if this update changes the cursor.
std::optional<std::string_view> lastCursorSequence(const ScreenUpdate& update) {
  // The last cursor operation wins: a hide followed by a show with a Block shape gives
  // kCursorBlock.
  std::optional<std::string_view> sequence;
  for (const ScreenOp& op : update.ops()) {
    if (op.kind == ScreenOp::Kind::HideCursor) sequence = kCursorHidden;
    if (op.kind == ScreenOp::Kind::ShowCursor) {
      sequence = op.shape == CursorShape::Block ? kCursorBlock : kCursorUnderline;
    }
  }
  return sequence;
}

}  // namespace

PosixTerminal::PosixTerminal() : PosixTerminal(STDIN_FILENO, STDOUT_FILENO, [] {
  if (isTerminal(STDOUT_FILENO)) return STDOUT_FILENO;
  if (!isTerminal(STDIN_FILENO)) return -1;
  int tty = openControllingTerminal();
  return tty >= 0 ? tty : STDIN_FILENO;
}()) {
  // Only a descriptor opened here is closed by the destructor; the standard streams are left open.
  if (screen_ != STDOUT_FILENO && screen_ != STDIN_FILENO) {
    ownedScreen_ = screen_;
  }
}

PosixTerminal::PosixTerminal(int input, int output)
    : PosixTerminal(input, output, screenFor(input, output)) {}

PosixTerminal::PosixTerminal(int input, int output, int screen)
    : input_(input),
      output_(output),
      screen_(screen),
      inputIsTerminal_(isTerminal(input)),
      outputIsTerminal_(isTerminal(output)),
      screenWriter_(screen),
      outputWriter_(output),
      alwaysReady_(makeAlwaysReady()),
      rawMode_(rawModeFd(input, screen), screen) {}

PosixTerminal::~PosixTerminal() {
  // Must come before the closes: restoring writes to the screen, which may be ownedScreen_.
  rawMode_.restore();
  if (alwaysReady_ >= 0) ::close(alwaysReady_);
  if (ownedScreen_ >= 0) ::close(ownedScreen_);
}

int PosixTerminal::columns() const {
  winsize size{};
  int fd = screen_ >= 0 ? screen_ : input_;
  if (!isTerminal(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_col;
}

// The answer comes back on the terminal's input: standard input, or the screen when
// standard input is redirected.
int PosixTerminal::answerFd() const {
  if (!isTerminal(screen_)) return -1;
  if (inputIsTerminal_) return input_;
  return screen_;
}

int PosixTerminal::cursorColumn() {
  int fd = answerFd();
  if (fd < 0 || !rawMode_.active()) {
    return 0;
  }
  // Held until the answer is in, so that a stop never leaves it to the cooked terminal.
  auto screen = rawMode_.holdScreen();
  screenWriter_.writeAll(kCursorQuery);
  auto deadline = std::chrono::steady_clock::now() + kCursorAnswerWait;
  Text received;
  std::optional<CursorReport> report;
  while (!report) {
    // The limit covers the whole answer, not each read: if a first part arrives after 50 ms, the
    // next wait gets at most 150 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readMore(fd, static_cast<int>(left.count()), received)) {
      break;
    }
    report = findCursorReport(received);
  }
  if (report) {
    received.erase(report->start, report->length);
  }
  // Keys read from the screen's terminal are dropped when input is redirected, since they are not
  // part of that input.
  if (fd == input_) {
    held_.insert(held_.end(), received.begin(), received.end());  // typed ahead, kept in order
  }
  return report ? report->column : 0;
}

bool PosixTerminal::readMore(int fd, int timeoutMs, Text& into) {
  WaitHandle readable{fd, POLLIN};
  if (!waitUntilReady({&readable, 1}, timeoutMs)) {
    return false;
  }
  char buffer[256];
  ssize_t count = ::read(fd, buffer, sizeof buffer);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
    // Nothing was added, but the caller may try again within its deadline.
    return true;
  }
  if (count <= 0) {
    return false;
  }
  into.append(buffer, static_cast<std::size_t>(count));
  return true;
}

InputByte PosixTerminal::takeByte(int timeoutMs) {
  for (;;) {
    if (!held_.empty()) {
      std::uint8_t byte = held_.front();
      held_.pop_front();
      return InputByte::byte(byte);
    }
    if (ended_) {
      return InputByte::endOfInput();
    }
    // Only an endless wait also wakes for a continue; it returns without a byte so that the caller
    // can redraw before waiting again.
    if (timeoutMs == kWaitForever && waitEndedByContinue()) {
      return InputByte::nothingYet();
    }
    WaitHandle readable{input_, POLLIN};
    if (timeoutMs != kWaitForever && !waitUntilReady({&readable, 1}, timeoutMs)) {
      return InputByte::nothingYet();
    }
    std::uint8_t buffer[4096];
    ssize_t count = ::read(input_, buffer, sizeof buffer);
    if (count > 0) {
      held_.insert(held_.end(), buffer, buffer + count);
    } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
      ended_ = true;  // end of file, or a terminal that has hung up (EIO)
    } else if (timeoutMs != kWaitForever) {
      return InputByte::nothingYet();
    }
  }
}

// Sleeps until the input is readable or a continue has come; true for the continue.
bool PosixTerminal::waitEndedByContinue() {
  WaitHandle handles[] = {{input_, POLLIN}, {rawMode_.continueNoticeFd(), POLLIN}};
  ReadyHandles ready = waitForReady(handles, kWaitForever);
  // A set bit only says the notice may be ready, so clearing it decides. When a key is ready too,
  // it stays unread for the next call.
  return isReady(ready, 1) && rawMode_.clearContinueNotice();
}

void PosixTerminal::discardInput() {
  if (!inputIsTerminal_) {
    return;  // what is held of a redirected input is not type-ahead
  }
  // Typed keys can be in two places: the kernel's queue and held_.
  tcflush(input_, TCIFLUSH);
  held_.clear();
}

WaitHandle PosixTerminal::keyboardWaitHandle() const {
  // Bytes already in held_ no longer make input_ readable, so sleeping on it could miss them.
  if (!held_.empty() || ended_) {
    return {alwaysReady_, POLLIN};
  }
  return {input_, POLLIN};
}

void PosixTerminal::writeScreen(const ScreenUpdate& update) {
  if (screen_ < 0) {
    return;
  }
  Text bytes = encodeScreenUpdate(update);
  auto screen = rawMode_.holdScreen();
  // Noted under the same lock as the write, so a stop puts back the cursor that matches the
  // screen.
  if (auto cursor = lastCursorSequence(update)) {
    rawMode_.noteCursor(*cursor);
  }
  screenWriter_.writeAll(bytes);
}

void PosixTerminal::writeOutput(std::string_view bytes) { outputWriter_.writeAll(bytes); }

}  // namespace kovran
