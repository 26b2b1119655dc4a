#include "console/posix_raw_mode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console/terminal_codes.h"

namespace kovran {

namespace {

// What the stop and continue handlers need. A signal handler can reach nothing else, so this
// one piece of process-wide state is unavoidable; it is written only outside the handlers.
struct StopState {
  volatile std::sig_atomic_t active = 0;
  int fd = -1;
  int screenFd = -1;
  termios original{};
  termios raw{};
  char cursor[32] = {};
  volatile std::sig_atomic_t cursorLength = 0;
};
StopState stopState;

void writeRaw(int fd, const char* bytes, std::size_t length) {
  while (fd >= 0 && length > 0) {
    ssize_t written = ::write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

void onStop(int) {
  int savedErrno = errno;
  if (stopState.active) {
    tcsetattr(stopState.fd, TCSANOW, &stopState.original);
    writeRaw(stopState.screenFd, kCursorAsBefore.data(), kCursorAsBefore.size());
  }
  // SIGSTOP cannot be caught or blocked, so the stop happens here and now.
  kill(getpid(), SIGSTOP);
  errno = savedErrno;
}

void onContinue(int) {
  int savedErrno = errno;
  if (stopState.active) {
    tcsetattr(stopState.fd, TCSANOW, &stopState.raw);
    writeRaw(stopState.screenFd, stopState.cursor,
             static_cast<std::size_t>(stopState.cursorLength));
  }
  errno = savedErrno;
}

termios rawFrom(const termios& original) {
  termios raw = original;
  raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON | IXOFF | BRKINT));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

void install(int signal, void (*handler)(int), struct sigaction& saved) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, &saved);
}

}  // namespace

PosixRawMode::PosixRawMode(int fd, int screenFd) {
  termios original{};
  if (fd < 0 || !isatty(fd) || tcgetattr(fd, &original) != 0) {
    return;
  }
  stopState.fd = fd;
  stopState.screenFd = screenFd;
  stopState.original = original;
  stopState.raw = rawFrom(original);
  stopState.cursorLength = 0;
  // TCSANOW rather than TCSAFLUSH: keys typed before the start are kept for the first read.
  tcsetattr(fd, TCSANOW, &stopState.raw);
  install(SIGTSTP, onStop, savedStop_);
  install(SIGCONT, onContinue, savedContinue_);
  stopState.active = 1;
  active_ = true;
}

PosixRawMode::~PosixRawMode() { restore(); }

void PosixRawMode::restore() {
  if (!active_) {
    return;
  }
  active_ = false;
  stopState.active = 0;
  sigaction(SIGTSTP, &savedStop_, nullptr);
  sigaction(SIGCONT, &savedContinue_, nullptr);
  tcsetattr(stopState.fd, TCSADRAIN, &stopState.original);
}

void PosixRawMode::noteCursor(std::string_view sequence) {
  if (!active_) {
    return;
  }
  std::size_t length = std::min(sequence.size(), sizeof stopState.cursor);
  stopState.cursorLength = 0;  // the handler writes nothing while the bytes change
  std::memcpy(stopState.cursor, sequence.data(), length);
  stopState.cursorLength = static_cast<std::sig_atomic_t>(length);
}

}  // namespace kovran
