#include "console/posix_raw_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>

#include "console/terminal_codes.h"

namespace kovran {

namespace {

// How long a stop waits for a screen update or a cursor query under way to finish.
constexpr std::chrono::milliseconds kStopWaitsForScreen{1000};
// A screen that takes no bytes for this long is given up on at the end or a stop.
constexpr int kScreenWriteWaitMs = 500;

sigset_t signalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

// Without the program's wait, so that a pending termination request cannot cut it short.
void writeWithin(int fd, std::string_view bytes) {
  while (fd >= 0 && !bytes.empty()) {
    pollfd writable{fd, POLLOUT, 0};
    int ready = ::poll(&writable, 1, kScreenWriteWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

termios rawFrom(const termios& original) {
  termios raw = original;
  raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON | IXOFF | BRKINT));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

bool stopIsPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGTSTP) == 1;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PosixRawMode::PosixRawMode(int fd, int screenFd) {
  if (fd < 0 || !isatty(fd) || tcgetattr(fd, &original_) != 0) {
    return;
  }
  // Blocked before raw mode is set, so no stop can come between the two.
  sigset_t stopAndContinue = signalSet({SIGTSTP, SIGCONT});
  pthread_sigmask(SIG_BLOCK, &stopAndContinue, &blockedBefore_);
  sigset_t stop = signalSet({SIGTSTP});
  sigset_t resume = signalSet({SIGCONT});
  stopSignals_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  continueSignals_ = signalfd(-1, &resume, SFD_CLOEXEC | SFD_NONBLOCK);
  if (pipe2(quit_, O_CLOEXEC) != 0) quit_[0] = quit_[1] = -1;
  continueNotice_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fd_ = fd;
  screenFd_ = screenFd;
  raw_ = rawFrom(original_);
  // TCSANOW rather than TCSAFLUSH: keys typed before the start are kept for the first read.
  tcsetattr(fd_, TCSANOW, &raw_);
  active_ = true;
  if (stopSignals_ >= 0 && continueSignals_ >= 0 && quit_[0] >= 0) {
    watcher_ = std::thread([this] { watch(); });
  }
}

PosixRawMode::~PosixRawMode() { restore(); }

void PosixRawMode::restore() {
  if (!active_) {
    return;
  }
  active_ = false;
  if (watcher_.joinable()) {
    char quit = 0;
    while (::write(quit_[1], &quit, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  writeWithin(screenFd_, kScreenAsFound);
  tcsetattr(fd_, TCSADRAIN, &original_);
  closeIfOpen(stopSignals_);
  closeIfOpen(continueSignals_);
  closeIfOpen(quit_[0]);
  closeIfOpen(quit_[1]);
  closeIfOpen(continueNotice_);
  // A stop requested meanwhile is made now, with the terminal already given back.
  sigset_t unblock = signalSet({});
  for (int signal : {SIGTSTP, SIGCONT}) {
    if (sigismember(&blockedBefore_, signal) == 0) sigaddset(&unblock, signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

void PosixRawMode::watch() {
  for (;;) {
    pollfd events[3] = {
        {quit_[0], POLLIN, 0}, {stopSignals_, POLLIN, 0}, {continueSignals_, POLLIN, 0}};
    if (::poll(events, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (events[0].revents != 0) return;
    if (events[1].revents & POLLIN) {
      stopHere();
    } else if (events[2].revents & POLLIN) {
      // Continued after a stop this program did not make (SIGSTOP): its settings may be gone.
      std::unique_lock<std::timed_mutex> screen(screenLock_, std::defer_lock);
      resume(screen.try_lock_for(kStopWaitsForScreen));
    }
  }
}

void PosixRawMode::stopHere() {
  std::unique_lock<std::timed_mutex> screen(screenLock_, std::defer_lock);
  bool screenHeld = screen.try_lock_for(kStopWaitsForScreen);
  if (!stopIsPending()) {
    return;  // a continue came while the screen was busy and cancelled the stop
  }
  writeWithin(screenFd_, kScreenAsFound);
  tcsetattr(fd_, TCSANOW, &original_);
  // Unblocked here alone, the pending stop takes its default action on this call's return.
  sigset_t stop = signalSet({SIGTSTP});
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  resume(screenHeld);
}

void PosixRawMode::resume(bool screenHeld) {
  // No continue is waiting when a stop was dropped (an orphaned group): nothing was stopped.
  bool continued = false;
  signalfd_siginfo taken{};
  while (::read(continueSignals_, &taken, sizeof taken) > 0) continued = true;
  tcsetattr(fd_, TCSANOW, &raw_);
  // Noted before the write: the redraw it leads to waits for the screen, which this holds.
  if (continued) noteContinue();
  std::string again(kDefaultAttributes);
  if (screenHeld) again += cursor_;
  writeWithin(screenFd_, again);
}

// The flag first, so that whoever wakes on the notice finds it set.
void PosixRawMode::noteContinue() {
  continued_ = true;
  std::uint64_t one = 1;
  if (continueNotice_ >= 0) {
    while (::write(continueNotice_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

bool PosixRawMode::clearContinueNotice() {
  std::uint64_t count = 0;
  ssize_t taken = -1;
  if (continueNotice_ >= 0) {
    do {
      taken = ::read(continueNotice_, &count, sizeof count);
    } while (taken < 0 && errno == EINTR);
  }
  return taken > 0;
}

}  // namespace kovran
