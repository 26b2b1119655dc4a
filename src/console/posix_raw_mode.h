#pragma once

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kovran {

// The terminal in raw mode while this lives: no echo, no line editing, no signals from keys,
// no CR translation or flow control. A stop (SIGTSTP) gives the terminal back as it was found,
// with the screen in its default attributes and cursor; the continue puts raw mode and the
// program's cursor back.
//
// SIGTSTP and SIGCONT stay blocked on the program's thread. A watcher thread sees them through
// signalfd, so the stop request is still pending, not taken, when the terminal has been
// given back: a SIGCONT sent meanwhile cancels it in the kernel, and no stop is ever made after
// its continue has come and gone. Threads started later inherit the blocked signals. As for
// any stop by default action, the kernel drops SIGTSTP in an orphaned process group (a session
// leader with no shell to continue it).
class PosixRawMode {
 public:
  // fd: the terminal to set; screenFd: where screen sequences go. Does nothing unless fd is a
  // terminal. Only one may be active at a time.
  PosixRawMode(int fd, int screenFd);
  ~PosixRawMode();
  PosixRawMode(const PosixRawMode&) = delete;
  PosixRawMode& operator=(const PosixRawMode&) = delete;

  // Gives the screen its default attributes and cursor, then the terminal its settings; does
  // nothing the second time. Writes directly, so a pending termination request cannot cut it.
  void restore();
  bool active() const { return active_; }
  // The cursor sequence to put back after a stop; called with the screen held.
  void noteCursor(std::string_view sequence) { cursor_ = sequence; }
  // Held while the screen is written or a cursor query awaits its answer, so that a stop waits
  // for a whole update and never lets an answer fall into the cooked terminal.
  std::unique_lock<std::timed_mutex> holdScreen() {
    return std::unique_lock<std::timed_mutex>(screenLock_);
  }
  // Whether the program was continued since the last call: what was on the screen may have
  // been written over meanwhile.
  bool takeContinued() { return continued_.exchange(false); }
  // Readable once a continue has come; takeByte includes it in its waits for a key.
  int continueNoticeFd() const { return continueNotice_; }
  // Makes the notice unreadable again, true if it was readable; the flag stays until
  // takeContinued.
  bool clearContinueNotice();

 private:
  void watch();
  void stopHere();
  void resume(bool screenHeld);
  void noteContinue();

  bool active_ = false;
  int fd_ = -1;
  int screenFd_ = -1;
  termios original_{};
  termios raw_{};
  sigset_t blockedBefore_{};
  int stopSignals_ = -1;      // signalfd for SIGTSTP: polled, never read
  int continueSignals_ = -1;  // signalfd for SIGCONT: read
  int quit_[2] = {-1, -1};
  int continueNotice_ = -1;  // eventfd, written by the watcher after each continue
  std::atomic<bool> continued_{false};
  std::string cursor_;  // guarded by screenLock_
  std::timed_mutex screenLock_;
  std::thread watcher_;
};

}  // namespace kovran
