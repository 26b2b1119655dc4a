/*
 * Runs a program on a pseudo-terminal and plays the terminal for it. Bytes read from the master
 * side are kept in raw_ and fed to libvterm, whose screen answers the questions about rows, cursor
 * and looks, and whose callbacks update the cursor fields, count bells and send replies back to
 * the program. Nothing is read in the background: the screen moves on only when a wait, update(),
 * resize() or hangUp() drains the descriptors. Waits alternate between draining, testing their
 * condition and sleeping in pump().
 */
#include "terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "sim_device.h"

namespace kovran::e2e {

namespace {

// The lead byte carries the high bits and each following byte six more. U+00E9 becomes C3 A9,
// since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29; U+2500 becomes E2 94 80.
void appendUtf8(std::string& text, std::uint32_t code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (code >> 18));
    text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Gives up after the timeout, so a program that stops reading fails the test instead of hanging it.
bool writeAllWithin(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      // A write may take only part of the bytes; the rest stays in the view for the next round. An
      // interrupted write falls through both error branches and is simply tried again.
      bytes.remove_prefix(static_cast<std::size_t>(put));
    } else if (put < 0 && errno == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, millisecondsUntil(deadline));
    } else if (put < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Setting the descriptor to -1 makes a second close harmless, so closeInput() and hangUp() can run
// before the destructor closes the same fields.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Compares field by field, with all control characters taken as one block, so a difference in a
// single c_cc entry is enough to fail.
bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// libvterm takes plain function pointers and a user pointer, so these are static and get the
// session back from user. Being nested in the class, they may write its private fields.
struct TerminalSession::Callbacks {
  static int setTermProp(VTermProp property, VTermValue* value, void* user) {
    auto* session = static_cast<TerminalSession*>(user);
    if (property == VTERM_PROP_CURSORVISIBLE) session->cursorVisible_ = value->boolean != 0;
    if (property == VTERM_PROP_CURSORBLINK) session->cursorBlink_ = value->boolean != 0;
    if (property == VTERM_PROP_CURSORSHAPE) session->cursorShape_ = shapeOf(value->number);
    return 1;
  }
  static CursorShape shapeOf(int number) {
    switch (number) {
      case VTERM_PROP_CURSORSHAPE_BLOCK: return CursorShape::Block;
      case VTERM_PROP_CURSORSHAPE_UNDERLINE: return CursorShape::Underline;
      case VTERM_PROP_CURSORSHAPE_BAR_LEFT: return CursorShape::Bar;
      default: return CursorShape::Unknown;
    }
  }
  static int bell(void* user) {
    ++static_cast<TerminalSession*>(user)->bells_;
    return 1;
  }
  static void output(const char* bytes, std::size_t length, void* user) {
    static_cast<TerminalSession*>(user)->answer(bytes, length);
  }
};

TerminalSession::TerminalSession(std::string program, SessionOptions options)
    : options_(std::move(options)) {
  ignoreBrokenPipes();
  winsize size{};
  size.ws_row = static_cast<unsigned short>(options_.rows);
  size.ws_col = static_cast<unsigned short>(options_.columns);
  // The master is the terminal's side. The slave stays open here for the whole session, so the pty
  // outlives the program: its last output can still be read and its settings queried after it has
  // ended.
  if (openpty(&master_, &heldSlave_, nullptr, nullptr, &size) != 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  // A copy of the master inherited by the program would keep the terminal alive after hangUp()
  // closes this one.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(heldSlave_, F_SETFD, FD_CLOEXEC);
  setNonBlocking(master_);
  // Taken before the child exists, so these are settings the program cannot have touched yet.
  tcgetattr(heldSlave_, &startSettings_);
  startVterm();

  ChildSetup setup{program, options_.args, options_.environment, heldSlave_, heldSlave_, heldSlave_,
                   heldSlave_, options_.workingDirectory};
  setup.environment.emplace_back("TERM", "xterm");
  // The helper runs its first argument with the rest as arguments: program "p" with args {"-x"}
  // becomes the helper with {"p", "-x"}. The insert must come before setup.program is overwritten.
  // From here on pid() is the helper's, not the program's.
  if (options_.asForegroundJob) {
    setup.args.insert(setup.args.begin(), setup.program);
    setup.program = KOVRAN_FOREGROUND_JOB;
  }
  int pipeEnds[2];
  // Only stdinFd or stdoutFd is swapped for a pipe end; the setup's other descriptors still lead
  // to the pty. The session's own ends are non-blocking, so neither typing nor draining can hang
  // on them.
  if (options_.stdinPiped) {
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    setup.stdinFd = pipeEnds[0];
    stdinWrite_ = pipeEnds[1];
    setNonBlocking(stdinWrite_);
  }
  if (options_.stdoutPiped) {
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    setup.stdoutFd = pipeEnds[1];
    stdoutRead_ = pipeEnds[0];
    setNonBlocking(stdoutRead_);
  }
  child_ = std::make_unique<ChildProcess>(setup);
  // The child's ends are closed here once it has been started. Were the write end of stdout kept,
  // the read end would never report end of file; were the read end of stdin kept, writing to an
  // ended program would not fail.
  if (options_.stdinPiped) ::close(setup.stdinFd);
  if (options_.stdoutPiped) ::close(setup.stdoutFd);
}

TerminalSession::~TerminalSession() {
  child_.reset();
  closeFd(stdinWrite_);
  closeFd(stdoutRead_);
  closeFd(heldSlave_);
  closeFd(master_);
  // The screen belongs to vterm_ and goes with it, so screen_ needs no release of its own.
  if (vterm_ != nullptr) vterm_free(vterm_);
}

void TerminalSession::startVterm() {
  vterm_ = vterm_new(options_.rows, options_.columns);
  vterm_set_utf8(vterm_, 1);
  vterm_output_set_callback(vterm_, &Callbacks::output, this);
  screen_ = vterm_obtain_screen(vterm_);
  // libvterm keeps the pointer to this table, not a copy, so it must outlive every session.
  // Sharing it is fine because the session itself travels as the user pointer.
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks table{};
    table.settermprop = &Callbacks::setTermProp;
    table.bell = &Callbacks::bell;
    return table;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  // Runs after the callbacks are set, so the cursor properties announced by the reset reach the
  // session's fields.
  vterm_screen_reset(screen_, 1);
  // Goes straight to libvterm and not into raw_, so rawOutput() and the searches through it cover
  // only what came over the pty.
  vterm_input_write(vterm_, options_.drawnBefore.data(), options_.drawnBefore.size());
}

// Called by libvterm from inside vterm_input_write(), that is, while output is being drained. With
// answers switched off the reply is neither sent nor counted; a delayed one counts as soon as it
// is queued.
void TerminalSession::answer(const char* bytes, std::size_t length) {
  if (!options_.answerCursorQuery) return;
  ++replies_;
  if (options_.answerDelay.count() > 0) {
    lateAnswers_.push_back({std::chrono::steady_clock::now() + options_.answerDelay, std::string(bytes, length)});
    return;
  }
  writeAllWithin(master_, std::string_view(bytes, length), options_.timeout);
}

// The delay is the same for every answer, so the queue is in order of due time and checking the
// front is enough. Only pump() calls this, so late answers leave only while a test is waiting.
void TerminalSession::sendDueAnswers() {
  auto now = std::chrono::steady_clock::now();
  while (!lateAnswers_.empty() && lateAnswers_.front().due <= now) {
    writeAllWithin(master_, lateAnswers_.front().bytes, options_.timeout);
    lateAnswers_.erase(lateAnswers_.begin());
  }
}

void TerminalSession::type(std::string_view keys) {
  // After closeInput() the pipe descriptor is -1, so typing into a piped stdin throws.
  if (!writeAllWithin(options_.stdinPiped ? stdinWrite_ : master_, keys, options_.timeout))
    throw std::runtime_error("the program did not take the typed keys");
}

void TerminalSession::writeAsAnotherProgram(std::string_view bytes) {
  // Written on the slave side, the bytes come back through the master like the program's own
  // output, so they are drawn and also land in raw_.
  if (!writeAllWithin(heldSlave_, bytes, options_.timeout)) throw std::runtime_error("the terminal did not take the bytes");
}

// Bytes written to the master pass the line discipline, so with the usual settings a Ctrl-C typed
// here becomes SIGINT even when stdin is a pipe.
void TerminalSession::typeOnTerminal(std::string_view keys) {
  if (!writeAllWithin(master_, keys, options_.timeout)) throw std::runtime_error("the program did not take the typed keys");
}

void TerminalSession::closeInput() { closeFd(stdinWrite_); }

void TerminalSession::resize(int rows, int columns) {
  // Output already written for the old size has to be drawn at that size, before libvterm and then
  // the kernel learn the new one.
  drainAll();
  vterm_set_size(vterm_, rows, columns);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(master_, TIOCSWINSZ, &size);
}

void TerminalSession::hangUp() {
  // Output still waiting in the pty would be lost with the master, so it is taken in first.
  drainAll();
  closeFd(master_);
}

bool TerminalSession::readTerminal() {
  std::string bytes;
  bool more = device::readAvailable(master_, bytes);
  raw_ += bytes;
  vterm_input_write(vterm_, bytes.data(), bytes.size());
  return more;
}

bool TerminalSession::readCapturedStdout() {
  if (stdoutRead_ < 0) return false;
  bool more = device::readAvailable(stdoutRead_, stdout_);
  // Once nothing more can come, the descriptor becomes -1: later calls return at once and pump()
  // leaves the pipe out of its poll.
  if (!more) closeFd(stdoutRead_);
  return more;
}

void TerminalSession::drainAll() {
  readTerminal();
  readCapturedStdout();
}

void TerminalSession::update() {
  drainAll();
  // The program may write and end between the first drain and this check; once it has exited, a
  // second drain catches those last bytes.
  if (child_->hasExited()) drainAll();
}

// Sleeps until output arrives, the program ends or the deadline; false when nothing more can come.
bool TerminalSession::pump(std::chrono::steady_clock::time_point deadline) {
  if (child_->hasExited()) {
    drainAll();
    return false;
  }
  sendDueAnswers();
  // Wakes early for the next late answer. With 2 s left and an answer due in 50 ms, the poll
  // sleeps at most 50 ms and the next call sends it.
  if (!lateAnswers_.empty()) deadline = std::min(deadline, lateAnswers_.front().due);
  pollfd sources[3] = {{master_, POLLIN, 0}, {child_->exitFd(), POLLIN, 0}, {stdoutRead_, POLLIN, 0}};
  // The stdout pipe is last in the array, so a count of 2 drops it when it is absent or closed.
  // The exit descriptor wakes the poll when the program ends without printing.
  int ready = ::poll(sources, stdoutRead_ >= 0 ? 3 : 2, millisecondsUntil(deadline));
  if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  drainAll();
  // Also true after a plain timeout or an interrupted poll; checking the deadline is left to
  // waitFor().
  return true;
}

bool TerminalSession::waitFor(const std::function<bool()>& condition) {
  return waitFor(condition, options_.timeout);
}

bool TerminalSession::waitFor(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Draining comes before the test, and the test before the deadline check, so the condition
    // sees fresh output and is tried at least once, even with a timeout of zero.
    drainAll();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The program has ended and pump() has drained its last output, so one final test decides.
    if (!pump(deadline)) return condition();
  }
}

bool TerminalSession::waitForText(std::string_view text) {
  return waitFor([&] { return screenText().find(text) != std::string::npos; });
}

std::optional<ExitStatus> TerminalSession::waitForExit() {
  waitFor([&] { return child_->hasExited(); });
  // Takes in what the program printed just before it ended, so the screen and captured stdout are
  // up to date when the status is returned.
  drainAll();
  return child_->status();
}

bool TerminalSession::running() { return !child_->hasExited(); }

std::string TerminalSession::row(int index) const {
  std::string text;
  // Length in bytes up to the last cell that is not blank. Cells a, space, b and two empty ones
  // give "a b  " with kept at 3, so the resize leaves "a b". Never-written cells and printed
  // spaces are trimmed alike.
  std::size_t kept = 0;
  for (int column = 0; column < options_.columns; ++column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{index, column}, &cell);
    if (cell.width == 0) continue;
    if (cell.chars[0] == 0) {
      text += ' ';
      continue;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) appendUtf8(text, cell.chars[i]);
    if (cell.chars[0] != ' ') kept = text.size();
  }
  text.resize(kept);
  return text;
}

std::vector<std::string> TerminalSession::rows() const {
  std::vector<std::string> all;
  for (int index = 0; index < options_.rows; ++index) all.push_back(row(index));
  return all;
}

// Blank rows between texts stay, so line positions hold: rows "a", "", "b", "" give "a\n\nb".
std::string TerminalSession::screenText() const {
  std::vector<std::string> all = rows();
  while (!all.empty() && all.back().empty()) all.pop_back();
  std::string text;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) text += '\n';
    text += all[i];
  }
  return text;
}

CursorPosition TerminalSession::cursor() const {
  VTermPos position{};
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &position);
  return {position.row, position.col};
}

// Searches the whole output of the run, so a query split across two reads is still found, and
// queries count even when the terminal does not answer them.
int TerminalSession::cursorQueriesSeen() const {
  int seen = 0;
  for (std::size_t at = raw_.find("\x1b[6n"); at != std::string::npos; at = raw_.find("\x1b[6n", at + 1)) ++seen;
  return seen;
}

std::string TerminalSession::lastCursorShapeSequence() const {
  // Walks back from the last " q", since ordinary text can contain those two characters too; a hit
  // counts only if digits, or nothing, and ESC [ stand before it.
  for (std::size_t end = raw_.rfind(" q"); end != std::string::npos && end > 0;
       end = raw_.rfind(" q", end - 1)) {
    std::size_t start = end;
    while (start > 0 && raw_[start - 1] >= '0' && raw_[start - 1] <= '9') --start;
    // The length runs from ESC to the q. With ESC at 10, the digit 5 at 12 and the space at 13,
    // start is 12 and end 13, so 13 + 4 - 12 = 5 bytes are taken from offset 10.
    if (start >= 2 && raw_.compare(start - 2, 2, "\x1b[") == 0) return raw_.substr(start - 2, end + 4 - start);
  }
  return "";
}

// Reads the attributes the next character would get, which may match no cell on the screen; this
// is how a colour or bold left on by the program shows up.
TextLook TerminalSession::pen() const {
  VTermState* state = vterm_obtain_state(vterm_);
  auto attribute = [&](VTermAttr which) {
    VTermValue value{};
    vterm_state_get_penattr(state, which, &value);
    return value;
  };
  TextLook look;
  look.bold = attribute(VTERM_ATTR_BOLD).boolean != 0;
  look.reverse = attribute(VTERM_ATTR_REVERSE).boolean != 0;
  look.underline = attribute(VTERM_ATTR_UNDERLINE).number != 0;
  VTermColor foreground = attribute(VTERM_ATTR_FOREGROUND).color;
  VTermColor background = attribute(VTERM_ATTR_BACKGROUND).color;
  look.defaultForeground = VTERM_COLOR_IS_DEFAULT_FG(&foreground);
  look.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&background);
  return look;
}

TextLook TerminalSession::lookAt(int row, int column) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
  TextLook look;
  look.bold = cell.attrs.bold != 0;
  look.reverse = cell.attrs.reverse != 0;
  look.underline = cell.attrs.underline != 0;
  look.defaultForeground = VTERM_COLOR_IS_DEFAULT_FG(&cell.fg);
  look.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
  return look;
}

void TerminalSession::signalProgram(int signal) {
  if (!options_.asForegroundJob) {
    ::kill(pid(), signal);
    return;
  }
  // pid() is the waiting helper here, so the target is the group that holds the terminal, reached
  // through the negative id.
  pid_t group = tcgetpgrp(master_);
  // Without the check, a group of 0 would signal the test's own process group, and -1 would turn
  // into process 1.
  if (group > 0) ::kill(-group, signal);
}

bool TerminalSession::waitForForegroundJob() {
  return waitFor([&] {
    pid_t group = tcgetpgrp(master_);
    // The helper leads the session, so its own group has the terminal until it is handed to the
    // job; a different group means the handover has happened.
    return group > 0 && group != pid();
  });
}

termios TerminalSession::settingsNow() const {
  termios settings{};
  if (tcgetattr(heldSlave_, &settings) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
  return settings;
}

}  // namespace kovran::e2e
